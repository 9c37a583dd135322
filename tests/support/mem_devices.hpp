#pragma once
// Test support: the machine's mem character devices (null, zero, full, ...).
// End-to-end tests cause their uevents because announcing them changes
// nothing on the machine; but every listener on it hears the events too,
// so a test that announced "remove" announces "add" again afterwards.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon_process.hpp"

namespace korvid::testing {

inline const std::filesystem::path kMem = "/sys/devices/virtual/mem";

// The names of the mem devices that take uevents, sorted, so that tests
// spreading events over them do so the same way on every run.
inline std::vector<std::string> mem_devices() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kMem))
    if (std::filesystem::exists(entry.path() / "uevent")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Announces `action` for every mem device.
inline void announce_mem_devices(const std::string& action) {
  for (const auto& name : mem_devices()) announce(kMem / name, action);
}

}  // namespace korvid::testing
