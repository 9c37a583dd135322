// Whether a device a database id names still exists, looked up in a
// fixture sysfs tree; and which stale links go.
#include "database_handover.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace korvid::database_handover {
namespace {

namespace fs = std::filesystem;

TEST(DeviceExists, LooksEachKindOfIdUpAndKeepsWhatItCannotLookUp) {
  korvid::testing::TempDir sysfs;
  fs::create_directories(sysfs / "dev/block");
  fs::create_directory_symlink("../../devices/virtual/block/loop0", sysfs / "dev/block/7:0");  // dangling is fine
  fs::create_directories(sysfs / "dev/char/1:3");
  fs::create_directories(sysfs / "class/net/eth0");
  std::ofstream(sysfs / "class/net/eth0/ifindex") << "2\n";
  fs::create_directories(sysfs / "class/sound/card0");
  fs::create_directories(sysfs / "bus/usb/devices/1-1");
  fs::create_directories(sysfs / "bus/pci/devices/0000:00:01.0");
  fs::create_directories(sysfs / "module/loop");
  const struct {
    const char* id;
    bool exists;
  } cases[] = {
      {"b7:0", true},           {"b7:1", false},
      {"c1:3", true},           {"c1:4", false},
      {"n2", true},             {"n3", false},
      {"+sound:card0", true},   {"+sound:card1", false},
      {"+usb:1-1", true},       {"+usb:1-2", false},
      {"+pci:0000:00:01.0", true},  // the sysname holds ":" itself
      {"+module:loop", true},   {"+module:nbd", false},
      // Not known to be gone: kept.
      {"+drivers:usb", true},   {"+nosuchsubsystem:x", true},
      {"nabc", true},           {"x1", true},
      {"b7", true},             {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(device_exists(c.id, sysfs.path().native()), c.exists) << c.id;
}

// Only a symbolic link that leads nowhere goes: not one to an existing
// node, not a file, not a directory.
TEST(RemoveDanglingLinks, RemovesOnlyLinksThatLeadNowhere) {
  korvid::testing::TempDir dev;
  fs::create_directories(dev / "disk/by-label");
  std::ofstream(dev / "sda");
  fs::create_symlink("../../gone", dev / "disk/by-label/GONE");
  fs::create_symlink("../../sda", dev / "disk/by-label/HERE");
  std::ofstream(dev / "disk/by-label/FILE");
  fs::create_directories(dev / "disk/by-label/DIR");
  const auto removed = remove_dangling_links(
      dev.path().native(),
      {"disk/by-label/GONE", "disk/by-label/HERE", "disk/by-label/FILE", "disk/by-label/DIR", "disk/by-label/NONE"});
  EXPECT_EQ(removed, std::vector<std::string>{"disk/by-label/GONE"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dev / "disk/by-label/GONE")));
  EXPECT_TRUE(fs::exists(dev / "disk/by-label/HERE"));
  EXPECT_TRUE(fs::exists(dev / "disk/by-label/FILE"));
  EXPECT_TRUE(fs::exists(dev / "disk/by-label/DIR"));
}

}  // namespace
}  // namespace korvid::database_handover
