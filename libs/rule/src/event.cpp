/*
 * Derives the properties an event needs from an Environment: DEVROOT, DEVNODE, and the final TAGS,
 * CURRENT_TAGS and SYMLINKS lists. Lists are NUL-terminated entries as Environment::add builds
 * them. When the value held before the rules ran is a prefix of the current one, only the part
 * added since counts as belonging to this event.
 */
#include "rule/event.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace rule {

void set_device_root(Environment& env, std::string_view dev_root) { env.set("DEVROOT", std::string(dev_root)); }

void set_devnode(Environment& env, std::string_view dev_root) {
  // Example: dev_root "/dev" and DEVNAME "sda" give DEVNODE "/dev/sda"; without DEVNAME nothing
  // changes. The text is formatted before set runs, while devname still points into env.
  if (const auto devname = env.view("DEVNAME")) env.set("DEVNODE", fmt::format("{}/{}", dev_root, *devname));
}

namespace {

// Sets key to the list of `entries` (each NUL-terminated), or unsets it.
void set_list(Environment& env, const char* key, const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) {
    list += entry;
    list += '\0';
  }
  // An empty entry list unsets the key rather than leaving an empty value.
  if (list.empty())
    env.unset(key);
  else
    env.set(key, std::move(list));
}

// Keeps the order of first appearance; each check is a linear search.
void append_unique(std::vector<std::string>& list, std::vector<std::string> entries) {
  for (std::string& entry : entries) {
    if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(std::move(entry));
  }
}

}  // namespace

void settle_event_tags(const std::optional<std::string>& before, Environment& env) {
  const std::string now = env.get("TAGS").value_or("");
  std::vector<std::string> tags, current;
  // Example: before "a\0" and TAGS "a\0b\0a\0" give CURRENT_TAGS "b\0a\0" and TAGS "a\0b\0". When
  // before is not a prefix, every tag counts as current and TAGS equals CURRENT_TAGS.
  if (before && now.starts_with(*before)) {
    append_unique(tags, list_entries(*before));
    append_unique(current, list_entries(std::string_view(now).substr(before->size())));
  } else {
    append_unique(current, list_entries(now));
  }
  append_unique(tags, current);
  set_list(env, "TAGS", tags);
  set_list(env, "CURRENT_TAGS", current);
}

std::vector<std::string> take_event_links(const std::optional<std::string>& before, Environment& env) {
  std::string now = env.get("SYMLINKS").value_or("");
  // Links from before are dropped; only the ones added since stay in SYMLINKS and are returned,
  // with duplicates kept.
  if (before && now.starts_with(*before)) now.erase(0, before->size());
  std::vector<std::string> entries = list_entries(now);
  set_list(env, "SYMLINKS", entries);
  return entries;
}

}  // namespace rule
