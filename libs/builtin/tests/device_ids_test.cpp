// The sysfs built-ins over fake sysfs trees: each test builds the
// directories, attributes and subsystem links a kernel would show.

#include "builtin/device_ids.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace builtin {
namespace {

namespace fs = std::filesystem;
using Props = std::map<std::string, std::string>;

// Builds a throwaway tree under a TempDir that SysfsTree reads as its root. Devpaths are given as
// in sysfs, with a leading slash that each helper drops before joining them under the root. A
// subsystem becomes a directory under bus/ plus an absolute "subsystem" link into it.
class FakeSysfs {
 public:
  // A device directory with a subsystem link (none when empty).
  void device(const std::string& devpath, const std::string& subsystem = {}) {
    // create_directories also makes every ancestor, so a devpath's parents exist as plain
    // directories without subsystem links unless they are listed themselves.
    fs::create_directories(root() / devpath.substr(1));
    if (subsystem.empty()) return;
    // Two devices of one subsystem share its bus directory, and create_directories does not fail
    // when it exists already.
    fs::create_directories(root() / "bus" / subsystem);
    fs::create_symlink(root() / "bus" / subsystem, root() / devpath.substr(1) / "subsystem");
  }
  void file(const std::string& devpath, const std::string& name, const std::string& text) {
    // The text is written exactly as given. Tests end values in "\n", as a kernel attribute does,
    // because the readers trim it.
    std::ofstream(root() / devpath.substr(1) / name) << text;
  }
  void link(const std::string& devpath, const std::string& name, const fs::path& target) {
    // The target is used as given, so an absolute path into another TempDir makes a link leading
    // out of the tree.
    fs::create_symlink(target, root() / devpath.substr(1) / name);
  }
  fs::path root() const { return dir_.path(); }
  // Each call opens a fresh SysfsTree on the temp root.
  SysfsTree tree() const { return SysfsTree(root().string()); }

 private:
  korvid::testing::TempDir dir_;
};

// Copies outcome.set into a map so comparisons ignore order; for a repeated key the map keeps the
// first value.
Props props(const rule::BuiltinOutcome& outcome) { return Props(outcome.set.begin(), outcome.set.end()); }

// Each case lists devices with their subsystems, an empty one meaning no link, and the ID_PATH
// expected for the target devpath. ID_PATH_TAG is checked as path_tag of that value instead of
// being spelled out.
TEST(PathId, BuildsThePathFromTheParentChain) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> devices;  // devpath, subsystem
    std::string devpath;
    std::string expected;  // empty: nothing set
  };
  const std::vector<Case> cases = {
      {"virtio disk on pci",
       {{"/devices/pci0000:00", ""},
        {"/devices/pci0000:00/0000:00:02.0", "pci"},
        {"/devices/pci0000:00/0000:00:02.0/virtio1", "virtio"},
        {"/devices/pci0000:00/0000:00:02.0/virtio1/block", ""},
        {"/devices/pci0000:00/0000:00:02.0/virtio1/block/vda", "block"}},
       "/devices/pci0000:00/0000:00:02.0/virtio1/block/vda",
       "pci-0000:00:02.0"},
      {"sata disk: the ata port stands for the scsi address",
       {{"/devices/pci0000:00/0000:00:1f.2", "pci"},
        {"/devices/pci0000:00/0000:00:1f.2/ata3", ""},
        {"/devices/pci0000:00/0000:00:1f.2/ata3/host2", "scsi"},
        {"/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0", "scsi"},
        {"/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0", "scsi"},
        {"/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sda", "block"}},
       "/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0/block/sda",
       "pci-0000:00:1f.2-ata-3"},
      {"usb stick: interface path without the bus number, then scsi",
       {{"/devices/pci0000:00/0000:00:14.0", "pci"},
        {"/devices/pci0000:00/0000:00:14.0/usb1", "usb"},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2", "usb"},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb"},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0", "scsi"},
        {"/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "block"}},
       "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
       "pci-0000:00:14.0-usb-0:2:1.0-scsi-6:0:0:0"},
      {"virtio-mmio on a platform bus",
       {{"/devices/platform/a000000.virtio_mmio", "platform"},
        {"/devices/platform/a000000.virtio_mmio/virtio0", "virtio"},
        {"/devices/platform/a000000.virtio_mmio/virtio0/block/vda", "block"}},
       "/devices/platform/a000000.virtio_mmio/virtio0/block/vda",
       "platform-a000000.virtio_mmio"},
      {"virtual device: no path", {{"/devices/virtual/block/loop0", "block"}}, "/devices/virtual/block/loop0", ""},
      {"a devpath that climbs out", {}, "/devices/../../etc", ""},
  };
  // A fresh tree per case keeps the cases from seeing each other's devices.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs;
    for (const auto& [devpath, subsystem] : c.devices) sysfs.device(devpath, subsystem);
    const Props got = props(path_id(sysfs.tree(), c.devpath));
    // An empty expectation means path_id sets neither property. That holds for the virtual loop
    // device and for the devpath with "..", which valid_devpath refuses before any read.
    if (c.expected.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, (Props{{"ID_PATH", c.expected}, {"ID_PATH_TAG", path_tag(c.expected)}}));
    }
  }
}

