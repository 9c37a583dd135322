#pragma once
// The number notations korvid reads from the kernel and from rule
// properties: plain digits of one base after at most one "+", nothing else.

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvid {

// Digits of `base` (2 to 10) after at most one "+", at most `max`; empty,
// sign-only, overflow or any other character give nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base, std::uint64_t max);

// Decimal, 0..4294967295, one optional leading "+".
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// Octal that fits 16 bits, one optional leading "+" (the digits of a mode).
std::optional<std::uint16_t> parse_octal_u16(std::string_view text);

}  // namespace korvid
