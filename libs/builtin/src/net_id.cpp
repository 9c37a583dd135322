#include "builtin/net_id.hpp"

#include <linux/if_arp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvid/utf8.hpp"

namespace builtin {
namespace {

// The kernel's limit on an interface name (IFNAMSIZ without its NUL).
constexpr std::size_t kMaxNameLength = 15;
// Firmware indexes above this are taken for bogus, as the scheme does.
constexpr std::uint64_t kMaxOnboardIndex = 65535;
constexpr std::uint64_t kMaxU32 = 0xffffffff;

constexpr std::string_view kDevicetree = "/firmware/devicetree/base";
constexpr std::string_view kHotplugSlots = "/bus/pci/slots";

// Plain digits of `base` (10 or 16), no sign, no prefix, at most `max`.
std::optional<std::uint64_t> number(std::string_view text, int base, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// A number the kernel prints as "0x..." (class, function_id).
std::optional<std::uint64_t> prefixed_hex(std::optional<std::string> text, std::uint64_t max) {
  if (!text || !text->starts_with("0x")) return std::nullopt;
  return number(std::string_view(*text).substr(2), 16, max);
}

std::optional<std::uint64_t> decimal_attribute(const SysfsTree& tree, std::string_view device, std::string_view name,
                                               std::uint64_t max) {
  const std::optional<std::string> text = tree.attribute(device, name);
  return text ? number(*text, 10, max) : std::nullopt;
}

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// What a name may be made of: letters, digits, "-" and "_".
bool plain_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || c == '-' || c == '_');
  });
}

// DEVTYPE of the interface's uevent file, if any.
std::string devtype_of(const SysfsTree& tree, std::string_view devpath) {
  const SysfsTree::File uevent = tree.read_file(devpath, "uevent");
  if (uevent.error != 0) return {};
  std::string_view text = uevent.text;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("DEVTYPE=")) return std::string(line.substr(8));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return {};
}

std::optional<std::string> prefix_of(const SysfsTree& tree, std::string_view devpath) {
  const std::optional<std::uint64_t> type = decimal_attribute(tree, devpath, "type", 0xffff);
  if (!type) return std::nullopt;
  switch (*type) {
    case ARPHRD_ETHER: {
      const std::string devtype = devtype_of(tree, devpath);
      if (devtype == "wlan" || tree.has_entry(devpath, "phy80211") || tree.has_entry(devpath, "wireless")) return "wl";
      if (devtype == "wwan") return "ww";
      return "en";
    }
    case ARPHRD_INFINIBAND:
      return "ib";
    case ARPHRD_SLIP:
      return "sl";
    case ARPHRD_MCTP:
      return "mc";
    default:
      return std::nullopt;
  }
}

// A VLAN, macvlan or similar interface on top of another one.
bool stacked(const SysfsTree& tree, std::string_view devpath) {
  const auto ifindex = decimal_attribute(tree, devpath, "ifindex", kMaxU32);
  const auto iflink = decimal_attribute(tree, devpath, "iflink", kMaxU32);
  return ifindex && iflink && *ifindex != *iflink;
}

// "x" and the 12 hexadecimal digits of a permanent 6-byte address.
std::optional<std::string> mac_part(const SysfsTree& tree, std::string_view devpath) {
  // NET_ADDR_PERM: neither random, stolen from another device, nor set.
  if (decimal_attribute(tree, devpath, "addr_assign_type", 255) != 0u) return std::nullopt;
  if (decimal_attribute(tree, devpath, "addr_len", 255) != 6u) return std::nullopt;
  const std::optional<std::string> address = tree.attribute(devpath, "address");
  if (!address || address->size() != 17) return std::nullopt;
  std::string part = "x";
  for (std::size_t i = 0; i < address->size(); ++i) {
    const unsigned char c = static_cast<unsigned char>((*address)[i]);
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
    } else if (std::isxdigit(c)) {
      part += static_cast<char>(std::tolower(c));
    } else {
      return std::nullopt;
    }
  }
  return part;
}

