// The module loader over a temporary modules directory and a configuration
// directory of aliases: no module can really load there, which shows the
// resolution and the failure lines.

#include "builtin/kmod.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace builtin {
namespace {

// Sets up a modules directory with no modules in it and one modprobe.d file, so aliases resolve
// but every real load attempt fails.
class Kmod : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(modules_.path());
    std::filesystem::create_directories(config_ / "modprobe.d");
    // The usb alias ends in *, so the longer modaliases in the tests match it. The pci alias
    // points at a module that the same file blacklists.
    std::ofstream(config_ / "modprobe.d/test.conf") << "alias usb:v0403p6001* korvid_test_serial\n"
                                                       "alias pci:v8086* korvid_test_net\n"
                                                       "blacklist korvid_test_net\n";
  }

  ModuleLoader::Directories directories() const {
    // One modules directory and a list of configuration directories, here holding one.
    return {modules_.path().string(), {(config_ / "modprobe.d").string()}};
  }

  // Only the lines of the korvid::builtin target, each as its level followed by the message.
  std::vector<std::string> lines() const { return log_.lines_of("korvid::builtin"); }

  korvid::testing::TempDir modules_;
  korvid::testing::TempDir config_;
  // Captures at debug level, so the resolution lines show as well as warnings.
  korvid::testing::LogCapture log_{"korvid::builtin=debug"};
};

TEST_F(Kmod, ResolvesAliasesFromTheConfigurationAndReportsTheFailedLoad) {
  ModuleLoader loader(directories());
  ASSERT_TRUE(loader.enabled());
  // Clearing after construction keeps whatever the constructor logs out of the count.
  log_.clear();
  const rule::BuiltinOutcome outcome = loader.load({"usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00"}, false);
  EXPECT_TRUE(outcome.set.empty());
  const std::vector<std::string> got = lines();
  // Exactly one DEBUG resolution line and one WARN failure line. The failure text after "failed: "
  // varies, so only the start of the line is checked.
  ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "DEBUG alias \"usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00\" resolved to korvid_test_serial");
  EXPECT_TRUE(got[1].starts_with(
      "WARN alias \"usb:v0403p6001d0600dc00dsc00dp00icFFiscFFipFFin00\" resolved to korvid_test_serial, loading "
      "failed: "))
      << got[1];
}

TEST_F(Kmod, BlacklistedAndUnknownAliasesLoadNothingAndWarnNothing) {
  ModuleLoader loader(directories());
  log_.clear();
  // Neither the blacklisted korvid_test_net nor an alias with no match produces a WARN line.
  loader.load({"pci:v8086d1234", "acpi:NOTHING:"}, false);
  for (const std::string& line : lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
  EXPECT_EQ(lines().back(), "DEBUG alias \"acpi:NOTHING:\" resolves to no module");
}

TEST_F(Kmod, DryRunNamesTheModules) {
  ModuleLoader loader(directories());
  log_.clear();
  // A dry run loads nothing and reports through notes, one per alias, naming the module or saying
  // that nothing would load.
  const rule::BuiltinOutcome outcome = loader.load({"usb:v0403p6001", "acpi:NOTHING:"}, true);
  EXPECT_EQ(outcome.notes,
            (std::vector<std::string>{"would load korvid_test_serial", "would load nothing for \"acpi:NOTHING:\""}));
  for (const std::string& line : lines()) EXPECT_FALSE(line.starts_with("WARN")) << line;
}

TEST_F(Kmod, WithoutAModulesDirectoryOneInfoLineThenNothing) {
  ModuleLoader::Directories missing = directories();
  missing.modules = (modules_ / "no-such-release").string();
  ModuleLoader loader(missing);
  EXPECT_FALSE(loader.enabled());
  loader.load({"usb:v0403p6001"}, false);
  loader.reload();
  // Loads and a reload while the directory is missing add no lines after the single INFO line.
  loader.load({"usb:v0403p6001"}, false);
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO no kernel modules directory \"" + missing.modules +
                                               "\": kmod loads nothing"}));
  // The directory appears: a reload (ReloadRules) picks it up.
  std::filesystem::create_directories(missing.modules);
  // The directory that now exists takes effect through reload(), which turns the loader on.
  loader.reload();
  EXPECT_TRUE(loader.enabled());
}

}  // namespace
}  // namespace builtin
