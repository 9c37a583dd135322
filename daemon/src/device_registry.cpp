#include "device_registry.hpp"

#include <mutex>

namespace korvid::device_registry {

namespace {

// A device whose DEVPATH property is not its key (a rule changed DEVPATH):
// the key's text lives with the device, in the handle's shared block.
struct KeyedDevice {
  std::shared_ptr<const Device> device;
  std::string key;
};

// The device as the table keeps it, trimmed to exact size, and the text its
// key views: its own DEVPATH value when that is the key, else a copy kept
// alive by the returned handle.
std::pair<std::string_view, std::shared_ptr<const Device>> sealed(std::string_view devpath,
                                                                  std::shared_ptr<Device> device) {
  device->environment.compact();
  if (const auto own = device->environment.view("DEVPATH"); own && *own == devpath) return {*own, std::move(device)};
  auto keyed = std::make_shared<KeyedDevice>(KeyedDevice{std::move(device), std::string(devpath)});
  const std::string_view key = keyed->key;
  const Device* raw = keyed->device.get();
  return {key, std::shared_ptr<const Device>(std::move(keyed), raw)};
}

}  // namespace

std::shared_ptr<const Device> DeviceRegistry::store(std::string_view key, std::shared_ptr<const Device> device) {
  const auto it = devices_.find(key);
  if (it == devices_.end()) {
    devices_.emplace(key, std::move(device));
    return nullptr;
  }
  // The old key views the old device's text: the node takes the new one's.
  auto node = devices_.extract(it);
  std::shared_ptr<const Device> replaced = std::exchange(node.mapped(), std::move(device));
  node.key() = key;
  devices_.insert(std::move(node));
  return replaced;
}

void DeviceRegistry::insert(std::string_view devpath, std::shared_ptr<Device> device) {
  auto [key, stored] = sealed(devpath, std::move(device));
  std::unique_lock lock(mutex_);
  const std::shared_ptr<const Device> replaced = store(key, std::move(stored));
  lock.unlock();  // the replaced device is released outside the lock
}

bool DeviceRegistry::replace(std::string_view devpath, const std::shared_ptr<const Device>& expected,
                             std::shared_ptr<Device> device) {
  auto [key, stored] = sealed(devpath, std::move(device));
  std::unique_lock lock(mutex_);
  const auto it = devices_.find(devpath);
  if (it == devices_.end() || it->second != expected) return false;
  const std::shared_ptr<const Device> replaced = store(key, std::move(stored));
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

std::vector<std::pair<std::string_view, std::shared_ptr<const Device>>> DeviceRegistry::snapshot() const {
  std::vector<std::pair<std::string_view, std::shared_ptr<const Device>>> devices;
  std::shared_lock lock(mutex_);
  devices.reserve(devices_.size());
  for (const auto& entry : devices_) devices.emplace_back(entry);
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
  std::vector<std::shared_ptr<const Device>> released;  // outside the lock
  std::unique_lock lock(mutex_);
  for (const auto& [devpath, device] : devices_) {
    if (devpath.starts_with(prefix))
      moved.emplace_back(devpath, std::string(to) + std::string(devpath.substr(from.size())));
  }
  for (const auto& [old_path, new_path] : moved) {
    auto node = devices_.extract(old_path);
    auto device = std::make_shared<Device>(*node.mapped());
    released.push_back(std::move(node.mapped()));
    device->environment.set("DEVPATH", new_path);
    auto [key, stored] = sealed(new_path, std::move(device));
    if (auto replaced = store(key, std::move(stored))) released.push_back(std::move(replaced));
  }
  lock.unlock();
  return moved;
}

}  // namespace korvid::device_registry
