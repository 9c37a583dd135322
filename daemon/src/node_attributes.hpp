#pragma once
// Turning the OWNER, GROUP and MODE properties into ids and permission bits.
// Invalid values are logged at WARN (target korvid::util) and fall back.
//
// A name lookup can block (NSS may ask a directory server), so it never runs
// where events are handled: the names rules give literally are looked up
// once, when the rules load, into an AccountTable, and an event that names
// anybody else has its lookup run on the blocking pool by its caller.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "rule/model.hpp"

namespace korvid::node_attributes {

// "0o" followed by an octal number (one optional "+") that fits 16 bits.
std::optional<std::uint16_t> parse_mode(const std::optional<std::string>& text);

// The ids a node gets: none when OWNER or GROUP is unset.
struct Owners {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
};

// The users and groups the rules name literally (Set("OWNER", "name")),
// with what the account databases said when the rules loaded (nullopt: no
// such account).
struct AccountTable {
  std::unordered_map<std::string, std::optional<uid_t>> users;
  std::unordered_map<std::string, std::optional<gid_t>> groups;
};
// Looks up every literal OWNER and GROUP name of the rule set (blocking).
AccountTable look_up_accounts(const rule::RuleSet& rules);

// OWNER and GROUP as ids, without blocking: a decimal id as is, a name from
// the table (an unknown one is root, with a WARN line); nullopt when a name
// is not in the table and must be looked up.
std::optional<Owners> resolve_owners(const std::optional<std::string>& owner, const std::optional<std::string>& group,
                                     const AccountTable& table);
// The same with every name looked up now (blocking).
Owners look_up_owners(const std::optional<std::string>& owner, const std::optional<std::string>& group);

}  // namespace korvid::node_attributes