// ---------------------------------------------------------------------------
// PCI

struct PciAddress {
  std::uint64_t domain = 0, bus = 0, slot = 0, function = 0;
};

// "0000:00:1f.6", each field hexadecimal.
std::optional<PciAddress> pci_address(std::string_view name) {
  const std::size_t first = name.find(':');
  const std::size_t second = first == std::string_view::npos ? first : name.find(':', first + 1);
  const std::size_t dot = second == std::string_view::npos ? second : name.find('.', second + 1);
  if (dot == std::string_view::npos) return std::nullopt;
  const auto domain = number(name.substr(0, first), 16, kMaxU32);
  const auto bus = number(name.substr(first + 1, second - first - 1), 16, 0xff);
  const auto slot = number(name.substr(second + 1, dot - second - 1), 16, 0x1f);
  const auto function = number(name.substr(dot + 1), 16, 7);
  if (!domain || !bus || !slot || !function) return std::nullopt;
  return PciAddress{*domain, *bus, *slot, *function};
}

// A PCI function as its names count it.
struct PciFunction {
  std::string devpath;
  PciAddress address;  // slot and function as the scheme counts them (ARI)
  bool multi_function = false;
};

// Bit 7 of the header type (config space byte 0x0e): the device has more
// than one function.
constexpr std::size_t kHeaderType = 0x0e;

std::optional<PciFunction> pci_function(const SysfsTree& tree, const std::string& devpath) {
  std::optional<PciAddress> address = pci_address(last_component(devpath));
  if (!address) return std::nullopt;
  // With ARI forwarding on its bus, the device number is always 0 and the
  // eight bits of device and function number all count the function.
  if (tree.attribute(devpath, "ari_enabled") == "1") {
    address->function += address->slot * 8;
    address->slot = 0;
  }
  PciFunction function{devpath, *address, false};
  // Only function 0 needs to know: any other carries its number anyway.
  if (address->function == 0) {
    const std::optional<std::string> config = tree.head(devpath, "config", kHeaderType + 1);
    if (!config || config->size() <= kHeaderType) return std::nullopt;
    function.multi_function = (static_cast<unsigned char>((*config)[kHeaderType]) & 0x80) != 0;
  }
  return function;
}

std::string domain_part(const PciFunction& function) {
  return function.address.domain > 0 ? "P" + std::to_string(function.address.domain) : "";
}

std::string function_part(const PciFunction& function) {
  const bool shown = function.multi_function || function.address.function > 0;
  return shown ? "f" + std::to_string(function.address.function) : "";
}

std::string pci_path_part(const PciFunction& function) {
  return domain_part(function) + "p" + std::to_string(function.address.bus) + "s" +
         std::to_string(function.address.slot) + function_part(function);
}

bool is_pci_bridge(const SysfsTree& tree, const std::string& device) {
  const std::optional<std::uint64_t> pci_class = prefixed_hex(tree.attribute(device, "class"), 0xffffff);
  return pci_class && (*pci_class >> 8) == 0x0604;
}

// The hotplug slots of the machine: their addresses ("0000:05:00", domain,
// bus and device number) and names.
struct HotplugSlot {
  std::string name;
  PciAddress address;
};

std::vector<HotplugSlot> hotplug_slots(const SysfsTree& tree) {
  std::vector<HotplugSlot> slots;
  for (std::string& name : tree.entries(kHotplugSlots)) {
    const std::optional<std::string> address = tree.attribute(std::string(kHotplugSlots) + "/" + name, "address");
    // "dddd:bb" alone is a placeholder slot whose device number is unknown.
    std::optional<PciAddress> parsed = address ? pci_address(*address + ".0") : std::nullopt;
    if (parsed) slots.push_back({std::move(name), *parsed});
  }
  return slots;
}

// The slot of one PCI device: found (with its number, or none when the
// firmware's value is malformed), or not found.
struct SlotLookup {
  bool found = false;
  std::optional<std::uint64_t> number;
};

