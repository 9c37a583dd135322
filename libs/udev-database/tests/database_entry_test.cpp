#include "udev_database/database_entry.hpp"

#include <gtest/gtest.h>

namespace udev_database {
namespace {

TEST(DeviceId, NamesEachKindOfDevice) {
  const struct {
    DeviceIdentity device;
    std::optional<std::string> id;
  } cases[] = {
      {{"block", "/devices/virtual/block/loop0", 7, 0, std::nullopt}, "b7:0"},
      {{"mem", "/devices/virtual/mem/null", 1, 3, std::nullopt}, "c1:3"},
      {{"tty", "/devices/virtual/tty/ttyS0", 4, 64, std::nullopt}, "c4:64"},
      // A number wins over an interface index: an interface has none.
      {{"net", "/devices/virtual/net/lo", std::nullopt, std::nullopt, 1}, "n1"},
      {{"pci", "/devices/pci0000:00/0000:00:1f.2", std::nullopt, std::nullopt, std::nullopt}, "+pci:0000:00:1f.2"},
      {{"usb", "usb1", std::nullopt, std::nullopt, std::nullopt}, "+usb:usb1"},
      // A major alone is no device number.
      {{"block", "/devices/x/sda", 8, std::nullopt, std::nullopt}, "+block:sda"},
      {{"net", "/devices/virtual/net/lo", std::nullopt, std::nullopt, 0}, "+net:lo"},
      // Nothing that could make a safe file name.
      {{"", "/devices/x/y", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{"pci", "/devices/x/", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{"pci", "/devices/x/..", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{"a:b", "/devices/x/y", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
      {{"pci", "/devices/x/bad\nname", std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_id(c.device), c.id) << c.device.subsystem << " " << c.device.devpath;
  }
}

TEST(LinkBelowRoot, IsRelativeToTheDeviceRootOrLeftOut) {
  const struct {
    std::string link, root;
    std::optional<std::string> relative;
  } cases[] = {
      {"/dev/disk/by-id/x", "/dev", "disk/by-id/x"},
      {"/dev//disk/by-id/x", "/dev/", "disk/by-id/x"},
      {"/tmp/root/serial/ttyUSB0", "/tmp/root", "serial/ttyUSB0"},
      {"/dev/cdrom", "/dev", "cdrom"},
      {"/elsewhere/x", "/dev", std::nullopt},
      {"/devices/x", "/dev", std::nullopt},  // a prefix of the text is not a parent
      {"/dev", "/dev", std::nullopt},
      {"/dev/../etc/passwd", "/dev", std::nullopt},
      {"relative/link", "/dev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_below_root(c.link, c.root), c.relative) << c.link << " in " << c.root;
}

TEST(FitsOnALine, RefusesNewlinesAndNul) {
  EXPECT_TRUE(fits_on_a_line(""));
  EXPECT_TRUE(fits_on_a_line("Generic Flash Disk \t 8.07"));
  EXPECT_FALSE(fits_on_a_line("two\nlines"));
  EXPECT_FALSE(fits_on_a_line(std::string("nul\0inside", 10)));
}

TEST(FormatEntry, WritesTheLinesInTheirOrder) {
  Entry entry;
  entry.links = {"disk/by-id/usb-x", "disk/by-uuid/1234"};
  entry.usec_initialized = 1234567;
  entry.properties = {{"ID_BUS", "usb"}, {"ID_FS_UUID", "1234"}};
  entry.tags = {"seat", "uaccess"};
  entry.current_tags = {"uaccess"};
  EXPECT_EQ(format_entry(entry),
            "S:disk/by-id/usb-x\n"
            "S:disk/by-uuid/1234\n"
            "L:0\n"
            "I:1234567\n"
            "E:ID_BUS=usb\n"
            "E:ID_FS_UUID=1234\n"
            "G:seat\n"
            "G:uaccess\n"
            "Q:uaccess\n"
            "V:1\n");
}

// A device with nothing to say still gets a file: it marks it initialized.
TEST(FormatEntry, AnEmptyEntryIsJustTheVersion) {
  EXPECT_EQ(format_entry(Entry{}), "V:1\n");
  Entry only_time;
  only_time.usec_initialized = 0;
  EXPECT_EQ(format_entry(only_time), "I:0\nV:1\n");
}

// What korvid wrote before a restart reads back as it was written.
TEST(ParseEntry, ReadsBackWhatFormatEntryWrote) {
  Entry entry;
  entry.links = {"disk/by-id/usb-x", "disk/by-label/A B"};
  entry.usec_initialized = 1234567;
  entry.properties = {{"ID_BUS", "usb"}, {"EMPTY", ""}, {"WITH_EQUALS", "a=b"}};
  entry.tags = {"seat", "uaccess"};
  entry.current_tags = {"uaccess"};
  const StoredEntry stored = parse_entry(format_entry(entry));
  EXPECT_EQ(stored.links, entry.links);
  EXPECT_EQ(stored.usec_initialized, entry.usec_initialized);
  EXPECT_EQ(stored.properties, (std::vector<std::pair<std::string, std::string>>{
                                   {"ID_BUS", "usb"}, {"EMPTY", ""}, {"WITH_EQUALS", "a=b"}}));
  EXPECT_EQ(stored.tags, entry.tags);
  EXPECT_EQ(stored.current_tags, entry.current_tags);
}

// Another writer's file may hold anything: a line korvid would act on
// wrongly (a link leading out of the device root, a tag that is a path) is
// dropped, lines of other kinds are ignored, the rest still counts.
TEST(ParseEntry, SkipsWhatCannotBeTrusted) {
  const StoredEntry stored = parse_entry(
      "S:/etc/passwd\nS:../etc/passwd\nS:disk/../../x\nS:disk//x\nS:./x\nS:\nS:disk/by-uuid/ok\n"
      "I:12x\nI:\n"
      "E:=novalue\nE:NOEQUALS\nE:GOOD=1\n"
      "G:a/b\nG:..\nG:\nG:seat\nQ:x:y\n"
      "N:sda\nW:3\nL:0\nV:1\nX\n\nS:disk/by-id/last");
  EXPECT_EQ(stored.links, (std::vector<std::string>{"disk/by-uuid/ok", "disk/by-id/last"}));
  EXPECT_EQ(stored.usec_initialized, std::nullopt);
  EXPECT_EQ(stored.properties, (std::vector<std::pair<std::string, std::string>>{{"GOOD", "1"}}));
  EXPECT_EQ(stored.tags, std::vector<std::string>{"seat"});
  EXPECT_TRUE(stored.current_tags.empty());
}

}  // namespace
}  // namespace udev_database
