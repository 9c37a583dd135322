// The shipped persistent-storage rules in a running daemon over real loop
// devices: images with file systems are attached and detached, and the
// by-uuid and by-label links follow each "change"; a rule of the test's own
// builds links from what blkid read.

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "iso_image.hpp"
#include "loop_device.hpp"
#include "temp_dir.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BuiltinE2E : public DaemonFixture {
 protected:
  BuiltinE2E() : DaemonFixture({.log_filter = "korvid::device=debug,korvid::builtin=debug,rule::engine=debug"}) {}

  void SetUp() override { shipped_rule_files({"persistent-storage.rules", "persistent-links.rules"}); }

  bool make_image(const std::string& path, const std::string& mkfs) const {
    const std::string command =
        fmt::format("truncate -s 4M '{}' && {} '{}' >/dev/null 2>&1", path, mkfs, path);
    return std::system(command.c_str()) == 0;
  }

  // Where a link below the device root points, relative to nothing.
  std::optional<std::string> target_of(const std::string& link) const {
    std::error_code error;
    const fs::path target = fs::read_symlink(root_ / link, error);
    if (error) return std::nullopt;
    return target.native();
  }

  bool wait_for_node(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      if (lstat_of(name)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempDir images_;
};

TEST_F(BuiltinE2E, AttachedFileSystemsGetUuidAndLabelLinksAndDetachingRemovesThem) {
  struct Image {
    std::string name, mkfs;
    std::vector<std::string> links;  // below the device root
  };
  const std::vector<Image> images = {
      {"ext4.img", "mkfs.ext4 -q -F -L korvid-ext4 -U 3f1c6a0e-5a5e-4c7b-9d7e-0123456789ab",
       {"disk/by-uuid/3f1c6a0e-5a5e-4c7b-9d7e-0123456789ab", "disk/by-label/korvid-ext4"}},
      {"vfat.img", "mkfs.vfat -n KORVIDVFAT -i 1234ABCD", {"disk/by-uuid/1234-ABCD", "disk/by-label/KORVIDVFAT"}},
      // A label that tries to climb out of by-label stays one file name.
      {"slash.img", "mkfs.ext4 -q -F -L ../../x/y -U 0c9a3b1e-2d44-4f1a-8e55-aabbccddeeff",
       {"disk/by-uuid/0c9a3b1e-2d44-4f1a-8e55-aabbccddeeff", "disk/by-label/..\\x2f..\\x2fx\\x2fy"}},
      // A label whose every byte is encoded.
      {"root-label.img", "mkfs.ext4 -q -F -L / -U 7d3e5f10-8b2a-4c6d-a1e9-ffeeddccbbaa",
       {"disk/by-uuid/7d3e5f10-8b2a-4c6d-a1e9-ffeeddccbbaa", "disk/by-label/\\x2f"}},
  };
  for (const Image& image : images) {
    if (!make_image((images_ / image.name).native(), image.mkfs)) GTEST_SKIP() << "cannot run " << image.mkfs;
  }

  auto daemon = start();
  const int base = 9700 + (::getpid() % 30) * static_cast<int>(images.size());
  std::vector<std::unique_ptr<LoopDevice>> loops;
  std::vector<std::unique_ptr<LoopAttachment>> attachments;
  for (std::size_t i = 0; i < images.size(); ++i) {
    loops.push_back(std::make_unique<LoopDevice>(base + static_cast<int>(i)));
    if (!loops.back()->made()) GTEST_SKIP() << "no loop device could be made here";
    ASSERT_TRUE(wait_for_node(loops.back()->name())) << loops.back()->name();
  }
  ASSERT_EQ(settle(), "null");
  for (std::size_t i = 0; i < images.size(); ++i) {
    attachments.push_back(
        std::make_unique<LoopAttachment>((root_ / loops[i]->name()).native(), (images_ / images[i].name).native()));
    ASSERT_TRUE(attachments.back()->attached()) << images[i].name;
  }
  ASSERT_EQ(settle(), "null");

  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i].name);
    for (const std::string& link : images[i].links)
      EXPECT_EQ(target_of(link), (root_ / loops[i]->name()).native()) << link;
  }
  // Nothing was made outside the link directories.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "x"))) << "a label escaped by-label";
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "disk/x")));

  // A detached loop device holds no file system: its links go, the others stay.
  attachments[0]->detach();
  ASSERT_EQ(settle(), "null");
  for (const std::string& link : images[0].links) EXPECT_EQ(target_of(link), std::nullopt) << link;
  for (const std::string& link : images[1].links) EXPECT_EQ(target_of(link), (root_ / loops[1]->name()).native());

  // Another file system on the same device: the links follow it.
  attachments[0] = std::make_unique<LoopAttachment>((root_ / loops[0]->name()).native(),
                                                    (images_ / images[1].name).native());
  attachments[1]->detach();
  ASSERT_EQ(settle(), "null");
  for (const std::string& link : images[1].links) EXPECT_EQ(target_of(link), (root_ / loops[0]->name()).native());

  for (auto& attachment : attachments) attachment->detach();
  ASSERT_EQ(settle(), "null");
  for (const Image& image : images) {
    for (const std::string& link : image.links) EXPECT_EQ(target_of(link), std::nullopt) << link;
  }
  // Each device keeps one by-diskseq link through every change (the kernel
  // counts the sequence on as media come and go).
  for (const auto& loop : loops) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root_ / "disk/by-diskseq"))
      count += target_of("disk/by-diskseq/" + entry.path().filename().native()) == (root_ / loop->name()).native();
    EXPECT_EQ(count, 1) << loop->name();
  }
  attachments.clear();
  loops.clear();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// A file system id that holds NUL bytes (an ISO 9660 time field of NULs,
