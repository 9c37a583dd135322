#include "builtin/blkid.hpp"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "builtin/device_ids.hpp"
#include "korvid/error_text.hpp"
#include "korvid/unique_fd.hpp"

namespace builtin {
namespace {

// libblkid's value name and the property it becomes.
struct Mapping {
  std::string_view value;
  std::string_view property;
};

constexpr std::array<Mapping, 14> kMappings = {{
    {"TYPE", "ID_FS_TYPE"},
    {"USAGE", "ID_FS_USAGE"},
    {"VERSION", "ID_FS_VERSION"},
    {"UUID", "ID_FS_UUID"},
    {"LABEL", "ID_FS_LABEL"},
    {"PTTYPE", "ID_PART_TABLE_TYPE"},
    {"PTUUID", "ID_PART_TABLE_UUID"},
    {"PART_ENTRY_SCHEME", "ID_PART_ENTRY_SCHEME"},
    {"PART_ENTRY_NAME", "ID_PART_ENTRY_NAME"},
    {"PART_ENTRY_UUID", "ID_PART_ENTRY_UUID"},
    {"PART_ENTRY_TYPE", "ID_PART_ENTRY_TYPE"},
    {"PART_ENTRY_NUMBER", "ID_PART_ENTRY_NUMBER"},
    {"PART_ENTRY_OFFSET", "ID_PART_ENTRY_OFFSET"},
    {"PART_ENTRY_SIZE", "ID_PART_ENTRY_SIZE"},
}};

struct ProbeDeleter {
  void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};

// Every property the outcome may set, so stale ones go first.
std::vector<std::string> all_properties() {
  std::vector<std::string> keys;
  for (const Mapping& m : kMappings) keys.emplace_back(m.property);
  keys.emplace_back("ID_FS_UUID_ENC");
  keys.emplace_back("ID_FS_LABEL_ENC");
  return keys;
}

}  // namespace

rule::BuiltinOutcome nothing_found() {
  rule::BuiltinOutcome outcome;
  outcome.unset = all_properties();
  return outcome;
}

rule::Result<rule::BuiltinOutcome> probe(const std::string& devnode) {
  rule::BuiltinOutcome outcome;
  outcome.unset = all_properties();

  const korvid::UniqueFd fd(::open(devnode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return outcome;
  const std::unique_ptr<blkid_struct_probe, ProbeDeleter> pr(blkid_new_probe());
  if (!pr) return rule::RuleError::builtin_failed("blkid", korvid::os_error_text(ENOMEM));
  // A node without a medium (an empty loop device) has no size to probe.
  if (blkid_probe_set_device(pr.get(), fd.get(), 0, 0) != 0 || blkid_probe_get_size(pr.get()) <= 0) return outcome;
  blkid_probe_enable_superblocks(pr.get(), 1);
  blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                  BLKID_SUBLKS_SECTYPE | BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
  blkid_probe_enable_partitions(pr.get(), 1);
  blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);

  errno = 0;
  const int rc = blkid_do_safeprobe(pr.get());
  if (rc == -1) {
    const int err = errno != 0 ? errno : EIO;
    return rule::RuleError::builtin_failed("blkid", korvid::os_error_text(err));
  }
  // 1: nothing known; -2: ambivalent (two file systems claim it), which is
  // no ground to name it either way.
  if (rc != 0) return outcome;

  const int count = blkid_probe_numof_values(pr.get());
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* data = nullptr;
    std::size_t length = 0;
    if (blkid_probe_get_value(pr.get(), i, &name, &data, &length) != 0 || !name || !data) continue;
    // `length` counts the terminating NUL, but a value may hold NULs of its
    // own (libblkid prints an ISO 9660 time field into UUID as it is): a
    // value ends at its first NUL, or it would become several entries of a
    // list such as SYMLINKS.
    const std::string_view raw(data, length);
    const std::string value(raw.substr(0, raw.find('\0')));
    const std::string_view key = name;
    for (const Mapping& m : kMappings) {
      if (m.value != key) continue;
      if (key == "UUID" || key == "LABEL") {
        // Both come from the medium and end up in link names.
        outcome.set.emplace_back(std::string(m.property), safe_text(value));
        outcome.set.emplace_back(std::string(m.property) + "_ENC", encode_text(value));
      } else {
        outcome.set.emplace_back(std::string(m.property), value);
      }
    }
  }
  return outcome;
}

}  // namespace builtin
