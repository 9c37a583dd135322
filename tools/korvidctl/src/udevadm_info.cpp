// udevadm info: korvid's stored properties (GetDevice) as a libudev client
// sees them: DEVNAME the absolute node path, DEVLINKS the absolute link
// paths separated by spaces, TAGS and CURRENT_TAGS as ":a:b:", and none of
// korvid's own keys (DEVROOT, DEVNODE, SYMLINKS, OWNER, GROUP, MODE) nor the
// keys of one event (ACTION, SEQNUM, ...).
#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/request.hpp"
#include "korvid/env.hpp"
#include "session.hpp"
#include "udevadm_info.hpp"
#include "udevadm_options.hpp"

namespace korvidctl::udevadm {
namespace {

using nlohmann::json;

// Splits a stored value at NUL bytes and drops empty pieces, so "a\0\0b\0" gives {"a", "b"}, a
// value without NUL gives itself as the only entry, and "" gives none.
std::vector<std::string> entries_of(std::string_view value) {
  std::vector<std::string> entries;
  while (!value.empty()) {
    const std::size_t end = std::min(value.find('\0'), value.size());
    if (end > 0) entries.emplace_back(value.substr(0, end));
    value.remove_prefix(std::min(end + 1, value.size()));
  }
  return entries;
}

// The separator goes in only once text is non-empty, so {"", "b"} with " " gives "b" rather than "
// b".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// Keys that are korvid's own or belong to a single event; client_device never shows them, any
// SYNTH_ARG_ key included.
bool hidden_key(std::string_view key) {
  return key == "DEVROOT" || key == "DEVNODE" || key == "SYMLINKS" || key == "OWNER" || key == "GROUP" ||
         key == "MODE" || key == "ACTION" || key == "SEQNUM" || key == "DEVPATH_OLD" || key == "SYNTH_UUID" ||
         key.starts_with("SYNTH_ARG_");
}

// `path` relative to `root` when below it, else as it is.
std::string below(std::string_view path, std::string_view root) {
  // A slash must follow root and something must follow the slash: "/dev/sda" below "/dev" gives
  // "sda", while "/dev" itself and "/devices/x" come back unchanged.
  if (!root.empty() && path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  return std::string(path);
}

// Single quotes for a shell; a quote inside becomes '\''.
std::string shell_quoted(std::string_view value) {
  // For example, it's becomes 'it'\''s'.
  std::string text = "'";
  for (char c : value) {
    if (c == '\'') text += "'\\''";
    else text += c;
  }
  return text + "'";
}

}  // namespace

// Keys that are missing or hold a non-string are treated as absent; the devpath falls back to the
// name that was asked for.
ClientDevice client_device(const json& stored, std::string_view asked) {
  ClientDevice device;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = stored.find(key);
    if (it == stored.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  device.devpath = text("DEVPATH").value_or(std::string(asked));
  // A DEVROOT stored with the device wins over the one in the environment.
  const std::string dev_root = text("DEVROOT").value_or(korvid::dev_root());
  const auto devname = text("DEVNAME");
  // DEVNODE is preferred over DEVNAME; a relative DEVNAME is joined to the root, so "sda" with
  // "/dev" gives "/dev/sda".
  if (auto devnode = text("DEVNODE")) {
    device.node = *devnode;
  } else if (devname) {
    device.node = devname->starts_with('/') ? *devname : dev_root + "/" + *devname;
  }
  if (device.node) device.node_name = below(*device.node, dev_root);
  // Repeated links are dropped and the first occurrence keeps its place.
  if (auto symlinks = text("SYMLINKS")) {
    for (auto& link : entries_of(*symlinks))
      if (std::find(device.links.begin(), device.links.end(), link) == device.links.end())
        device.links.push_back(std::move(link));
  }
  for (const auto& link : device.links) device.link_names.push_back(below(link, dev_root));

  // The map sorts the keys, so the properties come out in key order, DEVLINKS included.
  std::map<std::string, std::string> properties;
  for (const auto& [key, value] : stored.items()) {
    if (hidden_key(key)) continue;
    // Values that are not strings are shown as their JSON text.
    std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
    if (key == "DEVNAME") {
      // DEVNAME is shown only when a node was resolved, and then always as an absolute path.
      if (!device.node) continue;
      shown = *device.node;
    } else if (key == "TAGS" || key == "CURRENT_TAGS") {
      // For example, "a\0b" gives ":a:b:"; with no tags the key is left out.
      const auto tags = entries_of(shown);
      if (tags.empty()) continue;
      shown = ":" + joined(tags, ":") + ":";
    } else {
      shown = joined(entries_of(shown), " ");
    }
    properties[key] = std::move(shown);
  }
  // Written after the loop, so it replaces any stored DEVLINKS whenever the device has links.
  if (!device.links.empty()) properties["DEVLINKS"] = joined(device.links, " ");
  device.properties.assign(properties.begin(), properties.end());
  return device;
}

// Turns a command-line argument into the name GetDevice expects. "/dev/sda" maps under the dev
// root, and a path under the sysfs root or "/sys/" loses that prefix but keeps its slash. Any
// other absolute path stays as it is, "devices/..." gets a leading slash, and a bare name such as
// "sda" maps under the dev root. "/dev/" is tested before the general '/' case.
std::string device_name_of(std::string_view argument) {
  const std::string sysfs = korvid::sysfs_root();
  if (argument.starts_with("/dev/")) return korvid::dev_root() + std::string(argument.substr(4));
  if (argument.starts_with(sysfs + "/")) return std::string(argument.substr(sysfs.size()));
  if (argument.starts_with("/sys/")) return std::string(argument.substr(4));
  if (argument.starts_with('/')) return std::string(argument);
  if (argument.starts_with("devices/")) return "/" + std::string(argument);
  return korvid::dev_root() + "/" + std::string(argument);
}

void print_record(const ClientDevice& device, std::ostream& out) {
  out << "P: " << device.devpath << '\n';
  // "L: 0" is printed only together with a node; the blank line at the end closes the record.
  if (device.node_name) out << "N: " << *device.node_name << "\nL: 0\n";
  for (const auto& link : device.link_names) out << "S: " << link << '\n';
  for (const auto& [key, value] : device.properties) out << "E: " << key << '=' << value << '\n';
  out << '\n';
}

int print_query(const InfoCommand& command, const ClientDevice& device, std::ostream& out, std::ostream& err) {
  switch (command.query) {
    case Query::all: print_record(device, out); return kSuccess;
    case Query::path: out << device.devpath << '\n'; return kSuccess;
    case Query::name:
      if (!device.node) {
        say(err, fmt::format("{} has no device node", device.devpath));
        return kFailure;
      }
      // --root selects the absolute paths for both name and symlink; with no links the symlink
      // query prints an empty line.
      out << (command.root ? *device.node : *device.node_name) << '\n';
      return kSuccess;
    case Query::symlink: out << joined(command.root ? device.links : device.link_names, " ") << '\n'; return kSuccess;
    case Query::property:
      for (const auto& [key, value] : device.properties) {
        if (!command.properties.empty() &&
            std::find(command.properties.begin(), command.properties.end(), key) == command.properties.end())
          continue;
        // value_only ignores both the export prefix and the quoting.
        if (command.value_only) {
          out << value << '\n';
          continue;
        }
        out << command.export_prefix << key << '=' << (command.export_quoted ? shell_quoted(value) : value) << '\n';
      }
      return kSuccess;
  }
  // Reached only by a query value that the switch does not cover.
  return kFailure;
}

int run(const InfoCommand& command, std::ostream& out, std::ostream& err) {
  auto session = Session::open(err);
  if (!session) return session.error().status;
  std::vector<std::string> names;
  // The export lists every device (a When of True) and sorts the names.
  if (command.export_db) {
    const auto devices = session->call_expecting_strings(korvid::ipc::ListDevices{rule::When{rule::True{}}});
    if (!devices) return devices.error().status;
    names = *devices;
    std::sort(names.begin(), names.end());
  } else {
    for (const auto& device : command.devices) names.push_back(device_name_of(device));
  }
  int status = kSuccess;
  for (const auto& name : names) {
    const auto stored = session->call_expecting_object(korvid::ipc::GetDevice{name});
    // The message has already been printed; the remaining devices are still handled, and the last
    // failure's status is returned.
    if (!stored) {
      status = stored.error().status;
      continue;
    }
    const ClientDevice device = client_device(*stored, name);
    if (command.export_db) {
      print_record(device, out);
    } else if (const int printed = print_query(command, device, out, err); printed != kSuccess) {
      status = printed;
    }
  }
  out.flush();
  return status;
}

}  // namespace korvidctl::udevadm
