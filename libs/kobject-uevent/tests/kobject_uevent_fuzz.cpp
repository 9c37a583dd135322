// Feeds the parser and printer random and mutated datagrams. Nothing may
// crash, and whatever arrived, the record must keep what parse() promises:
// each KEY=VALUE segment's last occurrence as UTF-8 text, nothing else; a
// record written back out as segments parses to itself; the accessors agree
// with the text they read; the printed form is UTF-8 without raw control
// characters.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kobject_uevent/kobject_uevent.hpp"
#include "korvid/utf8.hpp"

namespace kobject_uevent {
namespace {

using namespace std::string_literals;

// What parse() must keep, worked out the plain way: split at every NUL,
// keep the segments with a "=", the last one of each (lossy) key wins.
std::map<std::string, std::string> expected_properties(const std::string& data) {
  std::map<std::string, std::string> expected;
  std::size_t start = 0;
  while (start <= data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    const std::string segment = data.substr(start, end - start);
    const std::size_t eq = segment.find('=');
    if (eq != std::string::npos)
      expected[korvid::utf8_lossy(segment.substr(0, eq))] = korvid::utf8_lossy(segment.substr(eq + 1));
    start = end + 1;
  }
  return expected;
}

// The number a text of digits in `base` after at most one "+" stands for;
// nullopt for any other text or beyond `max`.
std::optional<std::uint64_t> plain_number(std::string_view text, int base, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c >= '0' + base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::uint64_t> widen(std::optional<std::uint32_t> value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}
std::optional<std::uint64_t> widen(std::optional<std::uint16_t> value) {
  return value ? std::optional<std::uint64_t>(*value) : std::nullopt;
}

void check_record(const std::string& data) {
  const KobjectUevent uevent = KobjectUevent::parse(data);
  const auto& properties = uevent.properties();
  const std::map<std::string, std::string> kept(properties.begin(), properties.end());
  ASSERT_EQ(kept, expected_properties(data));

  std::string records;
  for (const auto& [key, value] : properties) {
    ASSERT_TRUE(korvid::is_valid_utf8(key) && korvid::is_valid_utf8(value));
    ASSERT_EQ(key.find('\0'), std::string::npos);
    ASSERT_EQ(key.find('='), std::string::npos);
    ASSERT_EQ(value.find('\0'), std::string::npos);
    records += key + "=" + value + '\0';
  }
  ASSERT_EQ(KobjectUevent::parse(records).properties(), properties);

  const auto text = [&](const char* key) -> std::optional<std::string_view> {
    const auto it = properties.find(key);
    if (it == properties.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  ASSERT_EQ(uevent.action(), text("ACTION"));
  ASSERT_EQ(uevent.devpath(), text("DEVPATH"));
  ASSERT_EQ(uevent.subsystem(), text("SUBSYSTEM"));
  ASSERT_EQ(uevent.devname(), text("DEVNAME"));
  const auto number = [&](const char* key, int base, std::uint64_t max) -> std::optional<std::uint64_t> {
    const auto value = text(key);
    return value ? plain_number(*value, base, max) : std::nullopt;
  };
  ASSERT_EQ(widen(uevent.major()), number("MAJOR", 10, 0xFFFFFFFF));
  ASSERT_EQ(widen(uevent.minor()), number("MINOR", 10, 0xFFFFFFFF));
  const auto mode = text("DEVMODE");
  const auto expected_mode = mode && mode->starts_with('0') ? plain_number(mode->substr(1), 8, 0xFFFF) : std::nullopt;
  ASSERT_EQ(widen(uevent.devmode()), expected_mode);

  const std::string printed = to_string(uevent);
  ASSERT_TRUE(korvid::is_valid_utf8(printed));
  for (const char c : printed) ASSERT_TRUE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) << printed;
  ASSERT_TRUE(printed.starts_with("KobjectUevent({") && printed.ends_with("})")) << printed;
}

TEST(KobjectUeventFuzz, AnyBytesParseIntoAConsistentRecord) {
  std::mt19937 rng(20261211);
  const std::string seed =
      "add@/devices/virtual/mem/null\0ACTION=add\0DEVPATH=/devices/virtual/mem/null\0SUBSYSTEM=mem\0"
      "MAJOR=1\0MINOR=3\0DEVNAME=null\0DEVMODE=0666\0SEQNUM=1234\0"s;
  // Bytes the mutations draw from more often than chance would: the
  // separators, digits and signs the accessors read, and UTF-8 lead bytes.
  const std::string interesting = "\0=+0178 9\xC2\xC3\xE2\xF0\x80\xBF\xFF\x7F\n"s;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::string data;
    if (iteration % 2 == 0) {
      data.resize(rng() % 512);
      for (char& c : data) c = static_cast<char>(rng() % 256);
    } else {
      data = seed.substr(0, rng() % (seed.size() + 1));
      for (int flips = rng() % 8; flips > 0 && !data.empty(); --flips) {
        char& c = data[rng() % data.size()];
        c = rng() % 2 ? static_cast<char>(rng() % 256) : interesting[rng() % interesting.size()];
      }
    }
    SCOPED_TRACE(testing::PrintToString(data));
    check_record(data);
    if (HasFatalFailure()) return;
  }
}

// The same checks on records at the edges the random ones seldom reach.
TEST(KobjectUeventFuzz, EdgeRecordsAreConsistentToo) {
  for (const std::string& data : {
           ""s,
           "MAJOR=+7\0MINOR=4294967295\0DEVMODE=0+17\0"s,
           "MAJOR=4294967296\0MINOR=-1\0DEVMODE=0200000\0"s,
           "MAJOR=++1\0MINOR=\0DEVMODE=666\0"s,
           "A=1\0A=2\0=\0\xFF=\xFE\0\xFE=x"s,
           "no separator\0\0\0X==y"s,
       }) {
    SCOPED_TRACE(testing::PrintToString(data));
    check_record(data);
  }
}

}  // namespace
}  // namespace kobject_uevent
