#pragma once
// The libudev database as korvid finds it at start: written by korvid before
// a restart, or by the device manager korvid replaces (an initramfs's, the
// incumbent's). Its entries describe devices that clients see right now, so
// nothing of a present device is removed at start: each device's stored
// entry becomes its previous state for its first event since (see
// event_pipeline), which drops the links and tags it no longer has. What
// belongs to devices that are gone (their entry, tag files, and the links
// their entry lists that now lead nowhere) is removed at once.
//
// Safe from any thread.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "udev_database/database.hpp"

namespace korvid::database_handover {

// Whether the device a database id names is in sysfs below `sysfs_root`
// now. True when the id is of a kind korvid cannot look up: an entry is only
// ever removed for a device known to be gone.
bool device_exists(std::string_view id, const std::string& sysfs_root);

// Removes each link (a path relative to `dev_root`) that is a symbolic link
// leading nowhere; anything else stays. Returns the links removed.
std::vector<std::string> remove_dangling_links(const std::string& dev_root, const std::vector<std::string>& links);

class Handover {
 public:
  struct Outcome {
    std::size_t kept = 0, removed = 0;
  };
  // Reads the database and removes what belongs to devices that are gone;
  // keeps the rest for take(). Failures are logged at WARN.
  Outcome take_over(udev_database::Database& database, const std::string& dev_root, const std::string& sysfs_root);

  // The stored state of a device, once: its first event since start takes
  // it. Nullopt when there is none (or it was taken).
  std::optional<udev_database::StoredDevice> take(std::string_view id);
  // Whether any stored device is still waiting for its first event.
  bool holds_any() const { return holds_any_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, udev_database::StoredDevice> stored_;
  // Nearly always false once the devices of a coldplug took theirs: an
  // event then costs no lock.
  std::atomic<bool> holds_any_{false};
};

}  // namespace korvid::database_handover