SlotLookup own_slot(const SysfsTree& tree, const std::string& device, const std::vector<HotplugSlot>& slots) {
  // The firmware's slot number (ACPI _SUN) of the device's firmware node.
  if (const std::optional<std::string> node = tree.link_path(device, "firmware_node")) {
    if (const std::optional<std::string> sun = tree.attribute(*node, "sun")) return {true, number(*sun, 10, kMaxU32)};
  }
  // A hotplug slot at the device's domain, bus and device number.
  const std::optional<PciAddress> address = pci_address(last_component(device));
  if (!address) return {};
  for (const HotplugSlot& slot : slots) {
    if (slot.address.domain != address->domain || slot.address.bus != address->bus ||
        slot.address.slot != address->slot)
      continue;
    // s390's slots are named after the function id, in hexadecimal.
    if (const std::optional<std::string> id = tree.attribute(device, "function_id"))
      return {true, prefixed_hex(id, kMaxU32)};
    return {true, number(slot.name, 10, kMaxU32)};
  }
  return {};
}

// The slot number of a PCI function: its own, or one of a parent. A slot
// of a parent bridge is shared by everything behind the bridge, so it
// names nothing.
std::optional<std::uint64_t> slot_number(const SysfsTree& tree, const std::string& function) {
  const std::vector<HotplugSlot> slots = hotplug_slots(tree);
  for (const std::string& device : parent_chain(function)) {
    if (tree.link_name(device, "subsystem") != "pci") break;
    const SlotLookup slot = own_slot(tree, device, slots);
    if (!slot.found) continue;
    if (device != function && is_pci_bridge(tree, device)) return std::nullopt;
    return slot.number;
  }
  return std::nullopt;
}

// An SR-IOV virtual function: its physical function and its number there.
// A function without "physfn" is none; one whose physical function does
// not list it is broken and gets no names.
struct VirtualFunction {
  bool is_virtual = false;
  std::optional<std::string> physical;
  std::uint64_t index = 0;
};

VirtualFunction virtual_function(const SysfsTree& tree, const std::string& function) {
  const std::optional<std::string> physical = tree.link_path(function, "physfn");
  if (!physical) return {};
  for (const std::string& name : tree.entries(*physical)) {
    if (!name.starts_with("virtfn")) continue;
    const auto index = number(std::string_view(name).substr(6), 10, kMaxU32);
    if (index && tree.link_path(*physical, name) == function) return {true, physical, *index};
  }
  return {true, std::nullopt, 0};
}

// Firmware's index of an on-board device: ACPI's (0 is a valid one), else
// SMBIOS's.
std::optional<std::string> onboard_part(const SysfsTree& tree, const std::string& function) {
  std::optional<std::uint64_t> index;
  if (const std::optional<std::string> acpi = tree.attribute(function, "acpi_index")) {
    index = number(*acpi, 10, kMaxOnboardIndex);
  } else if (const std::optional<std::string> smbios = tree.attribute(function, "index")) {
    index = number(*smbios, 10, kMaxOnboardIndex);
    if (index == 0u) index.reset();
  }
  if (!index) return std::nullopt;
  return "o" + std::to_string(*index);
}

