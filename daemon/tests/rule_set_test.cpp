// The daemon's rule set holder: a reload replaces the set, except when
// reading failed for lack of descriptors. Each case runs in a child process,
// whose descriptor table it may fill and whose holder it may change freely.
#include "rule_set.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_report.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace korvid::rule_set {
namespace {

class LoadRules : public ::testing::Test {
 protected:
  void rule_file(const std::string& name) {
    std::ofstream(rules_dir_ / name) << R"([Rule(when: True, actions: [Set("FROM", ")" << name << R"(")])])";
  }
  void load() { holder_.load({rules_dir_.path()}, modules_); }
  std::string file_count() const { return "files: " + std::to_string(holder_.current()->files.size()); }

  korvid::testing::TempDir rules_dir_;
  builtin::ModuleLoader modules_{builtin::ModuleLoader::kDeferred};
  RuleSetHolder holder_;
};

TEST_F(LoadRules, AResourceShortageKeepsTheInstalledRulesAndGoneFilesDoNot) {
  rule_file("10-first.rules");
  // With no descriptor left, the very first directory cannot be opened.
  const std::string first_directory = rules_dir_.path().native();
  const std::string report = korvid::testing::report_from_child([this] {
    korvid::testing::LogCapture log("rule::engine=warn");
    load();
    const auto installed = holder_.current();
    std::string text = "loaded, " + file_count();

    rule_file("20-second.rules");
    std::vector<int> held = korvid::testing::fill_descriptor_table();
    if (errno != EMFILE) text += "; filling the table ended with errno " + std::to_string(errno);
    load();
    text += holder_.current() == installed ? "; kept the set" : "; replaced the set";
    for (int fd : held) ::close(fd);

    load();
    text += "; then " + file_count();
    std::filesystem::remove(rules_dir_ / "10-first.rules");
    std::filesystem::remove(rules_dir_ / "20-second.rules");
    load();
    text += "; then " + file_count();
    for (const auto& line : log.lines_of("rule::engine")) text += "; " + line;
    return text;
  });
  EXPECT_EQ(report, "loaded, files: 1; kept the set; then files: 2; then files: 0; ERROR Keeping the installed rules: "
                    "reading \"" + first_directory + "\" failed: Too many open files (os error 24)");
}

}  // namespace
}  // namespace korvid::rule_set
