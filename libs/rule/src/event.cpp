#include "rule/event.hpp"

#include <fmt/format.h>

namespace rule {

void set_device_root(Environment& env, std::string_view dev_root) { env.set("DEVROOT", std::string(dev_root)); }

void set_devnode(Environment& env, std::string_view dev_root) {
  if (const auto devname = env.get("DEVNAME")) env.set("DEVNODE", fmt::format("{}/{}", dev_root, *devname));
}

std::vector<std::string> take_event_links(const std::optional<std::string>& before, Environment& env) {
  std::string now = env.get("SYMLINKS").value_or("");
  if (before && now.starts_with(*before)) now.erase(0, before->size());
  std::vector<std::string> entries = list_entries(now);
  std::string list;
  for (const std::string& entry : entries) {
    list += entry;
    list += '\0';
  }
  if (list.empty())
    env.unset("SYMLINKS");
  else
    env.set("SYMLINKS", std::move(list));
  return entries;
}

}  // namespace rule