// Firmware's label of an on-board device, as text.
std::optional<std::string> onboard_label(const SysfsTree& tree, const std::string& function) {
  const SysfsTree::File file = tree.read_file(function, "label");
  if (file.error != 0) return std::nullopt;
  std::string_view label = file.text;
  while (!label.empty() && std::isspace(static_cast<unsigned char>(label.back()))) label.remove_suffix(1);
  while (!label.empty() && std::isspace(static_cast<unsigned char>(label.front()))) label.remove_prefix(1);
  const bool control = std::any_of(label.begin(), label.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (label.empty() || control || !korvid::is_valid_utf8(label)) return std::nullopt;
  return std::string(label);
}

// ---------------------------------------------------------------------------
// Ports and the buses between the interface and its PCI function

// The interface's port on its device: "n" and the port name the driver
// gives, else "d" and a port number other than 0. A representor of an
// SR-IOV virtual function ("pf0vf3") is named after the function instead.
struct Port {
  std::string suffix;
  std::optional<std::uint64_t> represented;
};

std::optional<std::uint64_t> represented_function(std::string_view port_name) {
  if (port_name.starts_with('c')) {
    const std::size_t pf = port_name.find("pf");
    if (pf == std::string_view::npos || !is_digits(port_name.substr(1, pf - 1))) return std::nullopt;
    port_name.remove_prefix(pf);
  }
  const std::size_t vf = port_name.find("vf");
  if (!port_name.starts_with("pf") || vf == std::string_view::npos || !is_digits(port_name.substr(2, vf - 2)))
    return std::nullopt;
  const std::string_view index = port_name.substr(vf + 2);
  return is_digits(index) ? number(index, 10, kMaxU32) : std::nullopt;
}

std::optional<Port> port_of(const SysfsTree& tree, std::string_view devpath) {
  const std::optional<std::string> name = tree.attribute(devpath, "phys_port_name");
  if (name && !name->empty()) {
    if (const auto function = represented_function(*name)) return Port{"", function};
    if (!plain_name(*name)) return std::nullopt;
    return Port{"n" + *name, std::nullopt};
  }
  if (const std::optional<std::string> text = tree.attribute(devpath, "dev_port")) {
    const std::optional<std::uint64_t> port = number(*text, 10, kMaxU32);
    if (!port) return std::nullopt;
    return Port{*port > 0 ? "d" + std::to_string(*port) : "", std::nullopt};
  }
  return Port{};
}

// A USB interface "1-2.4:1.6" (bus, ports, configuration, interface): "u"
// and each port, then "c" and a configuration other than 1, "i" and an
// interface other than 0. The bus number is left out.
std::optional<std::string> usb_part(std::string_view name) {
  const std::size_t dash = name.find('-');
  const std::size_t colon = name.find(':');
  if (dash == std::string_view::npos || colon == std::string_view::npos || colon < dash ||
      !is_digits(name.substr(0, dash)))
    return std::nullopt;
  std::string part;
  std::string_view ports = name.substr(dash + 1, colon - dash - 1);
  for (;;) {
    const std::size_t dot = std::min(ports.find('.'), ports.size());
    const auto port = is_digits(ports.substr(0, dot)) ? number(ports.substr(0, dot), 10, 255) : std::nullopt;
    if (!port) return std::nullopt;
    part += "u" + std::to_string(*port);
    if (dot == ports.size()) break;
    ports.remove_prefix(dot + 1);
  }
  const std::string_view rest = name.substr(colon + 1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || !is_digits(rest.substr(0, dot)) || !is_digits(rest.substr(dot + 1)))
    return std::nullopt;
  const auto config = number(rest.substr(0, dot), 10, 255);
  const auto interface = number(rest.substr(dot + 1), 10, 255);
  if (!config || !interface) return std::nullopt;
  if (*config != 1) part += "c" + std::to_string(*config);
  if (*interface != 0) part += "i" + std::to_string(*interface);
  return part;
}

// A BCMA core "bcma0:3": "b" and a core number other than 0.
std::optional<std::string> bcma_part(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (!name.starts_with("bcma") || colon == std::string_view::npos || !is_digits(name.substr(4, colon - 4)))
    return std::nullopt;
  const std::string_view core_text = name.substr(colon + 1);
  const auto core = is_digits(core_text) ? number(core_text, 10, kMaxU32) : std::nullopt;
  if (!core) return std::nullopt;
  return *core > 0 ? "b" + std::to_string(*core) : "";
}

// An ACPI platform device "HISI00C2:03" (vendor, model, instance): "a",
// the vendor in lower case, the model in hexadecimal, "i" and the instance.
std::optional<std::string> acpi_platform_part(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || (colon != 7 && colon != 8)) return std::nullopt;
  const std::string_view vendor = name.substr(0, colon - 4);
  const bool letters =
      std::all_of(vendor.begin(), vendor.end(), [](unsigned char c) { return std::isupper(c) || std::isdigit(c); });
  const auto model = number(name.substr(colon - 4, 4), 16, 0xffff);
  const std::string_view instance_text = name.substr(colon + 1);
  const auto instance = is_digits(instance_text) ? number(instance_text, 10, kMaxU32) : std::nullopt;
  if (!letters || !std::isupper(static_cast<unsigned char>(vendor.front())) || !model || !instance) return std::nullopt;
  std::string part = "a";
  for (const char c : vendor) part += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, *model, 16).ptr;
  return part + std::string(hex, end) + "i" + std::to_string(*instance);
}

