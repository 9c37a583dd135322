/*
 * Builds a device event message: a fixed-size header followed by the properties as NUL-terminated
 * key=value strings. The header holds a fixed text, a marker, offsets, the property length, hashes
 * of the subsystem and device type, and a 64-bit filter built from the tags. murmur_hash2 supplies
 * both the hashes and, through tag_bloom, the filter's bit positions.
 */
#include "udev_database/monitor_message.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace udev_database {
namespace {

// Both writers overwrite four bytes already in the string, so the header must be sized before
// either is called.
void put_big_endian(std::string& out, std::size_t at, std::uint32_t value) {
  const std::uint32_t wire = htonl(value);
  std::memcpy(out.data() + at, &wire, sizeof wire);
}

void put_host_order(std::string& out, std::size_t at, std::uint32_t value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::uint32_t murmur_hash2(std::string_view data, std::uint32_t seed) {
  constexpr std::uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(data.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  while (left >= 4) {
    std::uint32_t k;
    std::memcpy(&k, bytes, sizeof k);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    bytes += 4;
    left -= 4;
  }
  switch (left) {
    case 3:
      h ^= static_cast<std::uint32_t>(bytes[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(bytes[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= bytes[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

std::uint64_t tag_bloom(const std::vector<std::string>& tags) {
  std::uint64_t bits = 0;
  for (const std::string& tag : tags) {
    const std::uint32_t h = murmur_hash2(tag);
    // Four 6-bit slices of one hash each set a bit, and they may coincide: h = 65 gives bits 1, 1,
    // 0 and 0.
    bits |= std::uint64_t{1} << (h & 63);
    bits |= std::uint64_t{1} << ((h >> 6) & 63);
    bits |= std::uint64_t{1} << ((h >> 12) & 63);
    bits |= std::uint64_t{1} << ((h >> 18) & 63);
  }
  return bits;
}

std::string monitor_message(const MonitorEvent& event) {
  std::size_t size = kHeaderSize;
  // Each property adds '=' and a NUL to its key and value, hence the 2.
  for (const auto& [key, value] : event.properties) size += key.size() + value.size() + 2;
  std::string message;
  message.reserve(size);
  message.resize(kHeaderSize, '\0');
  std::memcpy(message.data(), "libudev", 8);  // with its NUL
  put_big_endian(message, 8, 0xfeedcafe);
  for (const auto& [key, value] : event.properties) {
    message += key;
    message += '=';
    message += value;
    message += '\0';
  }
  // The last header field ends at byte 40, so kHeaderSize must be at least 40.
  put_host_order(message, 12, static_cast<std::uint32_t>(kHeaderSize));
  put_host_order(message, 16, static_cast<std::uint32_t>(kHeaderSize));
  // The length counts every NUL: a single property A=b adds 4.
  put_host_order(message, 20, static_cast<std::uint32_t>(message.size() - kHeaderSize));
  put_big_endian(message, 24, murmur_hash2(event.subsystem));
  // An event without a device type stores 0 here.
  put_big_endian(message, 28, event.devtype ? murmur_hash2(*event.devtype) : 0);
  const std::uint64_t bloom = tag_bloom(event.tags);
  put_big_endian(message, 32, static_cast<std::uint32_t>(bloom >> 32));
  put_big_endian(message, 36, static_cast<std::uint32_t>(bloom & 0xffffffff));
  return message;
}

}  // namespace udev_database
