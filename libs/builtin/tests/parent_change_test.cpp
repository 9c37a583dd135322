// parent-change against a fixture sysfs tree: the text the parent's uevent
// file receives, the paths it refuses (out of the root, through a link), and
// the dry run that writes nothing.

#include "builtin/parent_change.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "builtin/runner.hpp"
#include "korvid/unique_fd.hpp"
#include "temp_dir.hpp"

namespace builtin {
namespace {

namespace fs = std::filesystem;

const std::string kCard = "/devices/pci0000:00/0000:00:1f.3/sound/card0";
const std::string kControl = kCard + "/controlC0";

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A sysfs root with the card's directory and an empty uevent file, and a
// "victim" file beside the root that no write may reach.
class ParentChange : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sysfs() / kControl.substr(1));
    std::ofstream(uevent()).flush();
    std::ofstream(victim()).flush();
  }
  fs::path sysfs() const { return dir_ / "sys"; }
  fs::path uevent() const { return sysfs() / (kCard.substr(1) + "/uevent"); }
  fs::path victim() const { return dir_ / "victim"; }

  rule::Result<rule::BuiltinOutcome> run(const std::string& text, const std::string& devpath, bool dry_run) {
    Runner runner(Runner::Options{sysfs().native(), nullptr, dry_run});
    rule::Environment env;
    env.set("DEVPATH", devpath);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, runner.run(rule::builtin_words(text), env), boost::asio::use_future);
    io.run();
    return done.get();
  }

  korvid::testing::TempDir dir_;
};

TEST_F(ParentChange, WritesAChangeWithItsArgumentsIntoTheParentsUeventFile) {
  struct Case {
    std::string text;
    std::string pattern;  // what the card's uevent file holds afterwards
  };
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::vector<Case> cases = {
      {"parent-change SOUNDINITIALIZED=1", "change " + uuid + " SOUNDINITIALIZED=1"},
      {"parent-change A=1 b2=C3", "change " + uuid + " A=1 b2=C3"},
      // Without arguments the kernel needs no UUID (it adds SYNTH_UUID=0).
      {"parent-change", "change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::resize_file(uevent(), 0);
    const auto outcome = run(c.text, kControl, false);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, rule::BuiltinOutcome{});
    const std::string written = contents(uevent());
    EXPECT_TRUE(RE2::FullMatch(written, c.pattern)) << written;
  }
  EXPECT_EQ(contents(victim()), "");
}

TEST_F(ParentChange, EachAnnouncementCarriesAFreshUuid) {
  const std::vector<std::string> arguments = {"SOUNDINITIALIZED=1"};
  EXPECT_NE(synthetic_change(arguments), synthetic_change(arguments));
}

TEST_F(ParentChange, TheParentComesFromTheDevpathText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kControl, kCard},
      {"/devices/virtual/sound/timer", "/devices/virtual/sound"},
      {"/devices/platform", ""},
      {"/devices", ""},
      {"/devices/a/../b", ""},
      {"/devices/a//b", ""},
      {"devices/a/b", ""},
      {"", ""},
  };
  for (const auto& [devpath, parent] : cases) EXPECT_EQ(parent_devpath(devpath), parent) << devpath;
}

