/*
 * Parses unsigned integers as digits of one base after at most one '+', giving nullopt rather than
 * an out-of-range value; each wrapper passes its type's maximum, so its cast keeps every bit.
 */
#include "korvid/number.hpp"

namespace korvid {

std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    value = value * base + static_cast<unsigned>(c - '0');
    // Checked after every digit, so octal "200000" fails at its sixth digit, where it reaches
    // 65536.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  const auto value = parse_unsigned(text, 10, 0xFFFFFFFFu);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint16_t> parse_octal_u16(std::string_view text) {
  const auto value = parse_unsigned(text, 8, 0xFFFF);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace korvid