// A channel-attached (s390) device "0.0.f5f0": "c" and its bus id without
// leading zeros and dots.
std::optional<std::string> ccw_part(std::string_view name) {
  const bool bus_id = !name.empty() && std::all_of(name.begin(), name.end(),
                                                   [](unsigned char c) { return std::isxdigit(c) || c == '.'; });
  if (!bus_id) return std::nullopt;
  const std::size_t start = name.find_first_not_of("0.");
  if (start == std::string_view::npos) return std::nullopt;
  return "c" + std::string(name.substr(start));
}

// "d" and N of the devicetree alias "ethernetN" that names the platform
// device's devicetree node.
std::optional<std::string> devicetree_part(const SysfsTree& tree, const std::string& device) {
  const std::optional<std::string> node = tree.link_path(device, "of_node");
  if (!node || !node->starts_with(std::string(kDevicetree) + "/")) return std::nullopt;
  const std::string_view node_path = std::string_view(*node).substr(kDevicetree.size());
  const std::string aliases = std::string(kDevicetree) + "/aliases";
  std::optional<std::uint64_t> found;
  for (const std::string& alias : tree.entries(aliases)) {
    const std::string_view digits = std::string_view(alias).substr(std::min<std::size_t>(8, alias.size()));
    if (!alias.starts_with("ethernet") || !is_digits(digits)) continue;
    const std::optional<std::uint64_t> index = number(digits, 10, kMaxU32);
    const SysfsTree::File value = tree.read_file(aliases, alias);
    if (!index || value.error != 0) continue;
    // A devicetree string ends in a NUL.
    std::string_view path = value.text;
    while (!path.empty() && path.back() == '\0') path.remove_suffix(1);
    // Two aliases of one node: the lowest names it, whatever the listing order.
    if (path == node_path && (!found || *index < *found)) found = index;
  }
  if (!found) return std::nullopt;
  return "d" + std::to_string(*found);
}

// Where the interface sits: the PCI function its names start from, with
// what lies between (USB ports, a BCMA core), or a name from another bus.
struct Location {
  std::string pci;
  std::string tail;
  std::optional<std::string> path;
  std::optional<std::string> slot;
  std::optional<std::string> onboard;
};

Location locate(const SysfsTree& tree, std::string_view devpath) {
  const std::vector<std::string> chain = parent_chain(devpath);
  std::optional<std::string> usb, bcma;
  // Between the interface and its bus the kernel puts directories without a
  // subsystem ("net"), and a virtio device stands for its PCI function.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const std::string& device = chain[i];
    const std::string_view name = last_component(device);
    const std::optional<std::string> subsystem = tree.link_name(device, "subsystem");
    if (!subsystem || *subsystem == "virtio") continue;
    if (*subsystem == "usb") {
      // The interface counts; the USB devices and hubs above it do not.
      if (!usb && !bcma) {
        usb = usb_part(name);
        if (!usb) return {};
      }
      continue;
    }
    if (*subsystem == "bcma" && !usb && !bcma) {
      bcma = bcma_part(name);
      if (!bcma) return {};
      continue;
    }
    if (*subsystem == "pci") return Location{device, usb ? *usb : bcma.value_or("")};
    // USB on a controller that is no PCI function: the ports alone.
    if (usb) return Location{{}, {}, usb, {}, {}};
    if (bcma) return {};
    if (*subsystem == "platform") {
      if (auto part = acpi_platform_part(name)) return Location{{}, {}, std::move(part), {}, {}};
      return Location{{}, {}, {}, {}, devicetree_part(tree, device)};
    }
    if (*subsystem == "ccw" || *subsystem == "ccwgroup") return Location{{}, {}, ccw_part(name), {}, {}};
    if (*subsystem == "netdevsim") {
      const std::optional<std::string> port = tree.attribute(devpath, "phys_port_name");
      const std::string_view id = name.starts_with("netdevsim") ? name.substr(9) : std::string_view();
      if (!is_digits(id) || !port || !plain_name(*port)) return {};
      return Location{{}, {}, "i" + std::string(id) + "n" + *port, {}, {}};
    }
    if (*subsystem == "xen") {
      // A Xen guest's netfront device "vif-N".
      const std::string_view id = name.starts_with("vif-") ? name.substr(4) : std::string_view();
      const auto vif = is_digits(id) ? number(id, 10, kMaxU32) : std::nullopt;
      if (!vif) return {};
      return Location{{}, {}, {}, "X" + std::to_string(*vif), {}};
    }
    // Any other bus: no name from the place.
    return {};
  }
  if (usb) return Location{{}, {}, usb, {}, {}};
  return {};
}

