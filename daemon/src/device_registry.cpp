#include "device_registry.hpp"

#include <mutex>

namespace korvid::device_registry {

void DeviceRegistry::insert(std::string devpath, std::shared_ptr<const Device> device) {
  std::shared_ptr<const Device> replaced;
  std::unique_lock lock(mutex_);
  auto [it, inserted] = devices_.try_emplace(std::move(devpath), device);
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(device);
  }
  lock.unlock();  // the replaced device is released outside the lock
}

bool DeviceRegistry::replace(std::string_view devpath, const std::shared_ptr<const Device>& expected,
                             std::shared_ptr<const Device> device) {
  std::unique_lock lock(mutex_);
  const auto it = devices_.find(devpath);
  if (it == devices_.end() || it->second != expected) return false;
  it->second.swap(device);
  lock.unlock();  // the replaced device is released outside the lock
  return true;
}

std::shared_ptr<const Device> DeviceRegistry::lookup(std::string_view devpath) const {
  std::shared_lock lock(mutex_);
  const auto it = devices_.find(devpath);
  return it == devices_.end() ? nullptr : it->second;
}

bool DeviceRegistry::contains(std::string_view devpath) const {
  std::shared_lock lock(mutex_);
  return devices_.find(devpath) != devices_.end();
}

void DeviceRegistry::remove(std::string_view devpath) {
  // Released here, outside the lock.
  const std::shared_ptr<const Device> removed = take(devpath);
}

std::shared_ptr<const Device> DeviceRegistry::take(std::string_view devpath) {
  std::unique_lock lock(mutex_);
  const auto it = devices_.find(devpath);
  if (it == devices_.end()) return nullptr;
  std::shared_ptr<const Device> taken = std::move(it->second);
  devices_.erase(it);
  return taken;
}

std::vector<std::pair<std::string, std::shared_ptr<const Device>>> DeviceRegistry::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::string, std::shared_ptr<const Device>>> devices;
  devices.reserve(devices_.size());
  for (const auto& entry : devices_) devices.emplace_back(entry.first, entry.second);
  return devices;
}

std::size_t DeviceRegistry::size() const {
  std::shared_lock lock(mutex_);
  return devices_.size();
}

std::vector<std::pair<std::string, std::string>> DeviceRegistry::move_children(std::string_view from,
                                                                              std::string_view to) {
  const std::string prefix = std::string(from) + "/";
  std::vector<std::pair<std::string, std::string>> moved;
  std::unique_lock lock(mutex_);
  for (const auto& [devpath, device] : devices_) {
    if (devpath.starts_with(prefix)) moved.emplace_back(devpath, std::string(to) + devpath.substr(from.size()));
  }
  for (const auto& [old_path, new_path] : moved) {
    auto node = devices_.extract(old_path);
    auto device = std::make_shared<Device>(*node.mapped());
    device->environment.set("DEVPATH", new_path);
    devices_.insert_or_assign(new_path, std::move(device));
  }
  return moved;
}

}  // namespace korvid::device_registry