// The namespace and its partition must get the same path. The "1" of "nvme-1" matches the
// namespace's nsid file, and the partition is marked only by its partition file.
TEST(PathId, NvmeNamespaceAndPartitionsShareTheDisksPath) {
  FakeSysfs sysfs;
  const std::string controller = "/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
  sysfs.device("/devices/pci0000:00/0000:00:1d.0", "pci");
  sysfs.device("/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0", "pci");
  sysfs.device(controller, "nvme");
  sysfs.device(controller + "/nvme0n1", "block");
  sysfs.file(controller + "/nvme0n1", "nsid", "1\n");
  sysfs.device(controller + "/nvme0n1/nvme0n1p2", "block");
  sysfs.file(controller + "/nvme0n1/nvme0n1p2", "partition", "2\n");
  // In the tag, ":" and "." each become "_".
  const Props expected{{"ID_PATH", "pci-0000:3d:00.0-nvme-1"}, {"ID_PATH_TAG", "pci-0000_3d_00_0-nvme-1"}};
  EXPECT_EQ(props(path_id(sysfs.tree(), controller + "/nvme0n1")), expected);
  EXPECT_EQ(props(path_id(sysfs.tree(), controller + "/nvme0n1/nvme0n1p2")), expected);
}

// safe_text trims, turns each run of whitespace into one "_", replaces "/", "\" and quotes with
// "_", and turns ".." into "_". encode_text writes "/", space and "\" as \xNN escapes.
TEST(SafeValues, TagSafeTextAndEncoding) {
  EXPECT_EQ(path_tag("pci-0000:00:14.0-usb-0:2:1.0"), "pci-0000_00_14_0-usb-0_2_1_0");
  EXPECT_EQ(safe_text("  SanDisk  Ultra Fit \n"), "SanDisk_Ultra_Fit");
  EXPECT_EQ(safe_text("a/b\\c\"d"), "a_b_c_d");
  EXPECT_EQ(safe_text(".."), "_");
  EXPECT_EQ(encode_text("my/disk"), "my\\x2fdisk");
  EXPECT_EQ(encode_text("two words"), "two\\x20words");
  EXPECT_EQ(encode_text("plain-Label_1"), "plain-Label_1");
  // Nothing but bytes to encode: four times the length, and still room for
  // what libblkid needs at the end.
  EXPECT_EQ(encode_text("/"), "\\x2f");
  EXPECT_EQ(encode_text("/ \\"), "\\x2f\\x20\\x5c");
  // Encoding stops at the first NUL, so the "/" after it never appears.
  EXPECT_EQ(encode_text(std::string_view("a\0/", 3)), "a");
}

