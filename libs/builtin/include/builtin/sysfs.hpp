#pragma once
// Reading a device's sysfs directory and its parents for the built-ins.
//
// Every path is opened below the sysfs root without following any symbolic
// link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), so neither a
// DEVPATH nor a link inside sysfs can lead a read out of it. Links such as
// "subsystem" and "driver" are read as text, never followed. Attributes are
// read up to kMaxAttribute bytes. These are short kernel calls; they run on
// the calling thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/unique_fd.hpp"

namespace builtin {

inline constexpr std::size_t kMaxAttribute = 4096;
inline constexpr std::size_t kMaxEntries = 4096;

// A DEVPATH korvid accepts: absolute, with no empty, "." or ".." component.
bool valid_devpath(std::string_view devpath);

// An attribute name a rule may ask for: one file name, not "." or "..".
bool valid_attribute_name(std::string_view name);

// The device and its parents, nearest first: "/devices/a/b", "/devices/a",
// but not "/devices" itself nor anything above it.
std::vector<std::string> parent_chain(std::string_view devpath);

class SysfsTree {
 public:
  // Opens the root; an unusable root makes every read come back empty.
  explicit SysfsTree(const std::string& root);

  // The attribute's text (at most kMaxAttribute bytes), white space trimmed
  // at both ends; empty when it cannot be read.
  std::optional<std::string> attribute(std::string_view devpath, std::string_view name) const;
  // The last component of the link `name` in the device's directory
  // ("subsystem" gives "block"); empty when there is no such link.
  std::optional<std::string> link_name(std::string_view devpath, std::string_view name) const;
  // Whether the device's directory has an entry `name` (not followed).
  bool has_entry(std::string_view devpath, std::string_view name) const;
  // Where the link `name` in the device's directory points, as a path below
  // the root in DEVPATH form ("firmware_node" of a PCI function gives
  // "/devices/LNXSYSTM:00/..."): its text taken against the directory, not
  // followed. Empty when there is no such link, or its text is absolute or
  // climbs above the root.
  std::optional<std::string> link_path(std::string_view devpath, std::string_view name) const;
  // The names in the device's directory (none of them followed), at most
  // kMaxEntries of them in no particular order; empty when it cannot be read.
  std::vector<std::string> entries(std::string_view devpath) const;
  // The first `size` bytes (at most kMaxAttribute) of a binary attribute
  // such as a PCI function's "config"; fewer when the file is shorter,
  // empty when it cannot be read.
  std::optional<std::string> head(std::string_view devpath, std::string_view name, std::size_t size) const;

  // A whole file below the device's directory ("capabilities/ev"), for
  // readers that must tell a missing file from a bad one.
  struct File {
    std::string text;  // as read, untrimmed
    // 0, or why there is no text: the errno of the failed open or read
    // (ENOENT: no such file; ELOOP: a link on the way), EFBIG when the file
    // holds more than kMaxAttribute bytes.
    int error = 0;
  };
  File read_file(std::string_view devpath, std::string_view relative) const;

 private:
  korvid::UniqueFd root_;
};

// The last component of a DEVPATH ("/devices/.../vda" gives "vda").
std::string_view last_component(std::string_view devpath);

}  // namespace builtin
