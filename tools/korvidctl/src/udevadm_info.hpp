#pragma once
// The front end's view of one device korvid stores: what a libudev client
// reads of it. Shared by info and by trigger's --tag-match.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvidctl::udevadm {

struct ClientDevice {
  std::string devpath;
  std::optional<std::string> node;       // absolute
  std::optional<std::string> node_name;  // relative to the device root
  std::vector<std::string> links;        // absolute
  std::vector<std::string> link_names;   // relative to the device root
  // Sorted by key; DEVNAME absolute, DEVLINKS, TAGS as ":a:b:".
  std::vector<std::pair<std::string, std::string>> properties;
};

// `stored`: GetDevice's reply for the device asked for as `asked`.
ClientDevice client_device(const nlohmann::json& stored, std::string_view asked);

// What GetDevice is asked for a device named on the command line: /dev/NODE
// and a bare node name become the node's path below KORVID_DEV_ROOT, /sys/...
// (below KORVID_SYSFS_ROOT) a devpath; another absolute path is a devpath.
std::string device_name_of(std::string_view argument);

}  // namespace korvidctl::udevadm
