// The device table: keys that are the device's own DEVPATH and keys that are
// not, replacement, snapshots that outlive changes, and renamed subtrees.
#include "device_registry.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

namespace korvid::device_registry {
namespace {

// Sets DEVPATH only for a non-empty devpath, so a case can model a device without one; NAME tells
// the instances under one key apart.
std::shared_ptr<Device> device_at(const std::string& devpath, const std::string& name) {
  auto device = std::make_shared<Device>();
  if (!devpath.empty()) device->environment.set("DEVPATH", devpath);
  device->environment.set("NAME", name);
  return device;
}

// Gives "none" for a null pointer and "?" for a device without NAME, so a missed lookup shows as a
// plain value in a failed EXPECT_EQ.
std::string name_of(const std::shared_ptr<const Device>& device) {
  return device ? device->environment.get("NAME").value_or("?") : "none";
}

// Key -> NAME, as the snapshot lists it.
std::map<std::string, std::string> listed(const DeviceRegistry& registry) {
  std::map<std::string, std::string> names;
  // std::map sorts by key, so the comparison does not depend on the order in which the snapshot
  // yields its pairs.
  for (const auto& [devpath, device] : registry.snapshot()) names.emplace(devpath, name_of(device));
  return names;
}

TEST(DeviceRegistry, KeysWhetherOrNotTheyAreTheDevicesOwnDevpath) {
  struct Case {
    std::string key, devpath;  // devpath: the device's DEVPATH property ("" for none)
  };
  // One key equal to its device's DEVPATH, one whose device carries a different DEVPATH, one
  // device with none, and one key below the first.
  const std::vector<Case> cases = {
      {"/devices/a", "/devices/a"},
      {"/devices/b", "/devices/renamed-by-a-rule"},
      {"/devices/c", ""},
      {"/devices/a/child", "/devices/a/child"},
  };
  DeviceRegistry registry;
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    registry.insert(c.key, device_at(c.devpath, "first " + c.key));
    expected[c.key] = "first " + c.key;
  }
  EXPECT_EQ(listed(registry), expected);
  // Replacing each device releases the one whose text the key viewed.
  for (const Case& c : cases) {
    // The key goes in as a temporary that dies after the call; the lookups below must still find
    // it.
    registry.insert(std::string(c.key), device_at(c.devpath, "second " + c.key));
    expected[c.key] = "second " + c.key;
  }
  EXPECT_EQ(listed(registry), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_TRUE(registry.contains(c.key));
    EXPECT_EQ(name_of(registry.lookup(c.key)), "second " + c.key);
    if (!c.devpath.empty()) {
      EXPECT_EQ(registry.lookup(c.key)->environment.get("DEVPATH"), c.devpath);
    }
  }
  // Entries are found by the key they were inserted under, not by the DEVPATH property a device
  // carries.
  EXPECT_EQ(registry.lookup("/devices/renamed-by-a-rule"), nullptr);
  // Replacing kept one entry per key: four, not eight.
  EXPECT_EQ(registry.size(), cases.size());
}

// A snapshot's keys stay readable while their devices are held, after the
// registry replaced or dropped them.
TEST(DeviceRegistry, SnapshotKeysOutliveReplacementAndRemoval) {
  DeviceRegistry registry;
  registry.insert("/devices/own", device_at("/devices/own", "own"));
  registry.insert("/devices/kept", device_at("/devices/other", "kept"));
  // The snapshot is taken before both changes and read after them.
  auto snapshot = registry.snapshot();
  registry.insert("/devices/own", device_at("/devices/own", "new own"));
  registry.remove("/devices/kept");
  std::map<std::string, std::string> seen;
  for (const auto& [devpath, device] : snapshot) seen.emplace(devpath, name_of(device));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"/devices/own", "own"}, {"/devices/kept", "kept"}}));
  EXPECT_EQ(listed(registry), (std::map<std::string, std::string>{{"/devices/own", "new own"}}));
}

TEST(DeviceRegistry, ReplaceOnlyWhileTheKeyHoldsTheExpectedDevice) {
  DeviceRegistry registry;
  registry.insert("/devices/x", device_at("/devices/x", "one"));
  const auto one = registry.lookup("/devices/x");
  EXPECT_TRUE(registry.replace("/devices/x", one, device_at("/devices/x", "two")));
  // one is stale now that the key holds "two", so this replace fails and "two" stays.
  EXPECT_FALSE(registry.replace("/devices/x", one, device_at("/devices/x", "stale")));
  // A key without an entry fails as well.
  EXPECT_FALSE(registry.replace("/devices/gone", one, device_at("/devices/gone", "none")));
  EXPECT_EQ(listed(registry), (std::map<std::string, std::string>{{"/devices/x", "two"}}));
  const auto taken = registry.take("/devices/x");
  EXPECT_EQ(name_of(taken), "two");
  // take removed the entry, so a second take gets null.
  EXPECT_EQ(registry.take("/devices/x"), nullptr);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(DeviceRegistry, MoveChildrenRenamesTheSubtreeOnly) {
  DeviceRegistry registry;
  registry.insert("/devices/net/old", device_at("/devices/net/old", "parent"));
  registry.insert("/devices/net/old/queues/rx-0", device_at("/devices/net/old/queues/rx-0", "rx"));
  registry.insert("/devices/net/old/queues/tx-0", device_at("/devices/net/old/queues/tx-0", "tx"));
  // The sibling shares the text prefix "/devices/net/old" but is not below it; it and the parent
  // keep their keys.
  registry.insert("/devices/net/older", device_at("/devices/net/older", "sibling"));
  auto moved = registry.move_children("/devices/net/old", "/devices/net/new");
  // Sorted because the test does not rely on the order in which move_children returns its pairs.
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(moved, (std::vector<std::pair<std::string, std::string>>{
                       {"/devices/net/old/queues/rx-0", "/devices/net/new/queues/rx-0"},
                       {"/devices/net/old/queues/tx-0", "/devices/net/new/queues/tx-0"}}));
  EXPECT_EQ(listed(registry), (std::map<std::string, std::string>{{"/devices/net/old", "parent"},
                                                                  {"/devices/net/new/queues/rx-0", "rx"},
                                                                  {"/devices/net/new/queues/tx-0", "tx"},
                                                                  {"/devices/net/older", "sibling"}}));
  // A moved device's DEVPATH property follows its new key.
  EXPECT_EQ(registry.lookup("/devices/net/new/queues/rx-0")->environment.get("DEVPATH"),
            "/devices/net/new/queues/rx-0");
}

}  // namespace
}  // namespace korvid::device_registry
