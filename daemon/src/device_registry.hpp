#pragma once
// DeviceRegistry: the table of known devices, keyed by DEVPATH.
//
// A registered Device is immutable: an event works on its own copy and
// commits it whole with insert() (or drops it with remove()), so readers
// (ListDevices, GetDevice, the feed) never see half a rule pass. The
// readers-writer lock is held for one table operation only and never across
// a wait; lookups hand out shared handles, read outside the lock.

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/text_map.hpp"
#include "rule/engine.hpp"

namespace korvid::device_registry {

// A known device: its rule environment as the last finished event left it.
struct Device {
  rule::Environment environment;
};

class DeviceRegistry {
 public:
  // Commits a device: replaces (and releases) any device stored under the
  // key.
  void insert(std::string devpath, std::shared_ptr<const Device> device);
  // Commits a device in place of `expected`; false (and nothing changes)
  // when the key no longer holds `expected`.
  bool replace(std::string_view devpath, const std::shared_ptr<const Device>& expected,
               std::shared_ptr<const Device> device);
  std::shared_ptr<const Device> lookup(std::string_view devpath) const;
  bool contains(std::string_view devpath) const;
  void remove(std::string_view devpath);
  // Removes the device stored under the key and hands it out (null if none).
  std::shared_ptr<const Device> take(std::string_view devpath);
  // A renamed device's children ("<from>/...") move below `to` with it, each
  // with DEVPATH updated; returns their (old, new) DEVPATHs.
  std::vector<std::pair<std::string, std::string>> move_children(std::string_view from, std::string_view to);
  // Every registered device with its DEVPATH, as one consistent view.
  std::vector<std::pair<std::string, std::shared_ptr<const Device>>> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  korvid::TextMap<std::shared_ptr<const Device>> devices_;
};

}  // namespace korvid::device_registry
