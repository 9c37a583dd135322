#include "udev_database/database_entry.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace udev_database {
namespace {

// Walks the non-empty components of a path, one per next(), without
// copying.
class Components {
 public:
  explicit Components(std::string_view path) : rest_(path) {}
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
  if (device.major && device.minor)
    return fmt::format("{}{}:{}", device.subsystem == "block" ? 'b' : 'c', *device.major, *device.minor);
  if (device.ifindex && *device.ifindex > 0) return fmt::format("n{}", *device.ifindex);
  const std::size_t slash = device.devpath.rfind('/');
  const std::string_view sysname =
      slash == std::string_view::npos ? device.devpath : device.devpath.substr(slash + 1);
  // Both become part of one file name.
  if (!safe_name(device.subsystem) || !safe_name(sysname) || device.subsystem.find(':') != std::string_view::npos)
    return std::nullopt;
  return fmt::format("+{}:{}", device.subsystem, sysname);
}

bool fits_on_a_line(std::string_view text) {
  // Two scans by memchr: find_first_of looks up every byte in the set.
  return text.empty() || (std::memchr(text.data(), '\n', text.size()) == nullptr &&
                          std::memchr(text.data(), '\0', text.size()) == nullptr);
}

std::optional<std::string> link_below_root(std::string_view link, std::string_view dev_root) {
  // Both absolute or both relative, or the two cannot be compared.
  if (link.starts_with('/') != dev_root.starts_with('/')) return std::nullopt;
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
  if (relative.empty()) return std::nullopt;
  return relative;
}

std::string format_entry(const Entry& entry) {
  std::string text;
  auto line = [&text](std::string_view kind, std::string_view a, std::string_view b = {}) {
    text += kind;
    text += a;
    text += b;
    text += '\n';
  };
  for (const std::string& link : entry.links) line("S:", link);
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

}  // namespace udev_database