bool fits(const std::string& name) { return name.size() <= kMaxNameLength && plain_name(name); }

}  // namespace

rule::BuiltinOutcome net_id(const SysfsTree& tree, std::string_view devpath) {
  rule::BuiltinOutcome outcome;
  if (tree.link_name(devpath, "subsystem") != "net") return outcome;
  outcome.unset = {"ID_NET_NAME_MAC", "ID_NET_NAME_ONBOARD", "ID_NET_LABEL_ONBOARD", "ID_NET_NAME_SLOT",
                   "ID_NET_NAME_PATH"};
  if (stacked(tree, devpath)) return outcome;
  const std::optional<std::string> prefix = prefix_of(tree, devpath);
  if (!prefix) return outcome;
  const auto set = [&](const char* key, const std::optional<std::string>& part) {
    if (part && fits(*prefix + *part)) outcome.set.emplace_back(key, *prefix + *part);
  };

  set("ID_NET_NAME_MAC", mac_part(tree, devpath));

  Location location = locate(tree, devpath);
  set("ID_NET_NAME_ONBOARD", location.onboard);
  set("ID_NET_NAME_SLOT", location.slot);
  set("ID_NET_NAME_PATH", location.path);
  if (location.pci.empty()) return outcome;

  const std::optional<Port> port = port_of(tree, devpath);
  // The names start from the physical function of a virtual one.
  std::string named = location.pci;
  std::string tail = location.tail;
  const VirtualFunction virtual_fn = virtual_function(tree, location.pci);
  if (virtual_fn.is_virtual) {
    if (!virtual_fn.physical) return outcome;
    named = *virtual_fn.physical;
    tail += "v" + std::to_string(virtual_fn.index);
  }
  if (port && port->represented) tail += "r" + std::to_string(*port->represented);

  // Firmware's index and label belong to the PCI function itself, not to
  // a USB or BCMA device behind it, nor to a representor sharing it.
  if (location.tail.empty() && !virtual_fn.is_virtual && !(port && port->represented)) {
    const std::optional<std::string> index = onboard_part(tree, location.pci);
    if (port && index) set("ID_NET_NAME_ONBOARD", *index + port->suffix);
    if (const std::optional<std::string> label = onboard_label(tree, location.pci))
      outcome.set.emplace_back("ID_NET_LABEL_ONBOARD", *label);
  }

  const std::optional<PciFunction> function = pci_function(tree, named);
  if (!function || !port) return outcome;
  if (const std::optional<std::uint64_t> slot = slot_number(tree, named))
    set("ID_NET_NAME_SLOT",
        domain_part(*function) + "s" + std::to_string(*slot) + function_part(*function) + port->suffix + tail);
  set("ID_NET_NAME_PATH", pci_path_part(*function) + port->suffix + tail);
  return outcome;
}

}  // namespace builtin