TEST_F(ParentChange, RefusesWhatWouldLeaveTheRootOrGoThroughALink) {
  // card1 is a link to a directory outside the root that has a uevent file.
  fs::create_directories(dir_ / "outside/card1/controlC1");
  std::ofstream(dir_ / "outside/card1/uevent").flush();
  fs::create_directory_symlink(dir_ / "outside/card1", sysfs() / "devices/pci0000:00/0000:00:1f.3/sound/card1");
  // card2's uevent is a link to the victim file; card3's to card0's own
  // uevent, a link that stays inside the root.
  for (const char* card : {"card2", "card3"}) {
    fs::create_directories(sysfs() / "devices/pci0000:00/0000:00:1f.3/sound" / card / "controlC9");
  }
  fs::create_symlink(victim(), sysfs() / "devices/pci0000:00/0000:00:1f.3/sound/card2/uevent");
  fs::create_symlink(uevent(), sysfs() / "devices/pci0000:00/0000:00:1f.3/sound/card3/uevent");
  // card4's uevent is a FIFO without a reader: never waited on; card6's
  // has a reader, and is still no file to write to.
  for (const char* card : {"card4", "card6"}) {
    fs::create_directories(sysfs() / "devices/pci0000:00/0000:00:1f.3/sound" / card / "controlC0");
    const fs::path fifo = sysfs() / "devices/pci0000:00/0000:00:1f.3/sound" / card / "uevent";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  const korvid::UniqueFd reader(
      ::open((sysfs() / "devices/pci0000:00/0000:00:1f.3/sound/card6/uevent").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // card7's uevent is a directory.
  fs::create_directories(sysfs() / "devices/pci0000:00/0000:00:1f.3/sound/card7/uevent");

  const std::string sound = "/devices/pci0000:00/0000:00:1f.3/sound";
  struct Case {
    std::string devpath;
    std::string message;
  };
  const std::vector<Case> cases = {
      {sound + "/card1/controlC1",
       "cannot open \"" + sound + "/card1/uevent\": Too many levels of symbolic links (os error 40)"},
      {sound + "/card2/controlC9",
       "cannot open \"" + sound + "/card2/uevent\": Too many levels of symbolic links (os error 40)"},
      {sound + "/card3/controlC9",
       "cannot open \"" + sound + "/card3/uevent\": Too many levels of symbolic links (os error 40)"},
      {sound + "/card4/controlC0",
       "cannot open \"" + sound + "/card4/uevent\": No such device or address (os error 6)"},
      {sound + "/card6/controlC0", "\"" + sound + "/card6/uevent\" is not a regular file"},
      {sound + "/card7/controlC0", "cannot open \"" + sound + "/card7/uevent\": Is a directory (os error 21)"},
      {"/devices/../../victim/x", "\"/devices/../../victim/x\" has no parent device"},
      {"/devices/../victim", "\"/devices/../victim\" has no parent device"},
      {"/devices/x", "\"/devices/x\" has no parent device"},
      {sound + "/card5/controlC5",
       "cannot open \"" + sound + "/card5/uevent\": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devpath);
    const auto outcome = run("parent-change SOUNDINITIALIZED=1", c.devpath, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "Built-in \"parent-change SOUNDINITIALIZED=1\" failed: " + c.message);
  }
  EXPECT_EQ(contents(victim()), "");
  EXPECT_EQ(contents(dir_ / "outside/card1/uevent"), "");
  EXPECT_EQ(contents(uevent()), "");
}

TEST_F(ParentChange, ArgumentsTheKernelWouldRefuseFailBeforeAnyWrite) {
  for (const char* text : {"parent-change SOUND_INITIALIZED=1", "parent-change KEY", "parent-change =1",
                           "parent-change KEY=", "parent-change KEY=a-b", "parent-change KEY=1=2"}) {
    SCOPED_TRACE(text);
    const auto outcome = run(text, kControl, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              std::string("Built-in \"") + text +
                  "\" failed: expects \"parent-change KEY=VALUE...\" with KEY and VALUE of letters and digits");
  }
  EXPECT_EQ(contents(uevent()), "");
}

TEST_F(ParentChange, ADryRunOnlyLeavesANote) {
  struct Case {
    std::string text;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"parent-change SOUNDINITIALIZED=1",
       "would write \"change UUID SOUNDINITIALIZED=1\" to " + kCard + "/uevent"},
      {"parent-change", "would write \"change\" to " + kCard + "/uevent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto outcome = run(c.text, kControl, true);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->notes, std::vector<std::string>{c.note});
    EXPECT_TRUE(outcome->set.empty());
  }
  EXPECT_EQ(contents(uevent()), "");
  // The dry run still tells a device without a parent.
  EXPECT_FALSE(run("parent-change", "/devices/x", true));
}

}  // namespace
}  // namespace builtin
