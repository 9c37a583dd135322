/*
 * Turns what sysfs shows about a device and its parents into udev-style properties: one attribute
 * looked up the parent chain, a hardware path (ID_PATH), USB vendor, model and serial, and disk
 * serial, model and WWN. Each builder walks parent_chain(devpath) from the device itself upward,
 * reading attributes and link names through SysfsTree, and returns a BuiltinOutcome of properties
 * to set. Text read from the device goes through safe_text for the plain values and through
 * encode_text, libblkid's escaping, for the _ENC variants. None of the builders fails: a device
 * with nothing to report yields an empty outcome.
 */
#include "builtin/device_ids.hpp"

#include <blkid/blkid.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace builtin {
namespace {

// Empty text counts as no number, so a bare "ata" or a name that begins with '-' is rejected.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "1-1.2:1.0" (an interface) or "1-1.2" (a device): the ports without the
// bus number, which changes with the order controllers come up.
std::optional<std::string> usb_path_element(std::string_view name) {
  // For "1-1.2:1.0" the dash is at 1, "1" is digits, and the result is "usb-0:1.2:1.0"; a name
  // without a numeric bus before a dash, such as "usb1", gives nothing.
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !is_digits(name.substr(0, dash))) return std::nullopt;
  return "usb-0:" + std::string(name.substr(dash + 1));
}

}  // namespace

// Whitespace runs become one '_', leading and trailing ones vanish, and any byte that is not ASCII
// alphanumeric or one of "#+-.:=@_" becomes '_': "  Acme  Disk\t" gives "Acme_Disk".
std::string safe_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const unsigned char c : text) {
    if (std::isspace(c)) {
      // A space only counts once something has been written, and it is only written when a kept
      // byte follows, which drops leading and trailing whitespace.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += '_';
    pending_space = false;
    const bool kept = std::isalnum(c) || std::string_view("#+-.:=@_").find(static_cast<char>(c)) != std::string_view::npos;
    // The c < 0x80 test keeps bytes that isalnum accepts in a non-C locale out of the result.
    out += kept && c < 0x80 ? static_cast<char>(c) : '_';
  }
  // As a path component these two would name the current or the parent directory.
  if (out == "." || out == "..") out = "_";
  return out;
}

// Every byte but an ASCII letter, digit or '-' becomes '_', keeping the length:
// "pci-0000:00:1f.2-ata-1" gives "pci-0000_00_1f_2-ata-1".
std::string path_tag(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(u < 0x80 && (std::isalnum(u) || c == '-'))) c = '_';
  }
  return out;
}

std::string encode_text(std::string_view text) {
  // Text past an embedded NUL is dropped; min() keeps the length when find returns npos.
  const std::string input(text.substr(0, std::min(text.find('\0'), text.size())));
  // Every byte may become "\xNN", and libblkid insists on four bytes of
  // room after the encoded text, or it fails and writes nothing.
  std::string out(input.size() * 4 + 4, '\0');
  // On failure the result is empty, not the unescaped text.
  if (blkid_encode_string(input.c_str(), out.data(), out.size()) != 0) return {};
  // The buffer starts all NULs, so the encoded text ends at the first NUL left after it.
  out.resize(out.find('\0'));
  return out;
}

// Yields at most one property, from the nearest device in the chain that has the attribute; none
// if no device has it.
rule::BuiltinOutcome attr(const SysfsTree& tree, std::string_view devpath, const std::string& key,
                          std::string_view name) {
  rule::BuiltinOutcome outcome;
  // A path below the directory ("md/level") is the device's own.
  if (name.find('/') != std::string_view::npos) {
    if (auto value = tree.attribute(devpath, name)) outcome.set.emplace_back(key, std::move(*value));
    return outcome;
  }
  // The device itself comes first in the chain, so its own attribute wins over a parent's.
  for (const std::string& device : parent_chain(devpath)) {
    if (auto value = tree.attribute(device, name)) {
      outcome.set.emplace_back(key, std::move(*value));
      break;
    }
  }
  return outcome;
}

