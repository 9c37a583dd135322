// The shipped persistent-storage rules in a running daemon over real loop
// devices: images with file systems are attached and detached, and the
// by-uuid and by-label links follow each "change".

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "loop_device.hpp"
#include "temp_dir.hpp"

namespace korvid::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BuiltinE2E : public DaemonFixture {
 protected:
  BuiltinE2E() : DaemonFixture({.log_filter = "korvid::device=debug,korvid::builtin=debug,rule::engine=debug"}) {}

  void SetUp() override {
    const char* source = std::getenv("KORVID_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const char* name : {"persistent-storage.rules", "persistent-links.rules"})
      rule_file(name, read_text(fs::path(source) / "rules" / name));
  }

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
  };
  for (const Image& image : images) {
    if (!make_image((images_ / image.name).native(), image.mkfs)) GTEST_SKIP() << "cannot run " << image.mkfs;
  }

  auto daemon = start();
  const int base = 9700 + (::getpid() % 30) * 3;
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
