#pragma once
// The net-id built-in: the names a network interface has under the
// predictable interface naming scheme, so that a machine keeps the names it
// knows: ID_NET_NAME_ONBOARD (firmware index), ID_NET_LABEL_ONBOARD
// (firmware label), ID_NET_NAME_SLOT (hotplug slot), ID_NET_NAME_PATH (place
// on the buses) and ID_NET_NAME_MAC (permanent address). It only computes
// candidates: choosing one and renaming is for rules (NAME). It reads sysfs
// only, through a SysfsTree, and follows no link: where the kernel points
// elsewhere (a PCI function's firmware node, an SR-IOV function's physical
// function, a platform device's devicetree node) the link's text is taken
// as a path below the sysfs root. korvid.rules(5) lists every form.

#include <string_view>

#include "builtin/sysfs.hpp"
#include "rule/builtin.hpp"

namespace builtin {

// For the network interface at `devpath` (a device whose subsystem is
// "net"): first removes the five properties, so a new pass replaces the
// candidates in full, then sets those the interface has. The prefix comes
// from the interface type: "en" Ethernet, "wl" wireless (DEVTYPE=wlan in its
// uevent file, or a phy80211 or wireless entry), "ww" WWAN (DEVTYPE=wwan),
// "ib" InfiniBand, "sl" SLIP, "mc" MCTP; any other type, and an interface
// stacked on another one (iflink not its ifindex), get no names. A name
// longer than 15 bytes, or one built from a value that is missing where it
// is needed, malformed or out of range, is not set; the other forms still
// are. A path that is no network interface sets and removes nothing.
rule::BuiltinOutcome net_id(const SysfsTree& tree, std::string_view devpath);

}  // namespace builtin
