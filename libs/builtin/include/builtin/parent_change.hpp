#pragma once
// parent-change: asks the kernel for a "change" event of a device's parent,
// by writing a synthetic event into the parent's uevent file. Sound cards
// use it: once a card's control device exists, the card itself is announced
// again so that sound servers take it (see korvid.rules(5)).
//
// The parent is the DEVPATH without its last component, taken as text: no
// link is followed to find it. Its uevent file is written by write_uevent
// (sysfs.hpp): opened below the sysfs root with openat2 (RESOLVE_BENEATH,
// RESOLVE_NO_XDEV, RESOLVE_NO_SYMLINKS), so the write never lands outside
// sysfs, on another mount or behind a link. Nothing else is ever written. The write is a short blocking call; the
// Runner hands it to run_job as a SysfsWrite job.

#include <string>
#include <string_view>
#include <vector>

#include "rule/builtin.hpp"

namespace builtin {

// The parent of a DEVPATH ("/devices/a/b" gives "/devices/a"); empty when
// the DEVPATH is not valid or its parent would be the top directory
// ("/devices"), which is no device.
std::string parent_devpath(std::string_view devpath);

// What the parent's uevent file receives: "change" alone, or, with
// arguments (each KEY=VALUE, checked by rule::builtin_usage_problem),
// "change UUID KEY=VALUE..." with a fresh random UUID. The kernel adds
// SYNTH_UUID and one SYNTH_ARG_KEY=VALUE property per argument to the event.
std::string synthetic_change(const std::vector<std::string>& arguments);

// Writes synthetic_change(arguments) into the uevent file of the parent of
// `devpath` below `sysfs_root`. Sets nothing. Fails when the device has no
// parent, the file cannot be opened as described above, is not a regular
// file, or the write is refused or short.
rule::Result<rule::BuiltinOutcome> announce_parent_change(const std::string& sysfs_root, std::string_view devpath,
                                                          const std::vector<std::string>& arguments);

// The dry run's note: what announce_parent_change would write, and where.
rule::Result<rule::BuiltinOutcome> describe_parent_change(std::string_view devpath,
                                                          const std::vector<std::string>& arguments);

}  // namespace builtin
