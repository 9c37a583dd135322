#pragma once
// UTF-8 validation, decoding and encoding. Property values, rule files and
// environment variables are text; bytes that are not are either rejected or
// replaced with U+FFFD, depending on the caller. Pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvid {

bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte that is not part of valid UTF-8, if any.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);

// Replaces each maximal invalid sequence with U+FFFD, the way a lossy
// decoder does (one replacement per invalid prefix).
std::string utf8_lossy(std::string_view bytes);

// Length of the sequence a lead byte announces; 1 for a stray byte, so a
// caller stepping through text always makes progress.
std::size_t utf8_sequence_length(unsigned char lead);

// The code point at text[i] of valid UTF-8 and its length in bytes.
char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Strips Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace korvid
