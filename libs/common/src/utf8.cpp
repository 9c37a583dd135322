/*
 * Validates, repairs, decodes and encodes UTF-8, and trims Unicode white space. sequence_length is
 * the strict check shared by is_valid_utf8, first_invalid_utf8 and utf8_lossy: it rejects overlong
 * forms, surrogates and values above U+10FFFF, and it reports how many bytes one U+FFFD replaces.
 * decode_utf8_at and utf8_sequence_length look only at the lead byte and the bytes left, not at
 * the continuation bytes. trim_unicode_white_space uses decode_utf8_at from each end of the text.
 */
#include "korvid/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace korvid {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid. When the
// sequence is invalid, *bad is set to how many bytes form the maximal invalid
// prefix that a lossy decoder replaces with one U+FFFD.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  *bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // lo and hi bound only the second byte. Narrowing them rejects overlong E0 and F0 forms,
  // surrogates (ED A0..BF) and anything above U+10FFFF (F4 90 and up).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF end up here with *bad still 1, because C0 and C1 could
    // only start overlong forms.
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // A sequence cut off by the end of the text: *bad already counts the valid prefix, so a
    // trailing "\xE2\x82" is one replacement covering two bytes.
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = (k == 1) ? lo : 0x80;
    const std::uint8_t h = (k == 1) ? hi : 0xBF;
    // A byte out of range is left out of *bad, so the caller looks at it again as a new lead. For
    // ED A0 80, A0 fails at k=1 and each of the three bytes gets its own replacement.
    if (b < l || b > h) return 0;
    *bad = k + 1;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  // Nearly every text korvid decodes is ASCII: one scan, one copy.
  if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(bytes);
  std::string out;
  // The output can outgrow the input, because one invalid byte becomes three replacement bytes;
  // the reserve is only a starting size.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    std::size_t bad;
    const std::size_t n = sequence_length(bytes, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips the whole maximal invalid prefix, so a truncated sequence yields one U+FFFD.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad;
    const std::size_t n = sequence_length(bytes, i, &bad);
    // The offset is that of the sequence's lead byte, not of the byte that failed: "x\xED\xA0\x80"
    // gives 1.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Continuation bytes and F8..FF count as 1, so a caller stepping by this value always moves
// forward. The bit masks accept some leads that sequence_length rejects, such as C0 and F5.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode_utf8_at(std::string_view text, std::size_t i, std::size_t& length) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  // Each branch needs all of its bytes inside text. When one is short, every later branch needs
  // more bytes and fails as well, so a cut-off sequence ends as U+FFFD with length 1.
  if (b0 < 0xE0 && i + 1 < text.size()) {
    length = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0 && i + 2 < text.size()) {
    length = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  if (i + 3 < text.size()) {
    length = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
  }
  length = 1;
  return 0xFFFD;
}

// The code point's range chooses the form. For example, U+20AC is below 0x10000 and encodes as E2
// 82 AC: 0xE0|0x2, 0x80|0x02 and 0x80|0x2C.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// These are the code points with the Unicode White_Space property; U+200B is not one of them.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!is_unicode_white_space(decode_utf8_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 1;
    if (!is_unicode_white_space(decode_utf8_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace korvid