// A USB serial adapter: a usb device with ids, names and a serial, its interface 1-1:1.0 with an
// interface number and a driver link, and a tty below it. Only the pci function, device, interface
// and tty get subsystem links; usb1 and ttyUSB0 are plain directories.
class UsbTree : public ::testing::Test {
 protected:
  void SetUp() override {
    sysfs_.device("/devices/pci0000:00/0000:00:14.0", "pci");
    sysfs_.device(device_, "usb");
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"idVendor", "0403\n"}, {"idProduct", "6001\n"}, {"bcdDevice", "0600\n"},
             {"manufacturer", "FTDI\n"}, {"product", "FT232R USB UART\n"}, {"serial", "A50285BI\n"}})
      sysfs_.file(device_, name, value);
    sysfs_.device(interface_, "usb");
    sysfs_.file(interface_, "bInterfaceNumber", "00\n");
    fs::create_directories(sysfs_.root() / "bus/usb/drivers/ftdi_sio");
    sysfs_.link(interface_, "driver", sysfs_.root() / "bus/usb/drivers/ftdi_sio");
    sysfs_.device(tty_, "tty");
  }

  FakeSysfs sysfs_;
  const std::string device_ = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  const std::string interface_ = device_ + "/1-1:1.0";
  const std::string tty_ = interface_ + "/ttyUSB0/tty/ttyUSB0";
};

// Starting from the tty, usb_id reaches the interface and the device. ID_SERIAL joins the
// manufacturer, the product with spaces made "_", and the serial. The _ENC values escape the
// spaces instead.
TEST_F(UsbTree, UsbIdReadsTheNearestUsbDeviceAndInterface) {
  EXPECT_EQ(props(usb_id(sysfs_.tree(), tty_)), (Props{{"ID_VENDOR", "FTDI"},
                                                       {"ID_VENDOR_ENC", "FTDI"},
                                                       {"ID_VENDOR_ID", "0403"},
                                                       {"ID_MODEL", "FT232R_USB_UART"},
                                                       {"ID_MODEL_ENC", "FT232R\\x20USB\\x20UART"},
                                                       {"ID_MODEL_ID", "6001"},
                                                       {"ID_REVISION", "0600"},
                                                       {"ID_SERIAL", "FTDI_FT232R_USB_UART_A50285BI"},
                                                       {"ID_SERIAL_SHORT", "A50285BI"},
                                                       {"ID_BUS", "usb"},
                                                       {"ID_USB_INTERFACE_NUM", "00"},
                                                       {"ID_USB_DRIVER", "ftdi_sio"}}));
  // Outside USB: nothing.
  sysfs_.device("/devices/platform/serial8250/tty/ttyS0", "tty");
  // A tty with no usb parent sets nothing at all.
  EXPECT_TRUE(usb_id(sysfs_.tree(), "/devices/platform/serial8250/tty/ttyS0").set.empty());
}

// Without manufacturer, product and serial, ID_SERIAL falls back to the vendor and product ids
// joined by "_", and ID_SERIAL_SHORT is left out.
TEST_F(UsbTree, UsbIdWithoutNamesFallsBackToTheIds) {
  fs::remove(sysfs_.root() / device_.substr(1) / "manufacturer");
  fs::remove(sysfs_.root() / device_.substr(1) / "product");
  fs::remove(sysfs_.root() / device_.substr(1) / "serial");
  const Props got = props(usb_id(sysfs_.tree(), tty_));
  EXPECT_EQ(got.at("ID_SERIAL"), "0403_6001");
  EXPECT_EQ(got.count("ID_SERIAL_SHORT"), 0u);
}

// attr takes each attribute from the first device in the chain that has it: idVendor from the usb
// device, bInterfaceNumber from the interface. When no device has the attribute, nothing is set.
TEST_F(UsbTree, AttrTakesTheNearestParentThatHasIt) {
  EXPECT_EQ(props(attr(sysfs_.tree(), tty_, "VID", "idVendor")), (Props{{"VID", "0403"}}));
  EXPECT_EQ(props(attr(sysfs_.tree(), tty_, "NUM", "bInterfaceNumber")), (Props{{"NUM", "00"}}));
  EXPECT_TRUE(attr(sysfs_.tree(), tty_, "X", "no_such_attribute").set.empty());
}

