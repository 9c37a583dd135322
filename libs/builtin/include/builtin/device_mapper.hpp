#pragma once
// Device-mapper devices: the dm built-in, the flags libdevmapper sends in
// DM_COOKIE, and completing a cookie.
//
// libdevmapper (dmsetup, lvm, cryptsetup) passes a cookie with each
// operation that makes, changes or removes a device: its low 16 bits name a
// SysV semaphore (key 0x0D4D << 16 | low bits) that the tool waits on, its
// high 16 bits are DM_UDEV_* flags that tell the device manager what to
// skip for this event. The tool goes on once the device manager has
// decremented the semaphore (completed the cookie).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "builtin/sysfs.hpp"
#include "rule/builtin.hpp"
#include "rule/engine.hpp"

namespace builtin {

inline constexpr std::uint32_t kDmCookieMagic = 0x0D4D;

// The flags libdevmapper documents, each with the property that carries it.
inline constexpr std::uint16_t kDmDisableDmRules = 0x0001;
inline constexpr std::uint16_t kDmDisableSubsystemRules = 0x0002;
inline constexpr std::uint16_t kDmDisableDiskRules = 0x0004;
inline constexpr std::uint16_t kDmDisableOtherRules = 0x0008;
inline constexpr std::uint16_t kDmLowPriority = 0x0010;
inline constexpr std::uint16_t kDmDisableLibraryFallback = 0x0020;
inline constexpr std::uint16_t kDmPrimarySource = 0x0040;
// DM_SUBSYSTEM_UDEV_FLAG0 ... FLAG7 are 0x0100 ... 0x8000.

struct DmCookie {
  // Names the semaphore; 0 when the tool does not wait (it runs without
  // synchronisation, DM_DISABLE_UDEV), yet still sends its flags.
  std::uint16_t base = 0;
  std::uint16_t flags = 0;  // DM_UDEV_* bits
  bool waits() const { return base != 0; }
  // The semaphore's SysV key.
  std::uint32_t key() const { return kDmCookieMagic << 16 | base; }
};

// DM_COOKIE's text: a decimal number up to 2^32-1, not 0.
std::optional<DmCookie> parse_dm_cookie(std::string_view text);

// Every flag property the dm built-in may set, in bit order.
std::vector<std::string> dm_flag_properties();
// The properties of the flags set in `flags` (each "1"); bits libdevmapper
// does not define are left out.
std::vector<std::string> dm_flag_properties(std::uint16_t flags);

// An LVM volume's dm name "VG-LV" or "VG-LV-LAYER", where a "-" inside a
// name is written "--".
struct LvmName {
  std::string vg, lv, layer;
};
std::optional<LvmName> split_lvm_name(std::string_view dm_name);

// The dm built-in for the device at `devpath`: DM_NAME, DM_UUID (and their
// _ENC twins in libblkid's encoding, for link names), DM_SUSPENDED (0 or 1),
// DM_TABLE_LOADED (1 when the device has a size, that is a live table); for
// an LVM volume (DM_UUID "LVM-...") DM_VG_NAME, DM_LV_NAME and DM_LV_LAYER.
// With `cookie` (the event's DM_COOKIE) the DM_UDEV_* flag properties become
// exactly those the cookie carries; without one they stay as an earlier
// event left them, as libdevmapper intends for events it did not send (a
// coldplug, a watch). A device without dm/name sets nothing.
rule::BuiltinOutcome device_mapper(const SysfsTree& tree, std::string_view devpath,
                                   const std::optional<std::string>& cookie);

// Why a block device is not probed now, for a note; none when it may be.
// `flags` are the event's DM_UDEV_* flags (dm_flags_of): a device whose
// event disables the disk or the other rules is not read. sysfs tells the
// rest: a suspended dm device, and any device stacked on one (LUKS on an
// LVM volume), would hold the reader until it is resumed;
// a device of size 0 (no medium, no table, a detached loop device) holds
// nothing to find. `clears`: what an earlier probe found is gone (size 0);
// otherwise it stays as it was.
struct ProbeSkip {
  bool clears = false;
  std::string why;
};
std::optional<ProbeSkip> probe_refusal(const SysfsTree& tree, std::string_view devpath, std::uint16_t flags);

// The DM_UDEV_* flags of an event: its DM_COOKIE's, else the flag
// properties an earlier event left on the device.
std::uint16_t dm_flags_of(const rule::Environment& env);

struct CookieFailure {
  int error = 0;      // errno of the failed call, 0 for a malformed cookie
  std::string text;   // for the WARN line
};

// Completes the cookie as `dmsetup udevcomplete` does: one decrement of its
// semaphore, never waiting; a cookie without a semaphore (base 0) has
// nothing to complete. Fails for a malformed cookie, a semaphore that does
// not exist (or is not korvid's to change) and one already at zero.
boost::system::result<void, CookieFailure> complete_dm_cookie(std::string_view text);

}  // namespace builtin
