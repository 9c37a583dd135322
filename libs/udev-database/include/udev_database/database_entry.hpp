#pragma once
// A device as libudev clients find it in the database: the id that names its
// file ("data/<id>", "tags/<tag>/<id>") and the text of that file.
//
// Pure functions of their arguments; any thread may call them. The texts a
// device brings (link paths, property values, tags) are untrusted: a text
// that cannot stand on one line is refused by fits_on_a_line(), and the
// caller leaves it out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace udev_database {

// What names a device in the database.
struct DeviceIdentity {
  std::string_view subsystem;
  std::string_view devpath;
  std::optional<std::uint32_t> major, minor;
  std::optional<std::uint32_t> ifindex;  // network interfaces
};

// "b<major>:<minor>" for a block device, "c<major>:<minor>" for any other
// device with a device number, "n<ifindex>" for a network interface, else
// "+<subsystem>:<sysname>" (the last DEVPATH component). Nullopt when none
// of these can be formed (no number, no index, no subsystem or sysname), or
// when subsystem or sysname would put a "/" into a file name.
std::optional<std::string> device_id(const DeviceIdentity& device);

// Whether a text can stand in a database line or a monitor message: no
// newline, no NUL.
bool fits_on_a_line(std::string_view text);

// `link` as a path relative to `dev_root` ("disk/by-id/x" for
// "/dev/disk/by-id/x"); nullopt for a link outside the device root. The
// comparison is by components, so "/dev//disk/x" is below "/dev/".
std::optional<std::string> link_below_root(std::string_view link, std::string_view dev_root);

// The contents of a database file, in the order libudev writes them.
struct Entry {
  std::vector<std::string> links;  // relative to the device root
  std::optional<std::uint64_t> usec_initialized;
  // Rules' and built-ins' own; the texts belong to the caller.
  std::vector<std::pair<std::string_view, std::string_view>> properties;
  std::vector<std::string> tags, current_tags;
};

// "S:<link>" per link, "L:0" when there are links, "I:<usec>", "E:KEY=VALUE"
// per property, "G:<tag>" per tag, "Q:<tag>" per current tag, "V:1"; one
// line each, every line ending in "\n". Entries must fit on a line.
std::string format_entry(const Entry& entry);

// An entry as found in the database: what korvid wrote before a restart, or
// what another device manager wrote before korvid took over.
struct StoredEntry {
  std::vector<std::string> links;  // relative to the device root
  std::optional<std::uint64_t> usec_initialized;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> tags, current_tags;
};

// Reads the lines format_entry writes; any other line, and any line that
// cannot be trusted, is skipped: a link that is not a plain relative path
// below the root (absolute, with a "." or ".." component), a tag valid_tag()
// refuses, a property without a key. A last line without "\n" counts.
StoredEntry parse_entry(std::string_view text);

}  // namespace udev_database
