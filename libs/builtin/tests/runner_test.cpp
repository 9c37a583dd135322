// What the Runner hands to run_job for each built-in: the kind of work, the
// disk that keeps reads of one disk apart, and work that owns its data, so
// that it can run on after the event and its environment are gone.

#include "builtin/runner.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace builtin {
namespace {

using Props = std::map<std::string, std::string>;

// Keeps every job instead of running it.
class Recorder : public Runner {
 public:
  using Runner::Runner;
  // Filled in the order run_job is called; each test reads it only after run has returned.
  std::vector<Job> jobs;

 protected:
  // Stands in for the base class's run_job. It stores the job without calling its work and returns
  // an empty outcome, so any built-in that hands off a job succeeds with nothing set.
  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run_job(Job job) override {
    jobs.push_back(std::move(job));
    co_return rule::BuiltinOutcome{};
  }
};

// Runs one built-in to completion on a private io_context, with an environment built from props.
// io.run() returns only once the spawned coroutine has finished, so done.get() does not wait. It
// either yields the result or rethrows what the coroutine threw.
rule::Result<rule::BuiltinOutcome> run(Runner& runner, const std::string& text, const Props& props) {
  rule::Environment env;
  for (const auto& [key, value] : props) env.set(key, value);
  boost::asio::io_context io;
  // The environment is a local of this function, so every recorded job has already outlived it by
  // the time a test inspects the job.
  auto done = boost::asio::co_spawn(io, runner.run(rule::builtin_words(text), env), boost::asio::use_future);
  io.run();
  return done.get();
}

// Turns the kind into the same words the case table uses, so a mismatch prints readably. "?"
// covers a value outside the four enumerators.
const char* kind_name(Runner::Job::Kind kind) {
  switch (kind) {
    case Runner::Job::Kind::DeviceRead:
      return "device read";
    case Runner::Job::Kind::SysfsRead:
      return "sysfs read";
    case Runner::Job::Kind::ModuleLoad:
      return "module load";
    case Runner::Job::Kind::SysfsWrite:
      return "sysfs write";
  }
  return "?";
}

TEST(Runner, EachBuiltinThatReadsOrLoadsIsOneJobOfItsKind) {
  // The table expects both a partition under this path and the disk itself to report this path as
  // their disk. This is what keeps reads of one disk apart.
  const std::string disk = "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
  struct Case {
    std::string text;
    Props props;
    // The table's expectations: a device read's device is DEVNODE. Its disk is the whole-disk
    // DEVPATH, or the node itself when DEVPATH is missing. A sysfs read's device is DEVPATH, with
    // an empty disk.
    std::optional<std::string> kind;  // none: no job
    std::string device, disk;
  };
  const std::vector<Case> cases = {
      {"blkid", {{"DEVPATH", disk + "/sda2"}, {"DEVTYPE", "partition"}, {"DEVNODE", "/dev/sda2"}},
       "device read", "/dev/sda2", disk},
      {"blkid", {{"DEVPATH", disk}, {"DEVTYPE", "disk"}, {"DEVNODE", "/dev/sda"}}, "device read", "/dev/sda", disk},
      {"blkid", {{"DEVPATH", "/devices/virtual/block/loop7"}, {"DEVNODE", "/dev/loop7"}},
       "device read", "/dev/loop7", "/devices/virtual/block/loop7"},
      {"blkid", {{"DEVNODE", "/dev/sdz"}}, "device read", "/dev/sdz", "/dev/sdz"},
      {"blkid", {{"DEVPATH", disk}}, std::nullopt, "", ""},
      {"attr VID idVendor", {{"DEVPATH", disk + "/sda2"}, {"DEVTYPE", "partition"}},
       "sysfs read", disk + "/sda2", ""},
      {"path-id", {{"DEVPATH", disk}}, "sysfs read", disk, ""},
      {"usb-id", {{"DEVPATH", disk}}, "sysfs read", disk, ""},
      {"disk-id", {{"DEVPATH", disk}}, "sysfs read", disk, ""},
      {"disk-id", {}, std::nullopt, "", ""},
      {"input-id", {{"DEVPATH", "/devices/virtual/input/input3/event3"}}, "sysfs read",
       "/devices/virtual/input/input3/event3", ""},
      {"net-id", {{"DEVPATH", "/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0"}, {"INTERFACE", "eth0"}},
       "sysfs read", "/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0", ""},
      {"net-id", {{"INTERFACE", "eth0"}}, std::nullopt, "", ""},
      {"kmod load usb:v0403p6001", {}, "module load", "", ""},
      {"links", {{"DEVPATH", disk}}, std::nullopt, "", ""},
      {"watch", {{"DEVPATH", disk}, {"DEVNODE", "/dev/sda"}}, std::nullopt, "", ""},
      {"parent-change SOUNDINITIALIZED=1", {{"DEVPATH", "/devices/platform/snd/sound/card0/controlC0"}},
       "sysfs write", "/devices/platform/snd/sound/card0/controlC0", ""},
      {"parent-change", {}, std::nullopt, "", ""},
      {"parent-change SOUND_INITIALIZED=1", {{"DEVPATH", "/devices/platform/snd/sound/card0/controlC0"}},
       std::nullopt, "", ""},
      // A built-in with wrong arguments fails before any work is done.
      {"attr VID", {{"DEVPATH", disk}}, std::nullopt, "", ""},
      {"input-id now", {{"DEVPATH", "/devices/virtual/input/input3/event3"}}, std::nullopt, "", ""},
      {"net-id eth0", {{"DEVPATH", "/devices/virtual/net/lo"}}, std::nullopt, "", ""},
  };
  // One loader is shared by every case, but each case gets a fresh Recorder, so no job carries
  // over from one case to the next.
  ModuleLoader modules(ModuleLoader::kDeferred);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + ::testing::PrintToString(c.props));
    // The options are the sysfs root, the module loader and the dry-run flag, in that order, as
    // the other tests use them.
    Recorder runner(Runner::Options{"/sys", &modules, false});
    (void)run(runner, c.text, c.props);
    if (!c.kind) {
      EXPECT_TRUE(runner.jobs.empty());
      continue;
    }
    // ASSERT returns from the whole test, so the cases after a failing one are not checked.
    ASSERT_EQ(runner.jobs.size(), 1u);
    const Runner::Job& job = runner.jobs.front();
    EXPECT_EQ(kind_name(job.kind), *c.kind);
    // A job carries the built-in's whole text, arguments included, as written in the rule.
    EXPECT_EQ(job.text, c.text);
    EXPECT_EQ(job.device, c.device);
    EXPECT_EQ(job.disk, c.disk);
  }
}

