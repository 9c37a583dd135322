/*
 * Checks lossy repair, validity and the first invalid offset against the same inputs, checks
 * trimming at both ends only, and checks that encoding followed by decoding returns each code
 * point.
 */
#include "korvid/utf8.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Utf8, LossyReplacesEachInvalidSequence) {
  // Validity is expected exactly when utf8_lossy leaves the input unchanged, so each case that is
  // repaired must also count as invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},               // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte replaced
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // overlong
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(korvid::utf8_lossy(in), out);
    EXPECT_EQ(korvid::is_valid_utf8(in), in == out);
  }
}

TEST(TrimUnicodeWhitespace, StripsBothEndsOnly) {
  // Only the two ends are trimmed: U+3000 between words stays, and "\xc3\xa9" must not be taken
  // for white space when read backwards.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xc2\x85x\xe2\x80\xa8", "x"},    // U+0085, U+2028
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B ZERO WIDTH SPACE is not white space
      {"a \xe3\x80\x80 b", "a \xe3\x80\x80 b"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(korvid::trim_unicode_white_space(in), out) << in;
}

TEST(Utf8, FirstInvalidByteOffset) {
  // Each offset is that of the lead byte starting the bad sequence, including when the sequence is
  // only cut off by the end of the text.
  const std::vector<std::pair<std::string, std::optional<std::size_t>>> cases = {
      {"", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"ab\xFF", 2},
      {"a\xE2\x82", 1},        // truncated at the end
      {"x\xED\xA0\x80", 1},    // surrogate
      {"\xC0\xAF", 0},         // overlong
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
  };
  for (const auto& [in, offset] : cases) EXPECT_EQ(korvid::first_invalid_utf8(in), offset) << in;
}

TEST(Utf8, EncodeThenDecodeRoundTrips) {
  // The set covers each encoded length and both ends of the range. It also checks that the lead
  // byte alone predicts the full length.
  for (const char32_t cp : {U'\u0000', U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string text;
    korvid::append_utf8(text, cp);
    EXPECT_TRUE(korvid::is_valid_utf8(text));
    EXPECT_EQ(korvid::utf8_sequence_length(static_cast<unsigned char>(text[0])), text.size());
    std::size_t length = 0;
    EXPECT_EQ(korvid::decode_utf8_at(text, 0, length), cp);
    EXPECT_EQ(length, text.size());
  }
}

}  // namespace
