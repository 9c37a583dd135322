#pragma once
// The built-ins that read only sysfs: attr, path-id, usb-id and disk-id.
// Each looks at the device of DEVPATH and its parents through a SysfsTree
// and decides properties; one that finds nothing sets nothing.

#include <string>
#include <string_view>

#include "builtin/sysfs.hpp"
#include "rule/builtin.hpp"

namespace builtin {

// KEY = attribute NAME of the device, or of its nearest parent that has it;
// a NAME below the directory ("md/level") is read from the device only.
rule::BuiltinOutcome attr(const SysfsTree& tree, std::string_view devpath, const std::string& key,
                          std::string_view name);
// ID_PATH, ID_PATH_TAG from the chain of parents (pci, usb, virtio, scsi,
// ata, nvme, platform, acpi).
rule::BuiltinOutcome path_id(const SysfsTree& tree, std::string_view devpath);
// ID_VENDOR, ID_MODEL, ID_SERIAL, ... of the nearest USB device parent.
rule::BuiltinOutcome usb_id(const SysfsTree& tree, std::string_view devpath);
// ID_SERIAL, ID_SERIAL_SHORT, ID_MODEL, ID_WWN, ID_BUS of a block device
// from the serial, model, vendor and wwid attributes of its parents.
rule::BuiltinOutcome disk_id(const SysfsTree& tree, std::string_view devpath);

// A value fit for a file name: each run of white space becomes one "_",
// every byte outside letters, digits and "#+-.:=@_" becomes "_", and "." or
// ".." becomes "_".
std::string safe_text(std::string_view text);
// ID_PATH_TAG: every character but letters, digits and "-" becomes "_".
std::string path_tag(std::string_view path);
// libblkid's safe encoding: each byte that could be unsafe in a path ("/",
// "\", white space, controls, invalid UTF-8) becomes "\xNN".
std::string encode_text(std::string_view text);

}  // namespace builtin