// `links` and `watch` are the daemon's work once the rules are done: the
// Runner remembers that the event asked, and a dry run says what would be
// done. Wrong arguments fail and ask for nothing.
TEST(Runner, LinksAndWatchAreRememberedForAfterTheRules) {
  // Each case feeds its texts, in order, to one runner, then checks the two flags the runner
  // remembers.
  struct Case {
    std::vector<std::string> texts;
    bool links, watch;
    std::vector<std::string> notes;  // of a dry run
    // When set, each text is expected to fail with this exact error, and neither flag may be set
    // afterwards.
    bool wrong_arguments = false;    // every text fails: "takes no arguments"
  };
  const std::string kLinks = "would bring the links up to date after the rules";
  const std::string kWatch = "would watch the node for writes";
  const std::vector<Case> cases = {
      {{}, false, false, {}},
      {{"blkid", "path-id"}, false, false, {}},
      {{"links"}, true, false, {kLinks}},
      {{"watch"}, false, true, {kWatch}},
      {{"watch", "links", "watch"}, true, true, {kWatch, kLinks, kWatch}},
      {{"watch now", "links x"}, false, false, {}, true},
  };
  const Props props = {{"DEVPATH", "/devices/virtual/block/loop7"}, {"DEVNODE", "/dev/loop7"}, {"DEVTYPE", "disk"}};
  // Every case runs twice. A dry run may change only the notes, never the remembered requests.
  for (const bool dry_run : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.texts) + (dry_run ? " dry run" : ""));
      // No module loader is given, since none of these built-ins loads a module.
      Recorder runner(Runner::Options{"/sys", nullptr, dry_run});
      std::vector<std::string> notes;
      // Requests accumulate on the one runner. For example, watch, links, watch sets both flags
      // and yields three notes in that order.
      for (const std::string& text : c.texts) {
        const auto outcome = run(runner, text, props);
        if (c.wrong_arguments) {
          ASSERT_FALSE(outcome);
          EXPECT_EQ(outcome.error().text(), "Built-in \"" + text + "\" failed: takes no arguments");
          continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().text();
        notes.insert(notes.end(), outcome->notes.begin(), outcome->notes.end());
        // Neither built-in sets a property, with or without a dry run.
        EXPECT_TRUE(outcome->set.empty());
      }
      EXPECT_EQ(runner.links_requested(), c.links);
      EXPECT_EQ(runner.watch_requested(), c.watch);
      // Outside a dry run no notes are expected at all.
      EXPECT_EQ(notes, dry_run ? c.notes : std::vector<std::string>{});
    }
  }
}

// A job must carry copies of what its work needs. Here it is run after both the Recorder and the
// event's environment are destroyed.
TEST(Runner, AJobRunsAfterItsEventAndRunnerAreGone) {
  korvid::testing::TempDir sysfs;
  const std::string devpath = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  // substr(1) drops the leading "/". Joining an absolute path with std::filesystem's operator/
  // would replace the temporary root instead of going under it.
  std::filesystem::create_directories(sysfs / devpath.substr(1));
  // The expected value "0403" shows that the attribute's trailing newline is not part of the
  // property.
  std::ofstream(sysfs / devpath.substr(1) / "idVendor") << "0403\n";

  std::optional<Runner::Job> job;
  {
    Recorder runner(Runner::Options{sysfs.path().string(), nullptr, false});
    (void)run(runner, "attr VID idVendor", {{"DEVPATH", devpath}});
    ASSERT_EQ(runner.jobs.size(), 1u);
    // Moved out while the runner still exists; the block's end then destroys the runner.
    job = std::move(runner.jobs.front());
  }
  // The work runs synchronously on this thread, long after run_job returned.
  const rule::Result<rule::BuiltinOutcome> outcome = job->work();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->set, (std::vector<std::pair<std::string, std::string>>{{"VID", "0403"}}));
}

// Without an override, the base run_job does the work itself before run returns. Here "4\n" in
// sysfs becomes the property TYPE=4.
TEST(Runner, WithoutAnOverrideTheJobRunsOnTheCallingThread) {
  korvid::testing::TempDir sysfs;
  const std::string devpath = "/devices/virtual/tty/ttyS0";
  std::filesystem::create_directories(sysfs / devpath.substr(1));
  std::ofstream(sysfs / devpath.substr(1) / "type") << "4\n";
  Runner runner(Runner::Options{sysfs.path().string(), nullptr, false});
  const auto outcome = run(runner, "attr TYPE type", {{"DEVPATH", devpath}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->set, (std::vector<std::pair<std::string, std::string>>{{"TYPE", "4"}}));
}

}  // namespace
}  // namespace builtin
