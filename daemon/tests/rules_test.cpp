// The daemon's rule set holder: a reload replaces the set, except when
// reading failed for lack of descriptors. Each case runs in a child process,
// whose descriptor table it may fill and whose holder it may change freely.
#include "rules.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_report.hpp"
#include "log_capture.hpp"
#include "rule/loading.hpp"
#include "temp_dir.hpp"

namespace korvid::rules {
namespace {

std::string file_count() { return "files: " + std::to_string(current_rules()->files.size()); }

class LoadRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("KORVID_EXTRA_RULE_DIRS")) saved_ = v;
    ::setenv("KORVID_EXTRA_RULE_DIRS", rules_dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("KORVID_EXTRA_RULE_DIRS", saved_->c_str(), 1);
    else
      ::unsetenv("KORVID_EXTRA_RULE_DIRS");
  }
  void rule_file(const std::string& name) {
    std::ofstream(rules_dir_ / name) << R"([Rule(when: True, actions: [Set("FROM", ")" << name << R"(")])])";
  }

  korvid::testing::TempDir rules_dir_;
  std::optional<std::string> saved_;
};

TEST_F(LoadRules, AResourceShortageKeepsTheInstalledRulesAndGoneFilesDoNot) {
  rule_file("10-first.rules");
  // With no descriptor left, the very first directory cannot be opened.
  const std::string first_directory = rule::rule_directories().front().native();
  const std::string report = korvid::testing::report_from_child([this] {
    korvid::testing::LogCapture log("rule::engine=warn");
    load_rules();
    const auto installed = current_rules();
    std::string text = "loaded, " + file_count();

    rule_file("20-second.rules");
    std::vector<int> held = korvid::testing::fill_descriptor_table();
    if (errno != EMFILE) text += "; filling the table ended with errno " + std::to_string(errno);
    load_rules();
    text += current_rules() == installed ? "; kept the set" : "; replaced the set";
    for (int fd : held) ::close(fd);

    load_rules();
    text += "; then " + file_count();
    std::filesystem::remove(rules_dir_ / "10-first.rules");
    std::filesystem::remove(rules_dir_ / "20-second.rules");
    load_rules();
    text += "; then " + file_count();
    for (const auto& line : log.lines_of("rule::engine")) text += "; " + line;
    return text;
  });
  EXPECT_EQ(report, "loaded, files: 1; kept the set; then files: 2; then files: 0; ERROR Keeping the installed rules: "
                    "reading \"" + first_directory + "\" failed: Too many open files (os error 24)");
}

}  // namespace
}  // namespace korvid::rules
