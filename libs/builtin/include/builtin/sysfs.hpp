#pragma once
// Reading a device's sysfs directory and its parents for the built-ins, and
// writing a request into a device's uevent file.
//
// Every path is opened below the sysfs root without following any symbolic
// link (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), so neither a
// DEVPATH nor a link inside sysfs can lead a read or a write out of it. Links
// such as "subsystem" and "driver" are read as text, never followed.
// Attributes are read up to kMaxAttribute bytes. These are short kernel
// calls; they run on the calling thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "korvid/unique_fd.hpp"

namespace builtin {

inline constexpr std::size_t kMaxAttribute = 4096;
inline constexpr std::size_t kMaxEntries = 4096;

// A DEVPATH korvid accepts: absolute, with no empty, "." or ".." component.
bool valid_devpath(std::string_view devpath);

// An attribute name a rule may ask for: one file name, not "." or "..".
bool valid_attribute_name(std::string_view name);
// An attribute below a device's directory ("md/level"): plain names joined
// by "/", none of them empty, "." or "..".
bool valid_attribute_path(std::string_view path);

// The device and its parents, nearest first: "/devices/a/b", "/devices/a",
// but not "/devices" itself nor anything above it.
std::vector<std::string> parent_chain(std::string_view devpath);

class SysfsTree {
 public:
  // Opens the root; an unusable root makes every read come back empty.
  explicit SysfsTree(const std::string& root);

  // The attribute's text (at most kMaxAttribute bytes), white space trimmed
  // at both ends; empty when it cannot be read. `name` may lead below the
  // directory (valid_attribute_path), never through a link.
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

  // The DEVPATHs of a disk's partitions: the subdirectories of the device's
  // directory (real directories, no links) that hold a "partition" entry,
  // sorted by name. Empty when there are none or the directory cannot be
  // read.
  std::vector<std::string> partitions(std::string_view devpath) const;

 private:
  // The text of the link `name` in the device's directory, not followed.
  std::optional<std::string> link_text(std::string_view devpath, std::string_view name) const;

  korvid::UniqueFd root_;
};

// The last component of a DEVPATH ("/devices/.../vda" gives "vda").
std::string_view last_component(std::string_view devpath);

// Why write_uevent wrote nothing: the errno of the failed call (0 for a
// file that is no regular file, or a short write) and the text for a log
// line or a built-in's failure ("cannot open \"/devices/x/uevent\": ...").
struct UeventWriteFailure {
  int error = 0;
  std::string text;
};

// Writes `request` ("change", "change UUID KEY=VALUE...") into the uevent
// file of the device of `devpath` below `sysfs_root`, in one write, which
// makes the kernel send that event. The file is opened with openat2
// (RESOLVE_BENEATH, RESOLVE_NO_XDEV, RESOLVE_NO_SYMLINKS), not blocking, and
// must be a regular file: the write never lands outside sysfs, on another
// mount, behind a link or in a FIFO.
boost::system::result<void, UeventWriteFailure> write_uevent(const std::string& sysfs_root, std::string_view devpath,
                                                             std::string_view request);

}  // namespace builtin
