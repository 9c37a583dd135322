#include "node_attributes.hpp"

#include <cerrno>

#include "korvid/account.hpp"
#include "korvid/number.hpp"
#include "korvid/log.hpp"

namespace korvid::node_attributes {
namespace {

spdlog::logger& logger() { return log::get(log::Target::util); }

// A decimal id as is; otherwise the id of the named database entry; root
// with a warning when there is none.
template <typename Id>
std::optional<Id> resolve_id(const std::optional<std::string>& text, std::optional<Id> (*find)(const std::string&),
                             std::string_view what) {
  if (!text) return std::nullopt;
  if (auto id = parse_decimal_u32(*text)) return static_cast<Id>(*id);
  if (const auto id = find(*text)) return id;
  logger().warn("Unrecognized {} \"{}\", fallbacking to root", what, *text);
  return 0;
}

}  // namespace

std::optional<std::uint16_t> parse_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (text->starts_with("0o")) {
    if (const auto mode = parse_octal_u16(std::string_view(*text).substr(2))) return mode;
  }
  logger().warn("Invalid mode \"{}\", fallbacking to the default value", *text);
  return std::nullopt;
}

std::optional<uid_t> resolve_user(const std::optional<std::string>& text) {
  return resolve_id<uid_t>(text, &find_user, "user");
}

std::optional<gid_t> resolve_group(const std::optional<std::string>& text) {
  return resolve_id<gid_t>(text, &find_group, "group");
}

}  // namespace korvid::node_attributes
