/*
 * Checks parse_unsigned case by case on its sign, digit and bound rules, and checks that each
 * wrapper is limited to the width of its type.
 */
#include "korvid/number.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Number, DigitsOfOneBaseAfterOneOptionalPlus) {
  struct Case {
    std::string text;
    unsigned base;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
  };
  // "10" with max 9 shows that the bound is inclusive. Only one leading '+' is taken, with no '-'
  // and no space. "1a" in base 16 fails because only the characters from '0' up to '0'+base are
  // digits. Octal 177777 is exactly 0xFFFF.
  const std::vector<Case> cases = {
      {"0", 10, 9, 0},          {"+7", 10, 9, 7},       {"10", 10, 9, std::nullopt},
      {"", 10, 99, std::nullopt}, {"+", 10, 99, std::nullopt}, {"++1", 10, 99, std::nullopt},
      {"-1", 10, 99, std::nullopt}, {" 1", 10, 99, std::nullopt}, {"1a", 16, 999, std::nullopt},
      {"777", 8, 0xFFFF, 0777}, {"8", 8, 0xFFFF, std::nullopt}, {"177777", 8, 0xFFFF, 0xFFFF},
      {"200000", 8, 0xFFFF, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(korvid::parse_unsigned(c.text, c.base, c.max), c.value) << c.text << " base " << c.base;
}

TEST(Number, DecimalAndOctalWidths) {
  EXPECT_EQ(korvid::parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_EQ(korvid::parse_decimal_u32("4294967296"), std::nullopt);
  // The 23-digit input already passes the u32 maximum at its tenth digit, so it fails before the
  // product could wrap.
  EXPECT_EQ(korvid::parse_decimal_u32("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(korvid::parse_octal_u16("+0660"), 0660);
  EXPECT_EQ(korvid::parse_octal_u16("1000000"), std::nullopt);
}

}  // namespace
