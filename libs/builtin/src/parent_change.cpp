/*
 * Triggers a synthetic "change" uevent on a device's parent, or describes it in a dry run.
 * parent_devpath() cuts the last component off a valid devpath and refuses top directories.
 * synthetic_change() builds the text, adding a fresh version 4 UUID before the arguments only when
 * there are arguments. announce_parent_change() writes that text through write_uevent, while
 * describe_parent_change() reports it with the literal word UUID. Both wrap errors with the
 * builtin's name and arguments.
 */
#include "builtin/parent_change.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "builtin/sysfs.hpp"

namespace builtin {
namespace {

// A version 4 UUID in the form the kernel checks (8-4-4-4-12 hex digits).
std::string random_uuid() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  // Short reads continue at the offset already filled; a failure other than EINTR leaves the rest
  // zero.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom only fails for bad arguments; an entropy pool that is not
    // ready yet blocks instead.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The top nibble of byte 6 becomes 4 (version) and the top two bits of byte 8 become 10
  // (variant), even if bytes stayed zero.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give byte groups 4-2-2-2-6, that is 8-4-4-4-12 hex
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

// For example arguments {"A=1"} name the failing builtin as "parent-change A=1".
rule::RuleError failed(const std::vector<std::string>& arguments, std::string message) {
  std::string text = "parent-change";
  for (const std::string& argument : arguments) text += ' ' + argument;
  return rule::RuleError::builtin_failed(std::move(text), std::move(message));
}

}  // namespace

std::string parent_devpath(std::string_view devpath) {
  if (!valid_devpath(devpath)) return {};
  // For example "/devices/pci0000:00/0000:00:1f.6" gives "/devices/pci0000:00", while "/devices/x"
  // gives "/devices", which the next check rejects.
  const std::string_view parent = devpath.substr(0, devpath.rfind('/'));
  // "/devices" itself (or any top directory) is no device.
  if (parent.find('/', 1) == std::string_view::npos) return {};
  return std::string(parent);
}

std::string synthetic_change(const std::vector<std::string>& arguments) {
  std::string text = "change";
  // Without arguments the text is plain "change", with no UUID.
  if (arguments.empty()) return text;
  text += ' ';
  text += random_uuid();
  for (const std::string& argument : arguments) {
    text += ' ';
    text += argument;
  }
  return text;
}

rule::Result<rule::BuiltinOutcome> announce_parent_change(const std::string& sysfs_root, std::string_view devpath,
                                                          const std::vector<std::string>& arguments) {
  const std::string parent = parent_devpath(devpath);
  if (parent.empty()) return failed(arguments, fmt::format("\"{}\" has no parent device", devpath));
  if (auto written = write_uevent(sysfs_root, parent, synthetic_change(arguments)); !written)
    return failed(arguments, std::move(written.error().text));
  return rule::BuiltinOutcome{};
}

rule::Result<rule::BuiltinOutcome> describe_parent_change(std::string_view devpath,
                                                          const std::vector<std::string>& arguments) {
  const std::string parent = parent_devpath(devpath);
  if (parent.empty()) return failed(arguments, fmt::format("\"{}\" has no parent device", devpath));
  std::string text = "change";
  // Prints the word UUID where synthetic_change() puts random bytes, so the note needs no
  // getrandom call.
  if (!arguments.empty()) text += " UUID";
  for (const std::string& argument : arguments) text += ' ' + argument;
  rule::BuiltinOutcome outcome;
  outcome.notes.push_back(fmt::format("would write \"{}\" to {}/uevent", text, parent));
  return outcome;
}

}  // namespace builtin
