// What udevadm info makes of the properties korvid stores.
#include "udevadm_info.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace korvidctl::udevadm {
namespace {

using Properties = std::vector<std::pair<std::string, std::string>>;

// The stored SYMLINKS value ends each entry with a NUL and lists /dev/disk/by-id/a twice. The
// expected links keep first-seen order and drop the duplicate, and link_names hold the same paths
// without the leading "/dev/".
TEST(UdevadmClientDevice, ShowsWhatALibudevClientReads) {
  const std::string links = std::string("/dev/disk/by-id/a") + '\0' + "/dev/disk/by-id/b" + '\0' +
                            "/dev/disk/by-id/a" + '\0';
  const nlohmann::json stored = {
      {"ACTION", "add"},        {"SEQNUM", "12"},          {"DEVPATH", "/devices/virtual/block/loop0"},
      {"DEVNAME", "loop0"},     {"DEVNODE", "/dev/loop0"}, {"DEVROOT", "/dev"},
      {"SYMLINKS", links},      {"OWNER", "root"},         {"GROUP", "disk"},
      {"MODE", "0660"},         {"SUBSYSTEM", "block"},    {"TAGS", std::string("systemd") + '\0' + "seat" + '\0'},
      {"ID_LIST", std::string("x") + '\0' + "y" + '\0'},   {"USEC_INITIALIZED", "77"},
  };
  const ClientDevice device = client_device(stored, "/dev/loop0");
  EXPECT_EQ(device.devpath, "/devices/virtual/block/loop0");
  EXPECT_EQ(device.node, "/dev/loop0");
  EXPECT_EQ(device.node_name, "loop0");
  EXPECT_EQ(device.links, (std::vector<std::string>{"/dev/disk/by-id/a", "/dev/disk/by-id/b"}));
  EXPECT_EQ(device.link_names, (std::vector<std::string>{"disk/by-id/a", "disk/by-id/b"}));
  // Properties come out sorted by name, and ACTION, SEQNUM, OWNER, GROUP, MODE, DEVNODE and
  // DEVROOT do not appear. DEVNAME becomes the full node path and SYMLINKS turns into DEVLINKS.
  // NUL-separated lists become space-separated, and TAGS becomes ":systemd:seat:", with colons on
  // both ends.
  EXPECT_EQ(device.properties, (Properties{{"DEVLINKS", "/dev/disk/by-id/a /dev/disk/by-id/b"},
                                           {"DEVNAME", "/dev/loop0"},
                                           {"DEVPATH", "/devices/virtual/block/loop0"},
                                           {"ID_LIST", "x y"},
                                           {"SUBSYSTEM", "block"},
                                           {"TAGS", ":systemd:seat:"},
                                           {"USEC_INITIALIZED", "77"}}));
}

TEST(UdevadmClientDevice, ADeviceWithoutANode) {
  const nlohmann::json stored = {{"DEVPATH", "/devices/virtual/net/lo"}, {"SUBSYSTEM", "net"}, {"INTERFACE", "lo"}};
  // Without DEVNAME or DEVNODE, both node fields are nullopt and no DEVNAME or DEVLINKS property
  // is produced.
  const ClientDevice device = client_device(stored, "/devices/virtual/net/lo");
  EXPECT_EQ(device.node, std::nullopt);
  EXPECT_EQ(device.node_name, std::nullopt);
  EXPECT_TRUE(device.links.empty());
  EXPECT_EQ(device.properties, (Properties{{"DEVPATH", "/devices/virtual/net/lo"}, {"INTERFACE", "lo"},
                                           {"SUBSYSTEM", "net"}}));
}

// The roots are read from the environment. They are set with overwrite 1 and unset afterwards, and
// a failed EXPECT does not return, so the unsets still run.
TEST(UdevadmClientDevice, DeviceArguments) {
  ::setenv("KORVID_DEV_ROOT", "/tmp/devroot", 1);
  ::setenv("KORVID_SYSFS_ROOT", "/tmp/sysroot", 1);
  // Node names, bare or under /dev, map under the device root ("sda" gives "/tmp/devroot/sda").
  // Sysfs paths, whether under /sys, under the sysfs root or under neither, reduce to a devpath
  // with one leading slash.
  const struct {
    std::string_view argument, asked;
  } cases[] = {
      {"/dev/sda", "/tmp/devroot/sda"},
      {"sda", "/tmp/devroot/sda"},
      {"/dev/disk/by-id/x", "/tmp/devroot/disk/by-id/x"},
      {"/sys/devices/virtual/mem/null", "/devices/virtual/mem/null"},
      {"/tmp/sysroot/devices/virtual/mem/null", "/devices/virtual/mem/null"},
      {"/devices/virtual/mem/null", "/devices/virtual/mem/null"},
      {"devices/virtual/mem/null", "/devices/virtual/mem/null"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_name_of(c.argument), c.asked) << c.argument;
  ::unsetenv("KORVID_DEV_ROOT");
  ::unsetenv("KORVID_SYSFS_ROOT");
}

}  // namespace
}  // namespace korvidctl::udevadm
