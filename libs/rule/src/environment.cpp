#include <algorithm>

#include "rule/engine.hpp"

namespace rule {

namespace {

const std::shared_ptr<const EngineSettings>& default_settings() {
  static const auto* settings = new std::shared_ptr<const EngineSettings>(std::make_shared<const EngineSettings>());
  return *settings;
}

}  // namespace

Environment::Environment() : settings_(default_settings()) {}

Environment::Environment(EngineSettings settings)
    : settings_(std::make_shared<const EngineSettings>(std::move(settings))) {}

std::vector<Environment::Property>::const_iterator Environment::find(std::string_view key) const {
  const auto it = std::lower_bound(properties_.begin(), properties_.end(), key,
                                   [](const Property& property, std::string_view k) { return property.first < k; });
  return it != properties_.end() && it->first == key ? it : properties_.end();
}

std::optional<std::string> Environment::get(std::string_view key) const {
  const auto it = find(key);
  if (it == properties_.end()) return std::nullopt;
  return it->second;
}

bool Environment::contains(std::string_view key) const {
  return find(key) != properties_.end();
}

void Environment::set(std::string key, std::string value) {
  const auto it = std::lower_bound(properties_.begin(), properties_.end(), key,
                                   [](const Property& property, const std::string& k) { return property.first < k; });
  if (it != properties_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    properties_.emplace(it, std::move(key), std::move(value));
  }
}

void Environment::unset(std::string_view key) {
  const auto it = find(key);
  if (it != properties_.end()) properties_.erase(it);
}

void Environment::add(std::string key, std::string_view value) {
  auto it = std::lower_bound(properties_.begin(), properties_.end(), key,
                                   [](const Property& property, const std::string& k) { return property.first < k; });
  if (it == properties_.end() || it->first != key) it = properties_.emplace(it, std::move(key), std::string());
  it->second += value;
  it->second += '\0';
}

std::vector<std::string> list_entries(std::string_view value) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start < value.size()) {
    std::size_t end = value.find('\0', start);
    if (end == std::string_view::npos) end = value.size();
    entries.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::unordered_map<std::string, std::string> Environment::snapshot() const {
  return {properties_.begin(), properties_.end()};
}

}  // namespace rule
