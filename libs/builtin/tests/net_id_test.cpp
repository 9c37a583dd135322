// net-id over fake sysfs trees built as the kernel lays them out: device
// directories with relative "subsystem" links, /sys/class/net/X linking to
// the interface, "device", "firmware_node", "physfn"/"virtfnN" and
// "of_node" links, /sys/bus/pci/slots/N/address, and a PCI function's
// config space with its header type byte.

#include "builtin/net_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace builtin {
namespace {

namespace fs = std::filesystem;
using Props = std::map<std::string, std::string>;
// Attribute overrides of an interface; none: the file is missing.
using Attributes = std::map<std::string, std::optional<std::string>>;

// The names net-id unsets on every interface it handles, in this order. check() compares the unset
// list with it exactly, order included.
const std::vector<std::string> kAllNames = {"ID_NET_NAME_MAC", "ID_NET_NAME_ONBOARD", "ID_NET_LABEL_ONBOARD",
                                            "ID_NET_NAME_SLOT", "ID_NET_NAME_PATH"};

// Builds a sysfs-like tree in a temporary directory. Devpaths are absolute strings such as
// "/devices/...", placed below the root by path().
class NetTree {
 public:
  fs::path path(const std::string& devpath) const { return dir_.path() / devpath.substr(1); }
  SysfsTree tree() const { return SysfsTree(dir_.path().string()); }

  // A link in `devpath`'s directory to `target` (a path below the root), as
  // relative text, the way sysfs writes its links.
  void link(const std::string& devpath, const std::string& name, const std::string& target) {
    // The target directory is made first, so the link never dangles.
    fs::create_directories(path(target));
    // Removing any old entry lets a test relink a name, since create_symlink throws when the name
    // already exists.
    fs::remove(path(devpath) / name);
    // The link text is relative to devpath's own directory: from
    // "/devices/pci0000:00/0000:00:03.0" to "/bus/pci" it is "../../../bus/pci".
    fs::create_symlink(fs::path(target).lexically_relative(devpath), path(devpath) / name);
  }
  void attr(const std::string& devpath, const std::string& name, const std::string& text) {
    // The text is written as given, with no newline added; callers add one where sysfs would print
    // one.
    std::ofstream(path(devpath) / name) << text;
  }
  // A device directory with its subsystem link ("/bus/pci", "/class/net").
  void device(const std::string& devpath, const std::string& subsystem) {
    fs::create_directories(path(devpath));
    // An empty subsystem leaves the directory with no subsystem link.
    if (!subsystem.empty()) link(devpath, "subsystem", subsystem);
  }
  // A PCI function: its class and its config space up to the header type.
  void pci(const std::string& devpath, bool multi_function = false, const std::string& pci_class = "0x020000") {
    device(devpath, "/bus/pci");
    attr(devpath, "class", pci_class + "\n");
    // Config is 64 zero bytes, so every field but the header type reads 0. Byte 0x0e is the header
    // type, and its bit 0x80 marks a multi-function device.
    std::string config(64, '\0');
    config[0x0e] = static_cast<char>(multi_function ? 0x80 : 0x00);
    attr(devpath, "config", config);
  }
  // A network interface below `parent` with the attributes of a physical
  // Ethernet port, changed by `overrides`. Returns its DEVPATH.
  std::string interface(const std::string& parent, const std::string& name, const Attributes& overrides = {}) {
    // The interface sits in a net/ directory below its parent, as the kernel places it.
    const std::string devpath = parent + "/net/" + name;
    device(devpath, "/class/net");
    fs::create_directories(path("/class/net"));
    // /class/net/NAME links back to the interface: for "/devices/virtual/net/lo" the text is
    // "../../devices/virtual/net/lo".
    fs::create_symlink(fs::path(devpath.substr(1)).lexically_relative("class/net"), path("/class/net") / name);
    // Only interfaces outside /devices/virtual get a device link to their parent.
    if (!parent.starts_with("/devices/virtual")) link(devpath, "device", parent);
    // The defaults of a wired port: type 1, a permanent 6-byte address (addr_assign_type 0), and
    // ifindex equal to iflink, so the interface is not stacked on another one.
    Attributes attributes = {{"type", "1"},     {"addr_assign_type", "0"},
                             {"addr_len", "6"}, {"address", "00:11:22:33:44:55"},
                             {"dev_port", "0"}, {"ifindex", "2"},
                             {"iflink", "2"},   {"uevent", "INTERFACE=" + name + "\nIFINDEX=2\n"}};
    // An override replaces a default; an override of nullopt keeps that file from being written at
    // all.
    for (const auto& [key, value] : overrides) attributes[key] = value;
    for (const auto& [key, value] : attributes)
      if (value) attr(devpath, key, *value + (key == "uevent" ? "" : "\n"));
    return devpath;
  }
  // A hotplug slot named `name` at "dddd:bb:ss".
  void hotplug_slot(const std::string& name, const std::string& address) {
    fs::create_directories(path("/bus/pci/slots/" + name));
    // The address holds domain, bus and device but no function, so one slot covers every function
    // of a card.
    attr("/bus/pci/slots/" + name, "address", address + "\n");
  }
  // The firmware node of a PCI function, with its slot number (ACPI _SUN).
  void firmware_slot(const std::string& devpath, const std::string& node, const std::string& sun) {
    // link() makes the node directory, so sun can then be written into it.
    link(devpath, "firmware_node", node);
    attr(node, "sun", sun + "\n");
  }