// Neither a link in the device's directory nor a link on the way is
// followed out of the tree, and a read stops at 4 KiB.
TEST_F(UsbTree, ReadsStayInsideSysfsAndAreBounded) {
  // The secret sits in a second TempDir, outside the fake root.
  const korvid::testing::TempDir outside;
  std::ofstream(outside / "secret") << "do not read\n";
  // A link in the device's own directory pointing out of the tree.
  sysfs_.link(tty_, "leak", outside / "secret");
  EXPECT_TRUE(attr(sysfs_.tree(), tty_, "X", "leak").set.empty());
  // A link standing in for a whole device directory, met on the way to the attribute.
  fs::create_symlink(outside.path(), sysfs_.root() / "devices/elsewhere");
  EXPECT_TRUE(attr(sysfs_.tree(), "/devices/elsewhere", "X", "secret").set.empty());
  // A devpath climbing out with "..", which valid_devpath refuses before any open.
  EXPECT_TRUE(attr(sysfs_.tree(), "/devices/../" + outside.path().filename().string(), "X", "secret").set.empty());

  // 10000 bytes are cut to exactly kMaxAttribute rather than refused.
  sysfs_.file(tty_, "big", std::string(10000, 'a'));
  EXPECT_EQ(props(attr(sysfs_.tree(), tty_, "BIG", "big")).at("BIG").size(), kMaxAttribute);
}

// Each case puts a storage device named after its bus below a pci function, with a disk "xda"
// below it and a partition "xda1" below that. The partition must give exactly the disk's
// properties. on_disk places the attributes in the disk's own directory, as virtio does, and
// otherwise in the storage device's.
TEST(DiskId, SerialModelWwidAndBusFromTheParents) {
  struct Case {
    std::string name;
    std::string bus;
    Props attributes;  // of the storage device below the pci function
    bool on_disk;      // the attributes sit in the disk's own directory (virtio)
    Props expected;
  };
  const std::vector<Case> cases = {
      {"virtio with a serial", "virtio", {{"serial", "vd-serial-1"}}, true,
       {{"ID_SERIAL", "vd-serial-1"}, {"ID_SERIAL_SHORT", "vd-serial-1"}, {"ID_BUS", "virtio"}}},
      {"virtio without a serial", "virtio", {{"serial", ""}}, true, {}},
      {"nvme", "nvme", {{"serial", "S4EWNX0R  "}, {"model", "Samsung SSD 970 EVO 1TB"}, {"wwid", "eui.0025385"}},
       false,
       {{"ID_SERIAL", "Samsung_SSD_970_EVO_1TB_S4EWNX0R"},
        {"ID_SERIAL_SHORT", "S4EWNX0R"},
        {"ID_MODEL", "Samsung_SSD_970_EVO_1TB"},
        {"ID_WWN", "eui.0025385"},
        {"ID_BUS", "nvme"}}},
      {"scsi with a vendor", "scsi", {{"vendor", "ATA     "}, {"model", "QEMU HARDDISK"}, {"serial", "QM0001"}}, false,
       {{"ID_SERIAL", "ATA_QEMU_HARDDISK_QM0001"},
        {"ID_SERIAL_SHORT", "QM0001"},
        {"ID_MODEL", "QEMU_HARDDISK"},
        {"ID_BUS", "scsi"}}},
  };
  // The virtio case without a serial expects no properties at all, so an empty serial does not set
  // ID_BUS either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSysfs sysfs;
    const std::string pci = "/devices/pci0000:00/0000:00:05.0";
    const std::string storage = pci + "/" + c.bus + "0";
    const std::string disk = storage + "/block/xda";
    sysfs.device(pci, "pci");
    sysfs.file(pci, "vendor", "0x1af4\n");  // a number, never a vendor name
    sysfs.device(storage, c.bus);
    sysfs.device(disk, "block");
    for (const auto& [name, value] : c.attributes) sysfs.file(c.on_disk ? disk : storage, name, value);
    sysfs.device(disk + "/xda1", "block");
    // The partition file is what marks xda1 as a partition, and that makes it report the disk's
    // properties.
    sysfs.file(disk + "/xda1", "partition", "1\n");
    EXPECT_EQ(props(disk_id(sysfs.tree(), disk)), c.expected);
    EXPECT_EQ(props(disk_id(sysfs.tree(), disk + "/xda1")), c.expected) << "partition";
  }
}

}  // namespace
}  // namespace builtin
