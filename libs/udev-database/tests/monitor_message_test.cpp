/*
 * Checks the hash, the tag bloom and the message builder behind a libudev-style monitor message.
 * The hash is pinned to fixed values and the bloom to the bits the hash picks. The message is then
 * taken apart at fixed offsets: a name, a big-endian magic, three host-order sizes, big-endian
 * hashes and a bloom split into two 32-bit halves, then NUL-terminated KEY=value items.
 */
#include "udev_database/monitor_message.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <gtest/gtest.h>

namespace udev_database {
namespace {

// Published MurmurHash2 values (seed 0, little-endian host).
TEST(MurmurHash2, MatchesKnownValues) {
  const std::pair<std::string, std::uint32_t> cases[] = {
      {"", 0x00000000},
      {"a", 0x92685f5e},
      {"abc", 0x13577c9b},
      {"abcd", 0x26873021},
      {"hello", 0xe56129cb},
      {"block", 0xf0031db7},
      {"message digest", 0x086f9b82},
      {"abcdefghijklmnopqrstuvwxyz", 0xaa286635},
  };
  // The input text is streamed into the failure message, in quotes, so a mismatch names the case
  // that failed.
  for (const auto& [text, hash] : cases) EXPECT_EQ(murmur_hash2(text), hash) << '"' << text << '"';
}

TEST(TagBloom, SetsFourBitsPerTag) {
  // murmur2("seat") = 0x435b3e40: bits 0, 57, 51 and 22.
  EXPECT_EQ(tag_bloom({"seat"}), 0x0208000000400001u);
  // murmur2("uaccess") = 0xe88ed0cc adds bits 12, 3, 45 and 35.
  EXPECT_EQ(tag_bloom({"seat", "uaccess"}), 0x0208200800401009u);
  // No tags set no bits, so the bloom of an empty list is zero.
  EXPECT_EQ(tag_bloom({}), 0u);
}

// Reads four bytes at `at` as a network-order value. memcpy avoids an unaligned read straight from
// the string's buffer.
std::uint32_t big_endian_at(const std::string& message, std::size_t at) {
  std::uint32_t wire;
  std::memcpy(&wire, message.data() + at, sizeof wire);
  return ntohl(wire);
}

// The same read without byte swapping, for the fields the message stores in host order.
std::uint32_t host_order_at(const std::string& message, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, message.data() + at, sizeof value);
  return value;
}

TEST(MonitorMessage, HeaderCarriesSizesHashesAndTheBloom) {
  const std::vector<std::string> tags = {"seat", "uaccess"};
  const std::vector<std::pair<std::string_view, std::string_view>> properties = {
      {"ACTION", "add"}, {"DEVPATH", "/devices/virtual/block/loop0"}, {"SUBSYSTEM", "block"}, {"SEQNUM", "42"}};
  const std::string message = monitor_message({"block", "disk", tags, properties});
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end the string at the first one.
  const std::string items = "ACTION=add\0DEVPATH=/devices/virtual/block/loop0\0SUBSYSTEM=block\0SEQNUM=42\0"s;
  ASSERT_EQ(message.size(), kHeaderSize + items.size());
  EXPECT_EQ(message.substr(0, 8), std::string("libudev\0", 8));
  EXPECT_EQ(big_endian_at(message, 8), 0xfeedcafeu);
  // The fields at 12 and 16 both hold the header size, and the one at 20 holds the length of the
  // item block.
  EXPECT_EQ(host_order_at(message, 12), kHeaderSize);
  EXPECT_EQ(host_order_at(message, 16), kHeaderSize);
  EXPECT_EQ(host_order_at(message, 20), items.size());
  // What a client's filter compares: the hashes, and its tags' bits in the bloom.
  EXPECT_EQ(big_endian_at(message, 24), murmur_hash2("block"));
  EXPECT_EQ(big_endian_at(message, 28), murmur_hash2("disk"));
  // The bloom is stored as two big-endian halves, high half first, so the first is shifted left 32
  // bits and ORed with the second.
  const std::uint64_t bloom = (std::uint64_t{big_endian_at(message, 32)} << 32) | big_endian_at(message, 36);
  EXPECT_EQ(bloom, tag_bloom(tags));
  // A filter on one tag matches when all of that tag's bits are set. ANDing with the "seat" bloom
  // alone must therefore give those bits back.
  EXPECT_EQ(bloom & tag_bloom({"seat"}), tag_bloom({"seat"}));
  EXPECT_EQ(message.substr(kHeaderSize), items);
}

TEST(MonitorMessage, NoDevtypeHashesAsZero) {
  const std::vector<std::string> tags;
  const std::vector<std::pair<std::string_view, std::string_view>> properties = {{"ACTION", "change"}};
  const std::string message = monitor_message({"mem", std::nullopt, tags, properties});
  EXPECT_EQ(big_endian_at(message, 24), murmur_hash2("mem"));
  // An absent devtype leaves its hash field zero.
  EXPECT_EQ(big_endian_at(message, 28), 0u);
  // With no tags, both bloom halves are zero.
  EXPECT_EQ(big_endian_at(message, 32), 0u);
  EXPECT_EQ(big_endian_at(message, 36), 0u);
  EXPECT_EQ(message.substr(kHeaderSize), std::string("ACTION=change\0", 14));
}

}  // namespace
}  // namespace udev_database