 private:
  korvid::testing::TempDir dir_;
};

Props props(const rule::BuiltinOutcome& outcome) { return Props(outcome.set.begin(), outcome.set.end()); }

// A PCI bridge that is the parent of the multi-function cards on bus 02.
const std::string kBridge = "/devices/pci0000:00/0000:00:1c.0";

// One scenario: build lays out a fresh tree and returns the devpath, and expected is the full set
// of properties it should give.
struct Case {
  std::string name;
  // Builds the tree; returns the DEVPATH net-id is asked about.
  std::function<std::string(NetTree&)> build;
  Props expected;
};

// Each case gets its own NetTree, so nothing carries over from one case to the next.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetTree sysfs;
    const std::string devpath = c.build(sysfs);
    const rule::BuiltinOutcome outcome = net_id(sysfs.tree(), devpath);
    EXPECT_EQ(props(outcome), c.expected);
    // Every pass over an interface replaces the candidates in full.
    EXPECT_EQ(outcome.unset, kAllNames);
    // net-id adds no notes for any of these inputs.
    EXPECT_TRUE(outcome.notes.empty());
  }
}

// Names come from the address (MAC), an ACPI or SMBIOS index (onboard), a firmware _SUN or a
// hotplug slot (slot), and the PCI address (path). Each expected map lists only the names a case
// yields.
TEST(NetId, PciFunctionsByPlaceSlotAndFirmwareIndex) {
  const std::vector<Case> cases = {
      {"virtio below a PCI function",
       [](NetTree& t) {
         // 0000:00:03.0 is bus 0, slot 3, function 0. Function 0 of a single-function device adds
         // no f suffix, which gives enp0s3 through the virtio device in between.
         t.pci("/devices/pci0000:00/0000:00:03.0");
         t.device("/devices/pci0000:00/0000:00:03.0/virtio2", "/bus/virtio");
         // The address is written in upper case, but the MAC name spells it in lower case.
         return t.interface("/devices/pci0000:00/0000:00:03.0/virtio2", "eth0", {{"address", "02:FC:00:00:00:01"}});
       },
       {{"ID_NET_NAME_MAC", "enx02fc00000001"}, {"ID_NET_NAME_PATH", "enp0s3"}}},
      {"the firmware's slot number of a virtio function (ACPI _SUN)",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:03.0");
         // A firmware node with sun 3 gives ens3 with no hotplug slot present.
         t.firmware_slot("/devices/pci0000:00/0000:00:03.0", "/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:03",
                         "3");
         t.device("/devices/pci0000:00/0000:00:03.0/virtio2", "/bus/virtio");
         return t.interface("/devices/pci0000:00/0000:00:03.0/virtio2", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "ens3"}, {"ID_NET_NAME_PATH", "enp0s3"}}},
      {"function 0 of a multi-function card",
       [](NetTree& t) {
         t.pci(kBridge, false, "0x060400");
         // Both functions set the multi-function bit, so function 0 keeps its f0 suffix.
         t.pci(kBridge + "/0000:02:00.0", true);
         t.pci(kBridge + "/0000:02:00.1", true);
         return t.interface(kBridge + "/0000:02:00.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp2s0f0"}}},
      {"function 1 of a multi-function card",
       [](NetTree& t) {
         // Function 1 needs no sibling in the tree: a nonzero function is printed whatever the
         // header type says, as enp0s31f6 below shows too.
         t.pci(kBridge + "/0000:02:00.1", true);
         return t.interface(kBridge + "/0000:02:00.1", "eth1");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp2s0f1"}}},
      {"a PCI domain other than 0",
       [](NetTree& t) {
         // Domain 1 shows as a P1 prefix in both names. The hotplug slot matches because its
         // address includes domain 0001.
         t.pci("/devices/pci0001:00/0001:00:02.0/0001:03:00.0");
         t.hotplug_slot("5", "0001:03:00");
         return t.interface("/devices/pci0001:00/0001:00:02.0/0001:03:00.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "enP1s5"}, {"ID_NET_NAME_PATH", "enP1p3s0"}}},
      {"a card in a hotplug slot",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1c.3", false, "0x060400");
         t.pci("/devices/pci0000:00/0000:00:1c.3/0000:05:00.0");
         // Slot 2 sits at bus 04, not the card's bus 05, so only slot 1 names the card.
         t.hotplug_slot("2", "0000:04:00");
         t.hotplug_slot("1", "0000:05:00");
         return t.interface("/devices/pci0000:00/0000:00:1c.3/0000:05:00.0", "ens1",
                            {{"address", "00:00:00:00:04:66"}});
       },
       {{"ID_NET_NAME_MAC", "enx000000000466"}, {"ID_NET_NAME_SLOT", "ens1"}, {"ID_NET_NAME_PATH", "enp5s0"}}},
      {"both functions of a card in a slot",
       [](NetTree& t) {
         // The slot's address carries no function, so function 1 of the card in slot 1 gets
         // ens1f1.
         t.pci("/devices/pci0000:00/0000:00:1c.3/0000:05:00.1", true);
         t.hotplug_slot("1", "0000:05:00");
         return t.interface("/devices/pci0000:00/0000:00:1c.3/0000:05:00.1", "eth1");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "ens1f1"}, {"ID_NET_NAME_PATH", "enp5s0f1"}}},
      {"a slot of the bridge on the card names none of the ports behind it",
       [](NetTree& t) {
         const std::string card = "/devices/pci0000:00/0000:00:1c.3/0000:05:00.0";
         t.pci("/devices/pci0000:00/0000:00:1c.3", false, "0x060400");
         // The card is itself a bridge with both a hotplug slot and a firmware slot. The port at
         // 07:00.0, behind its inner bridge, inherits neither, leaving only the MAC and path
         // names.
         t.pci(card, false, "0x060400");
         t.pci(card + "/0000:06:01.0", false, "0x060400");
         t.pci(card + "/0000:06:01.0/0000:07:00.0");
         t.hotplug_slot("1", "0000:05:00");
         t.firmware_slot(card, "/devices/LNXSYSTM:00/LNXSYBUS:00/PNP0A08:00/device:1c/device:00", "1");
         return t.interface(card + "/0000:06:01.0/0000:07:00.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp7s0"}}},
      {"the firmware's slot number comes before the hotplug slot's name",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1c.3/0000:05:00.0");
         t.hotplug_slot("1", "0000:05:00");
         // _SUN 7 wins over the hotplug slot named 1, giving ens7 rather than ens1.
         t.firmware_slot("/devices/pci0000:00/0000:00:1c.3/0000:05:00.0", "/devices/LNXSYSTM:00/device:05", "7");
         return t.interface("/devices/pci0000:00/0000:00:1c.3/0000:05:00.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "ens7"}, {"ID_NET_NAME_PATH", "enp5s0"}}},
      {"s390: the slot is the function id",
       [](NetTree& t) {
         t.pci("/devices/pci0002:00/0002:00:00.0");
         // function_id is hex, so 0x300 is 768. The hotplug slot named by it in eight hex digits
         // gives s768, under the P2 prefix of domain 2.
         t.attr("/devices/pci0002:00/0002:00:00.0", "function_id", "0x00000300\n");
         t.hotplug_slot("00000300", "0002:00:00");
         return t.interface("/devices/pci0002:00/0002:00:00.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "enP2s768"}, {"ID_NET_NAME_PATH", "enP2p0s0"}}},
      {"on-board: ACPI index and label",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1f.6");
         // ACPI index 1 wins over SMBIOS index 5. The label loses its leading spaces and its
         // trailing newline.
         t.attr("/devices/pci0000:00/0000:00:1f.6", "acpi_index", "1\n");
         t.attr("/devices/pci0000:00/0000:00:1f.6", "index", "5\n");
         t.attr("/devices/pci0000:00/0000:00:1f.6", "label", "  Ethernet Port 1\n");
         // 0x1f is 31 and function 6 is nonzero, giving enp0s31f6 though the function is not
         // marked multi-function.
         return t.interface("/devices/pci0000:00/0000:00:1f.6", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"},
        {"ID_NET_NAME_ONBOARD", "eno1"},
        {"ID_NET_LABEL_ONBOARD", "Ethernet Port 1"},
        {"ID_NET_NAME_PATH", "enp0s31f6"}}},
      {"on-board: ACPI index 0 counts",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         // ACPI index 0 is a real index and gives eno0, unlike SMBIOS index 0 below. Slot 0x19 is
         // 25, hence enp0s25.
         t.attr("/devices/pci0000:00/0000:00:19.0", "acpi_index", "0\n");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_ONBOARD", "eno0"}, {"ID_NET_NAME_PATH", "enp0s25"}}},
      {"on-board: SMBIOS index",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         t.attr("/devices/pci0000:00/0000:00:19.0", "index", "2\n");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_ONBOARD", "eno2"}, {"ID_NET_NAME_PATH", "enp0s25"}}},
      {"on-board: SMBIOS index 0 is no index",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         t.attr("/devices/pci0000:00/0000:00:19.0", "index", "0\n");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp0s25"}}},
      {"on-board: an index above 65535 is bogus",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         // An ACPI index out of range gives no onboard name and does not fall back to SMBIOS index
         // 4.
         t.attr("/devices/pci0000:00/0000:00:19.0", "acpi_index", "65536\n");
         t.attr("/devices/pci0000:00/0000:00:19.0", "index", "4\n");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp0s25"}}},
      {"on-board, highest index",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         // 65535 is the largest index still accepted.
         t.attr("/devices/pci0000:00/0000:00:19.0", "acpi_index", "65535\n");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_ONBOARD", "eno65535"}, {"ID_NET_NAME_PATH", "enp0s25"}}},
      {"a port number",
       [](NetTree& t) {
         t.pci(kBridge + "/0000:02:00.0", true);
         t.attr(kBridge + "/0000:02:00.0", "acpi_index", "3\n");
         t.hotplug_slot("4", "0000:02:00");
         // dev_port 1 adds d1 to each place name. The onboard name carries no function, while the
         // slot and path names keep the f0 of the multi-function card.
         return t.interface(kBridge + "/0000:02:00.0", "eth1", {{"dev_port", "1"}});
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"},
        {"ID_NET_NAME_ONBOARD", "eno3d1"},
        {"ID_NET_NAME_SLOT", "ens4f0d1"},
        {"ID_NET_NAME_PATH", "enp2s0f0d1"}}},
      {"a port name comes before the port number",
       [](NetTree& t) {
         t.pci(kBridge + "/0000:02:00.0", true);
         t.attr(kBridge + "/0000:02:00.0", "acpi_index", "1\n");
         // phys_port_name p1 becomes an np1 suffix, and the dev_port suffix is then left out.
         return t.interface(kBridge + "/0000:02:00.0", "eth1", {{"dev_port", "1"}, {"phys_port_name", "p1"}});
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"},
        {"ID_NET_NAME_ONBOARD", "eno1np1"},
        {"ID_NET_NAME_PATH", "enp2s0f0np1"}}},
      {"ARI: the device number counts as function",
       [](NetTree& t) {
         t.pci("/devices/pci0000:80/0000:80:03.0/0000:81:02.3");
         // With ari_enabled, the function is the device times eight plus the function: device 2,
         // function 3 gives f19. Bus 0x81 is 129.
         t.attr("/devices/pci0000:80/0000:80:03.0/0000:81:02.3", "ari_enabled", "1\n");
         return t.interface("/devices/pci0000:80/0000:80:03.0/0000:81:02.3", "eth5");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp129s0f19"}}},
      {"SR-IOV virtual function: the physical function's names and its number",
       [](NetTree& t) {
         const std::string pf = "/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0";
         const std::string vf = "/devices/pci0000:3a/0000:3a:00.0/0000:3b:02.1";
         t.pci(pf, true);
         t.pci(vf);
         t.hotplug_slot("3", "0000:3b:00");
         // The virtual function finds its physical function through physfn, and its own number
         // from which virtfnN link of that function points back to it: virtfn1, hence v1.
         t.link(vf, "physfn", pf);
         t.link(pf, "virtfn0", "/devices/pci0000:3a/0000:3a:00.0/0000:3b:02.0");
         t.link(pf, "virtfn1", vf);
         // The random address gives no MAC name. The slot and path names are those of 3b:00.0 (bus
         // 0x3b is 59), followed by f0v1.
         return t.interface(vf, "eth4", {{"addr_assign_type", "1"}});
       },
       {{"ID_NET_NAME_SLOT", "ens3f0v1"}, {"ID_NET_NAME_PATH", "enp59s0f0v1"}}},
      {"SR-IOV representor: the physical function's names and the function it stands for",
       [](NetTree& t) {
         t.pci("/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0", true);
         t.attr("/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0", "acpi_index", "1\n");
         // With port name pf0vf2, only the path name remains, ending in r2 for virtual function 2.
         // The ACPI index gives no onboard name here.
         return t.interface("/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0", "eth6",
                            {{"phys_port_name", "pf0vf2"}, {"addr_assign_type", "1"}});
       },
       {{"ID_NET_NAME_PATH", "enp59s0f0r2"}}},
      {"InfiniBand",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:03.0/0000:15:00.0", true);
         // Type 32 gives the ib prefix, and the 20-byte address gets no MAC name. Bus 0x15 is 21.
         return t.interface("/devices/pci0000:00/0000:00:03.0/0000:15:00.0", "ib0",
                            {{"type", "32"},
                             {"addr_len", "20"},
                             {"address", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0b:7c:31"}});
       },
       {{"ID_NET_NAME_PATH", "ibp21s0f0"}}},
  };
  check(cases);
}

TEST(NetId, UsbWirelessWwanAndOtherBuses) {
  const std::string usb_host = "/devices/pci0000:00/0000:00:1d.0";
  const std::vector<Case> cases = {
      {"USB modem: ports and interface",
       [&](NetTree& t) {
         t.pci(usb_host, false, "0x0c0320");
         // The host's acpi_index 9 does not become an onboard name for the USB interface.
         t.attr(usb_host, "acpi_index", "9\n");
         t.device(usb_host + "/usb2", "/bus/usb");
         t.device(usb_host + "/usb2/2-1", "/bus/usb");
         t.device(usb_host + "/usb2/2-1/2-1.4", "/bus/usb");
         t.device(usb_host + "/usb2/2-1/2-1.4/2-1.4:1.6", "/bus/usb");
         // DEVTYPE=wwan in uevent gives the ww prefix. The path adds the ports of 2-1.4 as u1u4
         // and interface 6 of configuration 1 as i6; 0x1d is 29.
         return t.interface(usb_host + "/usb2/2-1/2-1.4/2-1.4:1.6", "wwan0",
                            {{"address", "02:80:37:ec:02:00"}, {"uevent", "DEVTYPE=wwan\nINTERFACE=wwan0\n"}});
       },
       {{"ID_NET_NAME_MAC", "wwx028037ec0200"}, {"ID_NET_NAME_PATH", "wwp0s29u1u4i6"}}},
      {"USB Ethernet: configuration 1 and interface 0 left out",
       [&](NetTree& t) {
         t.pci(usb_host);
         // A hotplug slot at 0000:00:1d names the host, so the USB suffix is added to the slot
         // name as well: ens2u1u2.
         t.hotplug_slot("2", "0000:00:1d");
         t.device(usb_host + "/usb2/2-1/2-1.2/2-1.2:1.0", "/bus/usb");
         return t.interface(usb_host + "/usb2/2-1/2-1.2/2-1.2:1.0", "usb0", {{"address", "d6:26:b3:45:0f:b5"}});
       },
       {{"ID_NET_NAME_MAC", "enxd626b3450fb5"}, {"ID_NET_NAME_SLOT", "ens2u1u2"}, {"ID_NET_NAME_PATH", "enp0s29u1u2"}}},
      {"USB: another configuration",
       [&](NetTree& t) {
         t.pci(usb_host);
         // Configuration 2 is written as c2; interface 0 is still left out. The parents are
         // created after the leaf, which makes no difference.
         t.device(usb_host + "/usb2/2-3/2-3:2.0", "/bus/usb");
         t.device(usb_host + "/usb2/2-3", "/bus/usb");
         return t.interface(usb_host + "/usb2/2-3/2-3:2.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enp0s29u3c2"}}},
      {"USB on a controller that is no PCI function",
       [](NetTree& t) {
         const std::string host = "/devices/platform/soc/fe9c0000.usb/xhci-hcd.0.auto";
         t.device(host, "/bus/platform");
         t.device(host + "/usb1/1-1/1-1:1.0", "/bus/usb");
         // A USB host that is no PCI function gives a name made only of the port part: enu1.
         return t.interface(host + "/usb1/1-1/1-1:1.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enu1"}}},
      {"USB: a chain of hubs longer than a name",
       [&](NetTree& t) {
         t.pci(usb_host);
         t.device(usb_host + "/usb2/2-1.2.3.4.5/2-1.2.3.4.5:1.0", "/bus/usb");
         // The path name would be enp0s29u1u2u3u4u5, 17 characters, and it is dropped while the
         // MAC name stays; 15-character names in other cases pass.
         return t.interface(usb_host + "/usb2/2-1.2.3.4.5/2-1.2.3.4.5:1.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"PCI wireless card",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0");
         // DEVTYPE=wlan in uevent gives the wl prefix to both names.
         return t.interface("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0", "wlan0",
                            {{"address", "00:24:d7:e3:11:30"}, {"uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"}});
       },
       {{"ID_NET_NAME_MAC", "wlx0024d7e31130"}, {"ID_NET_NAME_PATH", "wlp3s0"}}},
      {"wireless by its phy80211 link",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0");
         const std::string devpath = t.interface("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0", "wlan0");
         // Without any DEVTYPE, a phy80211 link on the interface also marks it as wireless.
         t.link(devpath, "phy80211", "/devices/pci0000:00/0000:00:1c.1/0000:03:00.0/ieee80211/phy0");
         return devpath;
       },
       {{"ID_NET_NAME_MAC", "wlx001122334455"}, {"ID_NET_NAME_PATH", "wlp3s0"}}},
      {"wireless core on a Broadcom bus",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0");
         t.device("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0/bcma0:1", "/bus/bcma");
         // The bcma core number after the colon adds b1 to the PCI path name.
         return t.interface("/devices/pci0000:00/0000:00:1c.1/0000:03:00.0/bcma0:1", "wlan0",
                            {{"uevent", "DEVTYPE=wlan\n"}});
       },
       {{"ID_NET_NAME_MAC", "wlx001122334455"}, {"ID_NET_NAME_PATH", "wlp3s0b1"}}},
      {"devicetree alias of a platform device",
       [](NetTree& t) {
         const std::string mac = "/devices/platform/scb/fd580000.ethernet";
         t.device(mac, "/bus/platform");
         // of_node ties the platform device to a node under devicetree/base. The alias whose text
         // equals that node's path below base names it.
         t.link(mac, "of_node", "/firmware/devicetree/base/scb/ethernet@7d580000");
         fs::create_directories(t.path("/firmware/devicetree/base/aliases"));
         // Alias values end in a NUL byte, the way devicetree strings are stored. The length
         // argument keeps that byte, where a constructor from char* would stop before it.
         t.attr("/firmware/devicetree/base/aliases", "serial0", std::string("/soc/serial@7e215040\0", 21));
         t.attr("/firmware/devicetree/base/aliases", "ethernet1", std::string("/scb/ethernet@7d590000\0", 23));
         // ethernet0 matches the of_node and gives end0, while ethernet1 points at another node.
         // This platform device gets no path name.
         t.attr("/firmware/devicetree/base/aliases", "ethernet0", std::string("/scb/ethernet@7d580000\0", 23));
         return t.interface(mac, "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_ONBOARD", "end0"}}},
      {"ACPI platform device",
       [](NetTree& t) {
         t.device("/devices/platform/HISI00C2:03", "/bus/platform");
         // For this ACPI platform device, the path name enahisic2i3 is built from the device's
         // name HISI00C2:03.
         return t.interface("/devices/platform/HISI00C2:03", "eth3");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_PATH", "enahisic2i3"}}},
      {"s390 channel group device",
       [](NetTree& t) {
         t.device("/devices/qeth/0.0.f5f0", "/bus/ccwgroup");
         // The channel group device 0.0.f5f0 gives encf5f0 as its path name.
         return t.interface("/devices/qeth/0.0.f5f0", "eth0", {{"address", "02:6d:3c:00:00:0a"}});
       },
       {{"ID_NET_NAME_MAC", "enx026d3c00000a"}, {"ID_NET_NAME_PATH", "encf5f0"}}},
      {"simulated device",
       [](NetTree& t) {
         t.device("/devices/netdevsim1", "/bus/netdevsim");
         // netdevsim1 with port name p0 gives eni1np0. The random address gives no MAC name.
         return t.interface("/devices/netdevsim1", "eth0", {{"phys_port_name", "p0"}, {"addr_assign_type", "1"}});
       },
       {{"ID_NET_NAME_PATH", "eni1np0"}}},
      {"Xen guest interface",
       [](NetTree& t) {
         t.device("/devices/vif-0", "/bus/xen");
         // A Xen vif-0 device gets a slot name, enX0, and no path name.
         return t.interface("/devices/vif-0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}, {"ID_NET_NAME_SLOT", "enX0"}}},
      {"a bus the scheme does not name (SDIO)",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:1e.6");
         t.device("/devices/pci0000:00/0000:00:1e.6/mmc_host/mmc1/mmc1:0001", "/bus/mmc");
         t.device("/devices/pci0000:00/0000:00:1e.6/mmc_host/mmc1/mmc1:0001/mmc1:0001:1", "/bus/sdio");
         // The SDIO function gets no path name, even though the PCI function above it has one.
         return t.interface("/devices/pci0000:00/0000:00:1e.6/mmc_host/mmc1/mmc1:0001/mmc1:0001:1", "wlan0",
                            {{"uevent", "DEVTYPE=wlan\n"}});
       },
       {{"ID_NET_NAME_MAC", "wlx001122334455"}}},
  };
  check(cases);
}

// Only a permanent 6-byte address names an interface.
TEST(NetId, MacNameOnlyForPermanentAddresses) {
  struct Row {
    Attributes attributes;
    std::optional<std::string> mac;
  };
  // Only addr_assign_type 0 with a 6-byte address gives a MAC name; a missing addr_assign_type
  // counts as not permanent. Upper-case hex comes out in lower case.
  const std::vector<Row> rows = {
      {{{"addr_assign_type", "0"}}, "enx001122334455"},
      {{{"addr_assign_type", "1"}}, std::nullopt},  // random
      {{{"addr_assign_type", "2"}}, std::nullopt},  // stolen
      {{{"addr_assign_type", "3"}}, std::nullopt},  // set
      {{{"addr_assign_type", std::nullopt}}, std::nullopt},
      {{{"addr_len", "8"}, {"address", "00:11:22:33:44:55:66:77"}}, std::nullopt},
      {{{"address", "AA:BB:CC:DD:EE:FF"}}, "enxaabbccddeeff"},
  };
  for (const Row& row : rows) {
    NetTree sysfs;
    sysfs.pci("/devices/pci0000:00/0000:00:03.0");
    const std::string devpath = sysfs.interface("/devices/pci0000:00/0000:00:03.0", "eth0", row.attributes);
    Props expected{{"ID_NET_NAME_PATH", "enp0s3"}};
    if (row.mac) expected.emplace("ID_NET_NAME_MAC", *row.mac);
    // The path name is the same for every row: the address attributes affect only the MAC name.
    EXPECT_EQ(props(net_id(sysfs.tree(), devpath)), expected) << row.attributes.begin()->first;
  }
}

// Interfaces of no physical device get what the scheme gives them: the
// address name when it is permanent, nothing else.
TEST(NetId, VirtualAndStackedInterfacesGetNoPlaceNames) {
  const std::vector<Case> cases = {
      {"loopback",
       [](NetTree& t) {
         // Loopback, with type 772 and an all-zero address, gets no name at all.
         return t.interface("/devices/virtual", "lo", {{"type", "772"}, {"address", "00:00:00:00:00:00"}});
       },
       {}},
      {"ifb: a random address",
       [](NetTree& t) {
         return t.interface("/devices/virtual", "ifb0", {{"addr_assign_type", "1"}});
       },
       {}},
      {"tunnel",
       [](NetTree& t) {
         // A tunnel with no address gets nothing.
         return t.interface("/devices/virtual", "tun0", {{"type", "65534"}, {"addr_len", "0"}});
       },
       {}},
      {"virtual interface with a permanent address",
       [](NetTree& t) { return t.interface("/devices/virtual", "dummy0"); },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"VLAN on a PCI port",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:03.0");
         // The VLAN is virtual like dummy0 but has iflink 2 and ifindex 7. That difference alone
         // costs it the MAC name, though its address is permanent.
         return t.interface("/devices/virtual", "eth0.100", {{"iflink", "2"}, {"ifindex", "7"}});
       },
       {}},
      {"stacked on a port of a PCI device",
       [](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:03.0");
         // Even below a PCI function with a device link, an interface whose iflink differs from
         // its ifindex gets no place name and no MAC name.
         return t.interface("/devices/pci0000:00/0000:00:03.0", "lan1", {{"iflink", "2"}, {"ifindex", "9"}});
       },
       {}},
  };
  check(cases);
}

TEST(NetId, NoNetworkInterfaceNothing) {
  NetTree sysfs;
  sysfs.pci("/devices/pci0000:00/0000:00:02.0");
  sysfs.device("/devices/pci0000:00/0000:00:02.0/virtio1", "/bus/virtio");
  sysfs.device("/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "/class/block");
  // What an interface has, but the subsystem of a disk.
  sysfs.attr("/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "type", "1\n");
  // Each of these is a block device, the PCI function itself, a path that does not exist, a path
  // with "..", and a relative path. Each gives a wholly empty outcome, without the unset list a
  // real interface gets.
  for (const std::string& devpath : {std::string("/devices/pci0000:00/0000:00:02.0/virtio1/block/vda"),
                                     std::string("/devices/pci0000:00/0000:00:02.0"),
                                     std::string("/devices/pci0000:00/0000:00:02.0/virtio1/net/eth9"),
                                     std::string("/devices/../class/net/eth0"), std::string("relative/net/eth0")}) {
    EXPECT_EQ(net_id(sysfs.tree(), devpath), rule::BuiltinOutcome{}) << devpath;
  }
}

// A bad value costs the names built from it, and only those.
TEST(NetId, MalformedValuesGiveNoCandidate) {
  // Files outside the tree that links point at. Their contents are valid, so a name appearing
  // would show the link had been followed.
  const korvid::testing::TempDir outside;
  std::ofstream(outside / "address") << "00:11:22:33:44:55\n";
  std::ofstream(outside / "sun") << "9\n";
  const std::string pci = "/devices/pci0000:00/0000:00:1f.6";
  // The onboard index, the slot, the label, the place and the address of a
  // healthy port, then one fault each.
  const auto healthy = [&](NetTree& t, const Attributes& attributes = {}) {
    t.pci(pci);
    t.attr(pci, "acpi_index", "1\n");
    t.attr(pci, "label", "LAN\n");
    t.firmware_slot(pci, "/devices/LNXSYSTM:00/device:1f", "2");
    return t.interface(pci, "eth0", attributes);
  };
  // ens2f6 joins the firmware sun 2 and function 6; the single-function device gets no f in its
  // onboard name.
  const Props all = {{"ID_NET_NAME_MAC", "enx001122334455"},
                     {"ID_NET_NAME_ONBOARD", "eno1"},
                     {"ID_NET_LABEL_ONBOARD", "LAN"},
                     {"ID_NET_NAME_SLOT", "ens2f6"},
                     {"ID_NET_NAME_PATH", "enp0s31f6"}};
  // Returns all of the healthy names minus the given keys.
  const auto without = [&](std::initializer_list<const char*> keys) {
    Props props = all;
    for (const char* key : keys) props.erase(key);
    return props;
  };
  const std::vector<Case> cases = {
      {"healthy", [&](NetTree& t) { return healthy(t); }, all},
      {"type is no number",
       [&](NetTree& t) {
         // An unusable type drops every name, while check() still expects all five names to be
         // unset.
         return healthy(t, {{"type", "ether"}});
       },
       {}},
      {"type missing",
       [&](NetTree& t) {
         return healthy(t, {{"type", std::nullopt}});
       },
       {}},
      {"type out of range",
       [&](NetTree& t) {
         // A value beyond any integer range is unusable rather than wrapped.
         return healthy(t, {{"type", "99999999999999999999999"}});
       },
       {}},
      {"type with a sign",
       [&](NetTree& t) {
         // A leading plus sign is refused.
         return healthy(t, {{"type", "+1"}});
       },
       {}},
      {"address too short",
       [&](NetTree& t) {
         // Each address fault costs the MAC name and nothing else.
         return healthy(t, {{"address", "00:11:22:33:44"}});
       },
       without({"ID_NET_NAME_MAC"})},
      {"address not hexadecimal",
       [&](NetTree& t) {
         return healthy(t, {{"address", "00:11:22:33:44:5g"}});
       },
       without({"ID_NET_NAME_MAC"})},
      {"address with other separators",
       [&](NetTree& t) {
         return healthy(t, {{"address", "00-11-22-33-44-55"}});
       },
       without({"ID_NET_NAME_MAC"})},
      {"address assignment no number",
       [&](NetTree& t) {
         return healthy(t, {{"addr_assign_type", "perm"}});
       },
       without({"ID_NET_NAME_MAC"})},
      {"address a link out of the tree",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         fs::remove(t.path(devpath) / "address");
         // The address is a link to a file outside the tree that holds a valid address. It is not
         // read, so there is no MAC name.
         fs::create_symlink(outside / "address", t.path(devpath) / "address");
         return devpath;
       },
       without({"ID_NET_NAME_MAC"})},
      {"port number no number",
       [&](NetTree& t) {
         // A bad dev_port costs every name with a port suffix (onboard, slot and path); the MAC
         // name and the label stay.
         return healthy(t, {{"dev_port", "one"}});
       },
       without({"ID_NET_NAME_ONBOARD", "ID_NET_NAME_SLOT", "ID_NET_NAME_PATH"})},
      {"port number negative",
       [&](NetTree& t) {
         return healthy(t, {{"dev_port", "-1"}});
       },
       without({"ID_NET_NAME_ONBOARD", "ID_NET_NAME_SLOT", "ID_NET_NAME_PATH"})},
      {"port name with a slash",
       [&](NetTree& t) {
         // A slash in the port name counts as bad in the same way as a bad dev_port.
         return healthy(t, {{"phys_port_name", "p0/1"}});
       },
       without({"ID_NET_NAME_ONBOARD", "ID_NET_NAME_SLOT", "ID_NET_NAME_PATH"})},
      {"port name that makes names too long",
       [&](NetTree& t) {
         // The port name adds n and the name. eno1nport0123 and ens2f6nport0123 fit, while
         // enp0s31f6nport0123, 18 characters, does not, so only the path name is lost.
         return healthy(t, {{"phys_port_name", "port0123"}});
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"},
        {"ID_NET_NAME_ONBOARD", "eno1nport0123"},
        {"ID_NET_LABEL_ONBOARD", "LAN"},
        {"ID_NET_NAME_SLOT", "ens2f6nport0123"}}},
      {"port name of 1 MiB",
       [&](NetTree& t) {
         // A 1 MiB port name is refused outright, costing all three port-suffixed names rather
         // than only the ones that grow too long.
         return healthy(t, {{"phys_port_name", std::string(1 << 20, 'p')}});
       },
       without({"ID_NET_NAME_ONBOARD", "ID_NET_NAME_SLOT", "ID_NET_NAME_PATH"})},
      {"ACPI index no number",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // Writing after healthy() changes only this attribute; -1 costs the onboard name and
         // nothing else.
         t.attr(pci, "acpi_index", "-1\n");
         return devpath;
       },
       without({"ID_NET_NAME_ONBOARD"})},
      {"ACPI index of 1 MiB",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // A million digits fail as well rather than wrap.
         t.attr(pci, "acpi_index", std::string(1 << 20, '1'));
         return devpath;
       },
       without({"ID_NET_NAME_ONBOARD"})},
      {"label with a control character",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // An escape sequence in the label costs only the label.
         t.attr(pci, "label", "LAN\x1b[2J\n");
         return devpath;
       },
       without({"ID_NET_LABEL_ONBOARD"})},
      {"label not UTF-8",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         t.attr(pci, "label", "LAN \xff\n");
         return devpath;
       },
       without({"ID_NET_LABEL_ONBOARD"})},
      {"label larger than 4 KiB",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // 5000 bytes exceed a 4 KiB read limit, which costs the label.
         t.attr(pci, "label", std::string(5000, 'L'));
         return devpath;
       },
       without({"ID_NET_LABEL_ONBOARD"})},
      {"slot number no number",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // A sun that is no number costs only the slot name.
         t.attr("/devices/LNXSYSTM:00/device:1f", "sun", "two\n");
         return devpath;
       },
       without({"ID_NET_NAME_SLOT"})},
      {"firmware node pointing out of the tree",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         fs::remove(t.path(pci) / "firmware_node");
         // A relative link that climbs past the root to the outside directory, where sun holds 9.
         // It is not followed, so there is no slot name.
         fs::create_symlink("../../../../../../../../../../../../../../../../" + outside.path().native().substr(1),
                            t.path(pci) / "firmware_node");
         return devpath;
       },
       without({"ID_NET_NAME_SLOT"})},
      {"firmware node an absolute link",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         fs::remove(t.path(pci) / "firmware_node");
         // An absolute link is refused in the same way.
         fs::create_symlink(outside.path(), t.path(pci) / "firmware_node");
         return devpath;
       },
       without({"ID_NET_NAME_SLOT"})},
      {"hotplug slot address malformed",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         // With the firmware node gone, the hotplug slot is the only source of a slot name left.
         fs::remove(t.path(pci) / "firmware_node");
         t.hotplug_slot("3", "0000:00:zz");
         return devpath;
       },
       without({"ID_NET_NAME_SLOT"})},
      {"hotplug slot name no number",
       [&](NetTree& t) {
         const std::string devpath = healthy(t);
         fs::remove(t.path(pci) / "firmware_node");
         // The slot name "1-1" is not a number.
         t.hotplug_slot("1-1", "0000:00:1f");
         return devpath;
       },
       without({"ID_NET_NAME_SLOT"})},
      {"config space unreadable: function 0 cannot tell whether it is alone",
       [&](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         fs::remove(t.path("/devices/pci0000:00/0000:00:19.0") / "config");
         // config is a link out of the tree, so the header type is unknown. Function 0 cannot
         // choose between f0 and no suffix, so the path name is dropped.
         fs::create_symlink(outside / "address", t.path("/devices/pci0000:00/0000:00:19.0") / "config");
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"config space too short",
       [&](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:19.0");
         // Eight bytes end before the header type at 0x0e.
         t.attr("/devices/pci0000:00/0000:00:19.0", "config", std::string(8, '\0'));
         return t.interface("/devices/pci0000:00/0000:00:19.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"PCI address malformed",
       [&](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:zz.0");
         return t.interface("/devices/pci0000:00/0000:00:zz.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"PCI address out of range",
       [&](NetTree& t) {
         // Device 0x20 is 32, past the devices 0 to 31 that a PCI bus holds.
         t.pci("/devices/pci0000:00/0000:00:20.0");
         return t.interface("/devices/pci0000:00/0000:00:20.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"a domain too wide for a name",
       [&](NetTree& t) {
         // A five-digit domain does not fit the name.
         t.pci("/devices/pci10000:00/10000:e1:1f.7");
         return t.interface("/devices/pci10000:00/10000:e1:1f.7", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"USB interface name malformed",
       [&](NetTree& t) {
         t.pci("/devices/pci0000:00/0000:00:14.0");
         // "1-x" has a port that is not a number.
         t.device("/devices/pci0000:00/0000:00:14.0/usb1/1-x:1.0", "/bus/usb");
         return t.interface("/devices/pci0000:00/0000:00:14.0/usb1/1-x:1.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
      {"virtual function its physical function does not list",
       [&](NetTree& t) {
         t.pci("/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0", true);
         t.pci("/devices/pci0000:3a/0000:3a:00.0/0000:3b:02.0");
         t.link("/devices/pci0000:3a/0000:3a:00.0/0000:3b:02.0", "physfn",
                "/devices/pci0000:3a/0000:3a:00.0/0000:3b:00.0");
         // The physical function has no virtfnN link back to this function, so its number is
         // unknown and the path name is dropped.
         return t.interface("/devices/pci0000:3a/0000:3a:00.0/0000:3b:02.0", "eth0");
       },
       {{"ID_NET_NAME_MAC", "enx001122334455"}}},
  };
  check(cases);
}

}  // namespace
}  // namespace builtin
