/*
 * Reads device-mapper state of a device from sysfs into DM_* properties and decodes the DM_COOKIE
 * value, whose high and low 16-bit halves carry dm udev flags and a semaphore key. device_mapper
 * clears the properties it may set before setting the current ones; dm_flags_of and the
 * dm_flag_properties overloads map flag bits to property names through one table. probe_refusal
 * uses those flags and a bounded walk down the slaves/ links to say when a device must not be
 * probed, and complete_dm_cookie decrements the System V semaphore named by a cookie without ever
 * blocking.
 */
#include "builtin/device_mapper.hpp"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "builtin/device_ids.hpp"
#include "korvid/error_text.hpp"
#include "korvid/number.hpp"

namespace builtin {
namespace {

// Index i names flag bit i (value 1 << i); the empty entry for bit 7 is skipped everywhere, so
// that bit never becomes a property.
constexpr std::array<std::string_view, 16> kFlagNames = {
    "DM_UDEV_DISABLE_DM_RULES_FLAG",
    "DM_UDEV_DISABLE_SUBSYSTEM_RULES_FLAG",
    "DM_UDEV_DISABLE_DISK_RULES_FLAG",
    "DM_UDEV_DISABLE_OTHER_RULES_FLAG",
    "DM_UDEV_LOW_PRIORITY_FLAG",
    "DM_UDEV_DISABLE_LIBRARY_FALLBACK_FLAG",
    "DM_UDEV_PRIMARY_SOURCE_FLAG",
    {},  // 0x0080: not defined
    "DM_SUBSYSTEM_UDEV_FLAG0",
    "DM_SUBSYSTEM_UDEV_FLAG1",
    "DM_SUBSYSTEM_UDEV_FLAG2",
    "DM_SUBSYSTEM_UDEV_FLAG3",
    "DM_SUBSYSTEM_UDEV_FLAG4",
    "DM_SUBSYSTEM_UDEV_FLAG5",
    "DM_SUBSYSTEM_UDEV_FLAG6",
    "DM_SUBSYSTEM_UDEV_FLAG7",
};

// The LVM properties the built-in sets, so a device renamed out of LVM
// loses them.
constexpr std::array<std::string_view, 3> kLvmProperties = {"DM_VG_NAME", "DM_LV_NAME", "DM_LV_LAYER"};

// Whether the device, or a device it is stacked on (its slaves/ entries,
// read as link texts, never followed), is a suspended dm device: reading
// through it would hang as well. `budget` bounds the devices visited.
bool suspended_at_or_below(const SysfsTree& tree, const std::string& devpath, int depth, int& budget) {
  // The budget is shared by the whole recursion, one per device visited; once spent the answer is
  // false.
  if (--budget < 0) return false;
  // Only devices named "dm-..." are asked whether they are suspended.
  if (last_component(devpath).starts_with("dm-") && tree.attribute(devpath, "dm/suspended") == "1") return true;
  if (depth == 0) return false;
  const std::string slaves = devpath + "/slaves";
  for (const std::string& name : tree.entries(slaves)) {
    // Each slaves/ entry is turned into the path of the device below, and that device is checked
    // with one level less of depth.
    const std::optional<std::string> below = tree.link_path(slaves, name);
    if (below && suspended_at_or_below(tree, *below, depth - 1, budget)) return true;
  }
  return false;
}

}  // namespace

std::optional<DmCookie> parse_dm_cookie(std::string_view text) {
  const std::optional<std::uint32_t> value = korvid::parse_decimal_u32(text);
  // Zero and unparsable text give no cookie. "131077" is 2 * 65536 + 5: the low half is 5 and the
  // high half 2.
  if (!value || *value == 0) return std::nullopt;
  return DmCookie{static_cast<std::uint16_t>(*value & 0xFFFF), static_cast<std::uint16_t>(*value >> 16)};
}

// All 15 defined flag names, used to clear every flag before the current ones are set.
std::vector<std::string> dm_flag_properties() {
  std::vector<std::string> names;
  for (std::string_view name : kFlagNames)
    if (!name.empty()) names.emplace_back(name);
  return names;
}

std::vector<std::string> dm_flag_properties(std::uint16_t flags) {
  std::vector<std::string> names;
  for (std::size_t bit = 0; bit < kFlagNames.size(); ++bit)
    if ((flags >> bit & 1) != 0 && !kFlagNames[bit].empty()) names.emplace_back(kFlagNames[bit]);
  return names;
}

std::uint16_t dm_flags_of(const rule::Environment& env) {
  // A valid cookie decides outright; otherwise the flags are rebuilt from the flag properties
  // whose value is "1".
  if (const auto text = env.view("DM_COOKIE")) {
    if (const auto cookie = parse_dm_cookie(*text)) return cookie->flags;
  }
  std::uint16_t flags = 0;
  for (std::size_t bit = 0; bit < kFlagNames.size(); ++bit)
    if (!kFlagNames[bit].empty() && env.view(kFlagNames[bit]) == "1") flags |= static_cast<std::uint16_t>(1u << bit);
  return flags;
}

std::optional<LvmName> split_lvm_name(std::string_view dm_name) {
  std::array<std::string, 3> parts;
  std::size_t part = 0;
  for (std::size_t i = 0; i < dm_name.size(); ++i) {
    // A single '-' starts the next part and "--" stands for one literal '-': "vg--a-lv-real" gives
    // VG "vg-a", LV "lv", layer "real".
    if (dm_name[i] != '-') {
      parts[part] += dm_name[i];
    } else if (i + 1 < dm_name.size() && dm_name[i + 1] == '-') {
      parts[part] += '-';
      ++i;
    } else if (++part == parts.size()) {
      return std::nullopt;  // more than VG, LV and layer
    }
  }
  // A name without a dash, or with an empty VG or LV, is not an LVM name.
  if (part == 0 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  // A trailing single dash, as in "vg-lv-", leaves an empty layer and is rejected.
  if (part == 2 && parts[2].empty()) return std::nullopt;
  return LvmName{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

rule::BuiltinOutcome device_mapper(const SysfsTree& tree, std::string_view devpath,
                                   const std::optional<std::string>& cookie) {
  rule::BuiltinOutcome outcome;
  const std::optional<std::string> name = tree.attribute(devpath, "dm/name");
  // A device without dm/name is not a dm device: nothing is set, and nothing unset either.
  if (!name) return outcome;
  const std::optional<std::string> uuid = tree.attribute(devpath, "dm/uuid");
  // Clearing UUID and LVM properties first keeps values from an earlier event off a device that
  // has lost them.
  outcome.unset = {"DM_UUID", "DM_UUID_ENC"};
  for (std::string_view key : kLvmProperties) outcome.unset.emplace_back(key);
  outcome.set.emplace_back("DM_NAME", *name);
  outcome.set.emplace_back("DM_NAME_ENC", encode_text(*name));
  if (uuid && !uuid->empty()) {
    outcome.set.emplace_back("DM_UUID", *uuid);
    outcome.set.emplace_back("DM_UUID_ENC", encode_text(*uuid));
    if (uuid->starts_with("LVM-")) {
      if (const auto lvm = split_lvm_name(*name)) {
        outcome.set.emplace_back("DM_VG_NAME", lvm->vg);
        outcome.set.emplace_back("DM_LV_NAME", lvm->lv);
        if (!lvm->layer.empty()) outcome.set.emplace_back("DM_LV_LAYER", lvm->layer);
      }
    }
  }
  outcome.set.emplace_back("DM_SUSPENDED", tree.attribute(devpath, "dm/suspended") == "1" ? "1" : "0");
  const std::optional<std::string> size = tree.attribute(devpath, "size");
  // A table counts as loaded when the size attribute is present, non-empty and not "0".
  outcome.set.emplace_back("DM_TABLE_LOADED", size && !size->empty() && *size != "0" ? "1" : "0");
  if (cookie) {
    const std::optional<DmCookie> parsed = parse_dm_cookie(*cookie);
    // Flags are only touched when a cookie is passed: all are cleared, and an unparsable cookie
    // sets none.
    for (std::string& flag : dm_flag_properties()) outcome.unset.push_back(std::move(flag));
    if (parsed)
      for (std::string& flag : dm_flag_properties(parsed->flags)) outcome.set.emplace_back(std::move(flag), "1");
  }
  return outcome;
}

std::optional<ProbeSkip> probe_refusal(const SysfsTree& tree, std::string_view devpath, std::uint16_t flags) {
  // The checks run in this order, so the reason given is the first that applies; only a size of
  // "0" yields true as the first field.
  if ((flags & kDmDisableDiskRules) != 0) return ProbeSkip{false, "its DM_UDEV_DISABLE_DISK_RULES_FLAG is set"};
  if ((flags & kDmDisableOtherRules) != 0) return ProbeSkip{false, "its DM_UDEV_DISABLE_OTHER_RULES_FLAG is set"};
  // The walk visits at most 32 devices and goes at most 8 levels down.
  int budget = 32;
  if (suspended_at_or_below(tree, std::string(devpath), 8, budget))
    return ProbeSkip{false, "it is, or is stacked on, a suspended device-mapper device"};
  if (tree.attribute(devpath, "size") == "0") return ProbeSkip{true, "its size is 0"};
  return std::nullopt;
}

boost::system::result<void, CookieFailure> complete_dm_cookie(std::string_view text) {
  const std::optional<DmCookie> cookie = parse_dm_cookie(text);
  if (!cookie) return CookieFailure{0, fmt::format("DM_COOKIE \"{}\" is no cookie", text)};
  // A cookie that does not wait needs no semaphore and succeeds at once.
  if (!cookie->waits()) return {};
  // Flags 0 only look up an existing semaphore; nothing is created.
  const int semaphore = ::semget(static_cast<key_t>(cookie->key()), 1, 0);
  if (semaphore < 0) {
    const int error = errno;
    return CookieFailure{error, fmt::format("no semaphore for DM_COOKIE {} (key 0x{:08x}): {}", text, cookie->key(),
                                            korvid::os_error_text(error))};
  }
  sembuf decrement{};
  decrement.sem_num = 0;
  decrement.sem_op = -1;
  // IPC_NOWAIT turns a decrement at zero into EAGAIN instead of a block.
  decrement.sem_flg = IPC_NOWAIT;
  while (::semop(semaphore, &decrement, 1) < 0) {
    const int error = errno;
    // An interrupted semop is retried; any other error ends with a failure carrying errno.
    if (error == EINTR) continue;
    if (error == EAGAIN)
      return CookieFailure{error, fmt::format("the semaphore of DM_COOKIE {} is at zero already", text)};
    return CookieFailure{error,
                         fmt::format("cannot complete DM_COOKIE {}: {}", text, korvid::os_error_text(error))};
  }
  return {};
}

}  // namespace builtin
