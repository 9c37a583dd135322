#pragma once
// The libudev monitor message: how a handled event reaches libudev clients on
// netlink group 2. A 40-byte header ("libudev\0", a magic number, sizes, the
// hashes of SUBSYSTEM and DEVTYPE and a 64-bit bloom of the tags, which
// clients' socket filters read), then KEY=VALUE items, each ending in NUL.
//
// Pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace udev_database {

// MurmurHash2 (32 bits) of `data`, reading 4-byte words in host order, as
// the clients' filters compute it.
std::uint32_t murmur_hash2(std::string_view data, std::uint32_t seed = 0);

// The tags' bloom: each tag's hash h sets the bits h&63, (h>>6)&63,
// (h>>12)&63 and (h>>18)&63.
std::uint64_t tag_bloom(const std::vector<std::string>& tags);

// Clients drop a message of this size or larger.
inline constexpr std::size_t kMaxMessageSize = 8192;
inline constexpr std::size_t kHeaderSize = 40;

struct MonitorEvent {
  std::string_view subsystem;
  std::optional<std::string_view> devtype;  // hashed as 0 when absent
  const std::vector<std::string>& tags;     // for the bloom
  // Every item of the message, in order; each must fit on a line and hold
  // no "=" in its key.
  const std::vector<std::pair<std::string_view, std::string_view>>& properties;
};

// The whole message: header, then the items.
std::string monitor_message(const MonitorEvent& event);

}  // namespace udev_database