rule::BuiltinOutcome path_id(const SysfsTree& tree, std::string_view devpath) {
  // Built nearest first, reversed at the end.
  std::vector<std::string> elements;
  std::optional<std::string> virtio;
  bool usb_seen = false;
  std::string nearest_disk;
  for (const std::string& device : parent_chain(devpath)) {
    const std::string_view name = last_component(device);
    const std::optional<std::string> subsystem = tree.link_name(device, "subsystem");
    if (!subsystem) {
      // ATA ports have no subsystem of their own: "ata3" stands for the
      // SCSI address below it.
      if (name.starts_with("ata") && is_digits(name.substr(3))) {
        // The SCSI device address found just below the port is replaced: "scsi-2:0:0:0" followed
        // by "ata3" leaves only "ata-3".
        if (!elements.empty() && elements.back().starts_with("scsi-")) elements.pop_back();
        elements.push_back("ata-" + std::string(name.substr(3)));
      }
      continue;
    }
    if (*subsystem == "block") {
      // The whole disk, not a partition, is remembered so that its nsid can name the namespace
      // once the NVMe controller is reached.
      if (!tree.has_entry(device, "partition")) nearest_disk = device;
    } else if (*subsystem == "scsi") {
      // Only the device address (host:channel:target:lun), not hosts and targets.
      if (std::count(name.begin(), name.end(), ':') == 3) elements.push_back("scsi-" + std::string(name));
    } else if (*subsystem == "nvme") {
      // With no disk seen below the controller there is no namespace number and no element.
      const auto nsid = nearest_disk.empty() ? std::nullopt : tree.attribute(nearest_disk, "nsid");
      if (nsid && is_digits(*nsid)) elements.push_back("nvme-" + *nsid);
    } else if (*subsystem == "virtio") {
      // Only the nearest virtio device is kept; it is appended after the walk, so after the
      // reversal it leads the path, and a PCI, platform or ACPI device found above drops it.
      if (!virtio) virtio = "virtio-" + std::string(name);
    } else if (*subsystem == "usb") {
      // Only the nearest USB element counts: "1-1.2:1.0" is taken and the device "1-1.2" and hubs
      // above it are skipped.
      if (usb_seen) continue;
      if (auto element = usb_path_element(name)) {
        elements.push_back(std::move(*element));
        usb_seen = true;
      }
    } else if (*subsystem == "pci") {
      // A PCI address names one function on the whole machine: nothing
      // above it adds to it.
      elements.push_back("pci-" + std::string(name));
      virtio.reset();
      break;
    } else if (*subsystem == "platform" || *subsystem == "acpi") {
      elements.push_back(*subsystem + "-" + std::string(name));
      virtio.reset();
      break;
    }
  }
  if (virtio) elements.push_back(*virtio);
  rule::BuiltinOutcome outcome;
  if (elements.empty()) return outcome;
  std::string path;
  // Elements run nearest first, so they are joined in reverse: {"scsi-0:0:0:0", "usb-0:1.2:1.0",
  // "pci-0000:00:14.0"} gives "pci-0000:00:14.0-usb-0:1.2:1.0-scsi-0:0:0:0".
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (!path.empty()) path += '-';
    path += *it;
  }
  // The tag is derived before path is moved into ID_PATH.
  outcome.set.emplace_back("ID_PATH_TAG", path_tag(path));
  outcome.set.emplace_back("ID_PATH", std::move(path));
  return outcome;
}

