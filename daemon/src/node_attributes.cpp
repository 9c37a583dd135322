/*
 * Turns the OWNER, GROUP and MODE texts of rules into numeric ids and a mode. look_up_accounts
 * resolves, once per rule set, every literal non-numeric name given to OWNER or GROUP into an
 * AccountTable. resolve_owners then works from that table alone and returns nothing when a name is
 * missing from it, while look_up_owners calls find_user and find_group directly. In both paths a
 * decimal text is taken as the id itself, and a name with no account becomes root (0) with a
 * warning.
 */
#include "node_attributes.hpp"

#include <cerrno>
#include <variant>

#include "korvid/account.hpp"
#include "korvid/number.hpp"
#include "korvid/log.hpp"

namespace korvid::node_attributes {
namespace {

spdlog::logger& logger() { return log::get(log::Target::util); }

// An id found (or not) for a name: root with a warning when there is none.
template <typename Id>
Id known_or_root(const std::string& name, std::optional<Id> id, std::string_view what) {
  if (id) return *id;
  logger().warn("Unrecognized {} \"{}\", fallbacking to root", what, name);
  return 0;
}

// Whether a text names an account the table does not know.
template <typename Id>
bool needs_lookup(const std::optional<std::string>& text,
                  const std::unordered_map<std::string, std::optional<Id>>& table) {
  // True only for a non-numeric name absent from the table; no text or a decimal id needs no
  // lookup.
  return text && !parse_decimal_u32(*text) && !table.contains(*text);
}

// A decimal id as is, or the table's answer for a name in it.
template <typename Id>
std::optional<Id> from_table(const std::optional<std::string>& text,
                             const std::unordered_map<std::string, std::optional<Id>>& table, std::string_view what) {
  if (!text) return std::nullopt;
  if (auto id = parse_decimal_u32(*text)) return static_cast<Id>(*id);
  // Calls at without a check: the caller must first rule out missing names with needs_lookup, or
  // at throws std::out_of_range.
  return known_or_root(*text, table.at(*text), what);
}

// The same steps as from_table, but each name costs a call to find.
template <typename Id>
std::optional<Id> looked_up(const std::optional<std::string>& text, std::optional<Id> (*find)(const std::string&),
                            std::string_view what) {
  if (!text) return std::nullopt;
  if (auto id = parse_decimal_u32(*text)) return static_cast<Id>(*id);
  return known_or_root(*text, find(*text), what);
}

}  // namespace

std::optional<std::uint16_t> parse_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Only texts with the 0o prefix are parsed: "0o660" gives octal 660, while "0660" or "660" are
  // warned about and give no mode.
  if (text->starts_with("0o")) {
    if (const auto mode = parse_octal_u16(std::string_view(*text).substr(2))) return mode;
  }
  logger().warn("Invalid mode \"{}\", fallbacking to the default value", *text);
  return std::nullopt;
}

AccountTable look_up_accounts(const rule::RuleSet& rules) {
  AccountTable table;
  for (const rule::RuleFile& file : rules.files) {
    for (const rule::Rule& rule : file.rules) {
      for (const rule::Action& action : rule.actions) {
        const auto* set = std::get_if<rule::action::Set>(&action.value);
        // Only Set actions with a literal key and a literal, non-decimal value name an account
        // that can be looked up here.
        if (!set || set->key.kind != rule::TextValue::Kind::Literal ||
            set->value.kind != rule::TextValue::Kind::Literal || parse_decimal_u32(set->value.text))
          continue;
        const std::string& name = set->value.text;
        // The contains check asks for each name only once, however many rules use it.
        if (set->key.text == "OWNER" && !table.users.contains(name)) table.users.emplace(name, find_user(name));
        if (set->key.text == "GROUP" && !table.groups.contains(name)) table.groups.emplace(name, find_group(name));
      }
    }
  }
  return table;
}

std::optional<Owners> resolve_owners(const std::optional<std::string>& owner, const std::optional<std::string>& group,
                                     const AccountTable& table) {
  if (needs_lookup(owner, table.users) || needs_lookup(group, table.groups)) return std::nullopt;
  const auto uid = from_table(owner, table.users, "user");
  const auto gid = from_table(group, table.groups, "group");
  return Owners{uid, gid};
}

Owners look_up_owners(const std::optional<std::string>& owner, const std::optional<std::string>& group) {
  const auto uid = looked_up<uid_t>(owner, &find_user, "user");
  const auto gid = looked_up<gid_t>(group, &find_group, "group");
  return Owners{uid, gid};
}

}  // namespace korvid::node_attributes
