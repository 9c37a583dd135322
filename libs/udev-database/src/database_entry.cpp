/*
 * Builds each device's file name from its device numbers, interface index or subsystem and name,
 * and turns entries into text with one fact per line (a kind letter, a colon, a value) and back.
 * format_entry writes the text that parse_entry reads. parse_entry skips any line that is not
 * single-line text, a plain relative link path, a bounded decimal, a keyed property or a valid
 * tag. link_below_root makes an absolute link relative to the device root, which is the link form
 * parse_entry accepts.
 */
#include "udev_database/database_entry.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "udev_database/database.hpp"

#include <fmt/format.h>

namespace udev_database {
namespace {

// Walks the non-empty components of a path, one per next(), without
// copying.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
  // Leading slashes are skipped first, so repeated and trailing slashes never yield an empty
  // component: "/dev//disk/" gives "dev", "disk", then nullopt.
  std::optional<std::string_view> next() {
    while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
    if (rest_.empty()) return std::nullopt;
    const std::size_t end = std::min(rest_.find('/'), rest_.size());
    const std::string_view part = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return part;
  }

 private:
  std::string_view rest_;
};

bool safe_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         fits_on_a_line(name);
}

}  // namespace

std::optional<std::string> device_id(const DeviceIdentity& device) {
  // A device number needs both halves; a major alone falls through to the name form. Subsystem
  // "block" with 7 and 0 gives "b7:0"; any other subsystem gets a 'c'.
  if (device.major && device.minor)
    return fmt::format("{}{}:{}", device.subsystem == "block" ? 'b' : 'c', *device.major, *device.minor);
  // Index 0 falls through as well, so "n0" is never produced.
  if (device.ifindex && *device.ifindex > 0) return fmt::format("n{}", *device.ifindex);
  const std::size_t slash = device.devpath.rfind('/');
  // The name is what follows the last slash; a trailing slash leaves it empty, and safe_name
  // refuses that.
  const std::string_view sysname =
      slash == std::string_view::npos ? device.devpath : device.devpath.substr(slash + 1);
  // Both become part of one file name.
  if (!safe_name(device.subsystem) || !safe_name(sysname) || device.subsystem.find(':') != std::string_view::npos)
    return std::nullopt;
  // Only the subsystem must be free of colons, since the first colon ends it; the name may hold
  // them, as in "+pci:0000:00:1f.2".
  return fmt::format("+{}:{}", device.subsystem, sysname);
}

// The empty check also keeps a possibly null data() from reaching memchr.
bool fits_on_a_line(std::string_view text) {
  // Two scans by memchr: find_first_of looks up every byte in the set.
  return text.empty() || (std::memchr(text.data(), '\n', text.size()) == nullptr &&
                          std::memchr(text.data(), '\0', text.size()) == nullptr);
}

std::optional<std::string> link_below_root(std::string_view link, std::string_view dev_root) {
  // Both absolute or both relative, or the two cannot be compared.
  if (link.starts_with('/') != dev_root.starts_with('/')) return std::nullopt;
  // Matching is by component, not by text, so "/devices/x" is not below "/dev", while "/dev//disk"
  // is below "/dev/".
  Components root(dev_root), parts(link);
  for (auto part = root.next(); part; part = root.next()) {
    if (parts.next() != part) return std::nullopt;
  }
  std::string relative;
  for (auto part = parts.next(); part; part = parts.next()) {
    // A link's own ".." would lead out of the root again.
    if (*part == "..") return std::nullopt;
    if (!relative.empty()) relative += '/';
    relative += *part;
  }
  // A link equal to the root names nothing below it.
  if (relative.empty()) return std::nullopt;
  return relative;
}

std::string format_entry(const Entry& entry) {
  std::string text;
  // Values go in unescaped, so a value holding a newline would be read back by parse_entry as two
  // lines.
  auto line = [&text](std::string_view kind, std::string_view a, std::string_view b = {}) {
    text += kind;
    text += a;
    text += b;
    text += '\n';
  };
  for (const std::string& link : entry.links) line("S:", link);
  // One L:0 line follows the links, and only when there is at least one; parse_entry ignores it.
  if (!entry.links.empty()) text += "L:0\n";
  if (entry.usec_initialized) line("I:", std::to_string(*entry.usec_initialized));
  for (const auto& [key, value] : entry.properties) {
    text += "E:";
    text += key;
    line("=", value);
  }
  for (const std::string& tag : entry.tags) line("G:", tag);
  for (const std::string& tag : entry.current_tags) line("Q:", tag);
  text += "V:1\n";
  return text;
}

namespace {

// "a/b/c": no empty, "." or ".." component, not absolute.
bool plain_relative_path(std::string_view path) {
  // Any empty, "." or ".." component fails, which also refuses doubled or trailing slashes:
  // "disk//x" and "disk/" fail, "disk/by-id/x" passes.
  if (path.empty() || path.starts_with('/')) return false;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_decimal(std::string_view text) {
  // Nineteen digits stay below 2^64, so stoull can neither overflow nor throw on an accepted
  // value.
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

StoredEntry parse_entry(std::string_view text) {
  StoredEntry entry;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // A bad line is skipped alone; the lines before and after it still count.
    if (line.size() < 2 || line[1] != ':' || !fits_on_a_line(line)) continue;
    const std::string_view value = line.substr(2);
    switch (line[0]) {
      case 'S':
        if (plain_relative_path(value)) entry.links.emplace_back(value);
        break;
      case 'I':
        if (is_decimal(value)) entry.usec_initialized = std::stoull(std::string(value));
        break;
      case 'E': {
        const std::size_t equals = value.find('=');
        // Splitting at the first '=' lets a value hold '=' or be empty, while an empty key is
        // refused.
        if (equals != std::string_view::npos && equals > 0)
          entry.properties.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        break;
      }
      case 'G':
        if (valid_tag(value)) entry.tags.emplace_back(value);
        break;
      case 'Q':
        if (valid_tag(value)) entry.current_tags.emplace_back(value);
        break;
      // Kinds not read back, such as N, W, L and V, are ignored.
      default:
        break;
    }
  }
  return entry;
}

}  // namespace udev_database