// here with a "/" too), in a rule that builds a link from the raw
// ID_FS_UUID: the value ends at the first NUL and is made safe, so the rule
// adds one link entry, and that link stays in its directory.
TEST_F(BuiltinE2E, AnIdWithNulBytesMakesOneLinkInItsDirectory) {
  const std::string image = (images_ / "nul-time.iso").native();
  ASSERT_TRUE(write_iso9660_image(image, "KORVIDISO", std::string_view("2/24" "01" "02" "\0\0" "04" "05" "00", 16)));
  const int number = 9660 + ::getpid() % 20;
  const std::string name = "loop" + std::to_string(number);
  // Files of a directory come in no particular order: this one probes for
  // itself.
  rule_file("raw-uuid.rules", R"rules([
    Rule(when: All([Match("ACTION", "(add|change)"), Match("DEVNAME", ")rules" + name + R"rules(")]),
         actions: [UseBuiltin("blkid")]),
    Rule(when: All([Match("ACTION", "(add|change)"), Match("DEVNAME", ")rules" + name + R"rules("),
                    Match("ID_FS_UUID", ".+")]),
         actions: [Add("SYMLINKS", ["{DEVROOT}/disk/by-raw-uuid/{ID_FS_UUID}"])]),
  ])rules");
  auto daemon = start();
  LoopDevice loop(number);
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here";
  ASSERT_TRUE(wait_for_node(loop.name())) << loop.name();
  ASSERT_EQ(settle(), "null");
  const std::string node = (root_ / loop.name()).native();
  auto attachment = std::make_unique<LoopAttachment>(node, image, LoopAttachment::Mode::ReadOnly);
  ASSERT_TRUE(attachment->attached()) << attachment->error();
  ASSERT_EQ(settle(), "null");

  EXPECT_EQ(target_of("disk/by-raw-uuid/2_24-01-02-"), node);
  EXPECT_EQ(target_of("disk/by-uuid/2\\x2f24-01-02-"), node);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "disk/by-raw-uuid/2"))) << "the id made a directory";
  const std::string devpath = "/devices/virtual/block/" + loop.name();
  const nlohmann::json device = nlohmann::json::parse(call(request(kGetDevice, quoted(devpath))));
  ASSERT_TRUE(device.is_object()) << device.dump();
  EXPECT_EQ(device.value("ID_FS_UUID", ""), "2_24-01-02-");
  // SYMLINKS: each entry followed by one NUL.
  std::vector<std::string> raw_links;
  std::istringstream links(device.value("SYMLINKS", ""));
  for (std::string entry; std::getline(links, entry, '\0');) {
    EXPECT_TRUE(entry.starts_with(root_.path().native() + "/disk/")) << entry;
    if (entry.find("/by-raw-uuid/") != std::string::npos) raw_links.push_back(entry);
  }
  EXPECT_EQ(raw_links, std::vector<std::string>{(root_ / "disk/by-raw-uuid/2_24-01-02-").native()});
  // A relative entry would have been refused with a WARN line.
  for (const std::string& line : daemon->lines()) {
    if (line.find(loop.name()) == std::string::npos) continue;
    EXPECT_EQ(line.find(" WARN "), std::string::npos) << line;
  }

  attachment->detach();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(target_of("disk/by-raw-uuid/2_24-01-02-"), std::nullopt);
  loop.remove();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// On a kernel without a modules directory korvid says so once, at start,
// and neither a reload nor an event with a module alias says it again.
TEST_F(BuiltinE2E, WithoutKernelModulesKmodSaysSoOnceAndDoesNothing) {
  struct utsname name {};
  ASSERT_EQ(::uname(&name), 0);
  const std::string modules = std::string("/lib/modules/") + name.release;
  if (fs::exists(modules)) GTEST_SKIP() << modules << " exists here";
  rule_file("60-modules.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "loop9[0-9]+")]),
         actions: [UseBuiltin("kmod load block:korvid-test"), Set("AFTER_KMOD", "1")]),
  ])");
  auto daemon = start();
  const std::string line = "INFO korvid::builtin: no kernel modules directory \"" + modules + "\": kmod loads nothing";
  ASSERT_TRUE(daemon->wait_for_line(line));
  EXPECT_EQ(call(request(kReload)), "null");
  LoopDevice loop(9690 + ::getpid() % 9);
  if (!loop.made()) GTEST_SKIP() << "no loop device could be made here";
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(list(R"({"Match": ["AFTER_KMOD", "1"]})"), std::vector<std::string>{"/devices/virtual/block/" + loop.name()});
  int count = 0;
  for (const std::string& l : daemon->lines()) count += l.find("no kernel modules directory") != std::string::npos;
  EXPECT_EQ(count, 1);
  loop.remove();
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