rule::BuiltinOutcome usb_id(const SysfsTree& tree, std::string_view devpath) {
  std::string interface, usb_device;
  for (const std::string& device : parent_chain(devpath)) {
    // The interface is the nearest device with bInterfaceNumber; the walk stops at the first one
    // with both idVendor and idProduct.
    if (interface.empty() && tree.has_entry(device, "bInterfaceNumber")) interface = device;
    if (tree.has_entry(device, "idVendor") && tree.has_entry(device, "idProduct")) {
      usb_device = device;
      break;
    }
  }
  rule::BuiltinOutcome outcome;
  if (usb_device.empty()) return outcome;
  // A missing attribute reads as an empty string.
  const auto read = [&](std::string_view name) { return tree.attribute(usb_device, name).value_or(""); };
  const std::string vendor_id = read("idVendor"), product_id = read("idProduct");
  std::string vendor = read("manufacturer"), model = read("product");
  if (vendor.empty()) vendor = vendor_id;
  if (model.empty()) model = product_id;
  const std::string serial = safe_text(read("serial"));
  // ID_SERIAL joins vendor, model and, when present, serial with '_', each passed through
  // safe_text.
  std::string full = safe_text(vendor) + "_" + safe_text(model);
  if (!serial.empty()) full += "_" + serial;

  // The _ENC values escape the raw vendor and model, the plain ones are safe_text forms.
  outcome.set = {{"ID_VENDOR", safe_text(vendor)}, {"ID_VENDOR_ENC", encode_text(vendor)},
                 {"ID_VENDOR_ID", vendor_id},      {"ID_MODEL", safe_text(model)},
                 {"ID_MODEL_ENC", encode_text(model)}, {"ID_MODEL_ID", product_id},
                 {"ID_REVISION", read("bcdDevice")}, {"ID_SERIAL", full}};
  if (!serial.empty()) outcome.set.emplace_back("ID_SERIAL_SHORT", serial);
  outcome.set.emplace_back("ID_BUS", "usb");
  if (!interface.empty()) {
    if (auto number = tree.attribute(interface, "bInterfaceNumber"))
      outcome.set.emplace_back("ID_USB_INTERFACE_NUM", std::move(*number));
    if (auto driver = tree.link_name(interface, "driver")) outcome.set.emplace_back("ID_USB_DRIVER", std::move(*driver));
  }
  return outcome;
}

rule::BuiltinOutcome disk_id(const SysfsTree& tree, std::string_view devpath) {
  rule::BuiltinOutcome outcome;
  std::vector<std::string> chain = parent_chain(devpath);
  // Only a block device gets disk properties; an empty chain or another subsystem gives nothing.
  if (chain.empty() || tree.link_name(chain.front(), "subsystem") != "block") return outcome;
  // A partition tells what its disk tells.
  if (tree.has_entry(chain.front(), "partition")) chain.erase(chain.begin());

  std::string serial, model, vendor, wwid, bus;
  for (const std::string& device : chain) {
    const std::optional<std::string> subsystem = tree.link_name(device, "subsystem");
    // Above the storage device: a PCI or USB device's "vendor" is a number,
    // not a name.
    if (subsystem == "pci" || subsystem == "usb" || subsystem == "platform") break;
    // The bus is the first storage subsystem met on the way up.
    if (bus.empty() && (subsystem == "nvme" || subsystem == "scsi" || subsystem == "virtio")) bus = *subsystem;
    const auto take = [&](std::string& field, std::string_view name) {
      // The nearest device that has a value wins; an attribute that exists but is empty leaves the
      // field open for a device further up.
      if (!field.empty()) return;
      if (auto value = tree.attribute(device, name)) field = std::move(*value);
    };
    take(serial, "serial");
    take(model, "model");
    take(wwid, "wwid");
    // Only a SCSI device's vendor is a name worth taking.
    if (subsystem == "scsi") take(vendor, "vendor");
  }
  // A device with none of serial, model and WWID gets no properties, not even ID_BUS.
  if (serial.empty() && model.empty() && wwid.empty()) return outcome;

  // Vendor, model and serial are joined with '_' and empty ones skipped: "ATA", "Disk X", "123"
  // gives "ATA_Disk_X_123".
  std::string full = safe_text(vendor);
  for (const std::string* part : {&model, &serial}) {
    if (part->empty()) continue;
    if (!full.empty()) full += '_';
    full += safe_text(*part);
  }
  // ID_SERIAL is only set when there is a serial, however much of the joined name exists.
  if (!serial.empty()) {
    outcome.set.emplace_back("ID_SERIAL", full);
    outcome.set.emplace_back("ID_SERIAL_SHORT", safe_text(serial));
  }
  if (!model.empty()) outcome.set.emplace_back("ID_MODEL", safe_text(model));
  if (!wwid.empty()) outcome.set.emplace_back("ID_WWN", safe_text(wwid));
  if (!bus.empty()) outcome.set.emplace_back("ID_BUS", bus);
  return outcome;
}

}  // namespace builtin
