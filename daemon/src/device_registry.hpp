#pragma once
// DeviceRegistry: the table of known devices, keyed by DEVPATH.
//
// A registered Device is immutable: an event works on its own copy and
// commits it whole with insert() (or drops it with remove()), so readers
// (ListDevices, GetDevice, the feed) never see half a rule pass. The
// readers-writer lock is held for one table operation only and never across
// a wait; lookups hand out shared handles, read outside the lock.
//
// A device stays registered for as long as the machine has it, so the table
// keeps each one small: a committed device is trimmed to exact size, and its
// key is its own DEVPATH property rather than a second copy of the text.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rule/engine.hpp"

namespace korvid::device_registry {

// A known device: its rule environment as the last finished event left it.
struct Device {
  rule::Environment environment;
};

class DeviceRegistry {
 public:
  // Commits a device: replaces (and releases) any device stored under the
  // key. The registry takes the device over: nobody changes it afterwards.
  void insert(std::string_view devpath, std::shared_ptr<Device> device);
  // Commits a device in place of `expected`; false (and nothing changes)
  // when the key no longer holds `expected`.
  bool replace(std::string_view devpath, const std::shared_ptr<const Device>& expected,
               std::shared_ptr<Device> device);
  std::shared_ptr<const Device> lookup(std::string_view devpath) const;
  bool contains(std::string_view devpath) const;
  void remove(std::string_view devpath);
  // Removes the device stored under the key and hands it out (null if none).
  std::shared_ptr<const Device> take(std::string_view devpath);
  // A renamed device's children ("<from>/...") move below `to` with it, each
  // with DEVPATH updated; returns their (old, new) DEVPATHs.
  std::vector<std::pair<std::string, std::string>> move_children(std::string_view from, std::string_view to);
  // Every registered device with its DEVPATH, as one consistent view. Each
  // DEVPATH stays valid for as long as its device handle is held.
  std::vector<std::pair<std::string_view, std::shared_ptr<const Device>>> snapshot() const;
  std::size_t size() const;

 private:
  // Hashes without being cached in the table's nodes: a key is short, and
  // the node stays within a smaller allocation.
  struct KeyHash {
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  using Table = std::unordered_map<std::string_view, std::shared_ptr<const Device>, KeyHash>;

  // Stores `device` under `devpath` with the lock held; returns what it
  // replaced.
  std::shared_ptr<const Device> store(std::string_view devpath, std::shared_ptr<const Device> device);

  mutable std::shared_mutex mutex_;
  // Each key views text its device keeps alive (see device_registry.cpp).
  Table devices_;
};

}  // namespace korvid::device_registry
