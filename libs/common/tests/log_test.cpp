/*
 * Tests parsing of the log filter, the format of log lines, the escaping of control characters,
 * single installation and the journal priority prefix. Filter cases call parse_filter and
 * level_for directly. Line tests log through a LogCapture built from a filter text and read its
 * text() and lines(). install() changes the process for good, so the installation and journal
 * tests run it in forked children. child_output points JOURNAL_STREAM at stdout or at stderr, and
 * priorities splits each captured line into its three-byte prefix and the rest.
 */
#include "korvid/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_report.hpp"
#include "log_capture.hpp"

namespace korvid::log {
namespace {

using spdlog::level::level_enum;
namespace lvl = spdlog::level;

// One filter text, the level expected for each listed target, and the complaints expected, exactly
// and in order; targets not listed are not checked.
struct FilterCase {
  std::string text;
  std::vector<std::pair<std::string, level_enum>> expected;  // target -> level
  std::vector<std::string> complaints;
};

// The reason given for every rejected level; each complaint puts "ignoring `<directive>`: " in
// front of it.
const std::string kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

TEST(LogFilter, DirectivesDecideEachTargetsLevel) {
  // An empty filter leaves every target at error. A bare level or a number from 0 to 5 sets all
  // targets, where 4 is debug and 0 is off. A targeted directive alone turns every other target
  // off. A directive also covers the targets under it, and the most specific one wins, so
  // korvid::util gets warn from korvid. Empty items are skipped, and a bad item is ignored with a
  // complaint while the rest still apply. Level names match regardless of case, and 6 is out of
  // range.
  const std::vector<FilterCase> cases = {
      {"", {{"korvid", lvl::err}, {"rule::engine", lvl::err}}, {}},
      {"debug", {{"korvid::uevent", lvl::debug}, {"rule::engine", lvl::debug}}, {}},
      {"4", {{"korvid::ipc", lvl::debug}}, {}},
      {"0", {{"korvid", lvl::off}}, {}},
      {"korvid::uevent=debug", {{"korvid::uevent", lvl::debug}, {"korvid", lvl::off}, {"rule::engine", lvl::off}}, {}},
      {"error,korvid::uevent=debug", {{"korvid::uevent", lvl::debug}, {"korvid::device", lvl::err}}, {}},
      {"korvid=warn,korvid::ipc=trace", {{"korvid::ipc", lvl::trace}, {"korvid::util", lvl::warn}, {"rule::engine", lvl::off}}, {}},
      {",,warn,,", {{"korvid", lvl::warn}}, {}},
      {"korvid=loud", {{"korvid", lvl::err}}, {"ignoring `korvid=loud`: " + kLevelReason}},
      {"loud,debug", {{"korvid", lvl::debug}}, {"ignoring `loud`: " + kLevelReason}},
      {"6", {{"korvid", lvl::err}}, {"ignoring `6`: " + kLevelReason}},
      {"DEBUG", {{"korvid", lvl::debug}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedFilter parsed = parse_filter(c.text);
    for (const auto& [target, level] : c.expected) EXPECT_EQ(level_for(parsed.directives, target), level) << target;
    EXPECT_EQ(parsed.complaints, c.complaints);
  }
}

TEST(LogFilter, MalformedDirectiveIsInvalidFilterDirective) {
  // An empty target, a second '=' and brackets each give exactly one complaint of this kind, and
  // no level complaint.
  for (std::string text : {"=debug", "a=b=c", "korvid[x]=debug"}) {
    const ParsedFilter parsed = parse_filter(text);
    ASSERT_EQ(parsed.complaints.size(), 1u) << text;
    EXPECT_TRUE(parsed.complaints[0].starts_with("ignoring `" + text + "`: invalid filter directive"))
        << parsed.complaints[0];
  }
}

TEST(LogLine, HasTimestampLevelTargetAndMessage) {
  // uevent shows at debug and korvid at warn. device falls under korvid, so its info is hidden.
  // rule_engine matches no directive and is therefore off, so even its error is dropped.
  korvid::testing::LogCapture log("korvid::uevent=debug,korvid=warn");
  get(Target::uevent).debug("Received {}", 42);
  get(Target::korvid).warn("careful");
  get(Target::korvid).info("not shown");
  get(Target::device).info("not shown either");
  get(Target::rule_engine).error("no directive matches");
  // The timestamp is UTC with microseconds, and the level is right-aligned to five columns ("
  // WARN"). regex_match covers the whole text, so any extra line fails the test.
  const std::regex line_re(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z DEBUG korvid::uevent: Received 42\n)"
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  WARN korvid: careful\n)");
  EXPECT_TRUE(std::regex_match(log.text(), line_re)) << log.text();
}

// A value with a line end or other control characters (a device's name, a
// command's text) must not forge or hide log lines: the sink escapes them,
// whatever the call site did, and leaves everything else as it was.
TEST(LogLine, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // A line end shows as \n and other control characters, DEL included, as lowercase \xHH. A
  // backslash already in the text is not doubled, so "\x2f" stays ambiguous only with text that
  // was printable to begin with.
  const std::vector<Case> cases = {
      {"a\nb", "a\\nb"},
      {"x\n2026-01-31T08:15:02.123456Z ERROR korvid: forged", "x\\n2026-01-31T08:15:02.123456Z ERROR korvid: forged"},
      {"cr\rtab\tesc\x1b[31mdel\x7f", "cr\\x0dtab\\x09esc\\x1b[31mdel\\x7f"},
      {std::string("nul\0\x01\x1f", 6), "nul\\x00\\x01\\x1f"},
      // Printable text, backslashes and UTF-8 stay as they are.
      {"plain \\x2f \"quoted\" \xc3\xa9t\xc3\xa9 ~", "plain \\x2f \"quoted\" \xc3\xa9t\xc3\xa9 ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    korvid::testing::LogCapture log("korvid::device=warn");
    get(Target::device).warn("value {} end", c.value);
    // lines() gives each line without its timestamp. text() is checked as well, so the escaping
    // must appear in the sink's actual output.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN korvid::device: value " + c.shown + " end"});
    const std::string text = log.text();
    EXPECT_TRUE(text.ends_with(" WARN korvid::device: value " + c.shown + " end\n")) << text;
  }
}

TEST(LogInstall, OnlyTheFirstInstallationSucceeds) {
  // Installing changes the process for good: done in a child.
  const std::string report = korvid::testing::report_from_child([] {
    ::setenv("KORVID_LOG", "off", 1);
    // With KORVID_LOG off, the first call must succeed and the second must fail with
    // already_installed. The child reports one string so that the parent compares a single value.
    const auto first = install();
    const auto second = install();
    if (!first) return std::string("the first installation failed");
    if (second) return std::string("the second installation succeeded");
    return std::string(second.error() == InstallError::already_installed ? "already installed" : "another error");
  });
  EXPECT_EQ(report, "already installed");
}

}  // namespace
}  // namespace korvid::log

namespace journal {

// Runs install() in a child whose standard output is a pipe, with
// JOURNAL_STREAM naming that pipe (or another file), logs one line per level
// and returns what the child wrote.
std::string child_output(bool stream_is_stdout, const char* no_color) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  // Whatever this process buffered for stdout must not reach the child's.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    struct stat st{};
    ::fstat(stream_is_stdout ? STDOUT_FILENO : STDERR_FILENO, &st);
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    ::setenv("KORVID_LOG", "trace", 1);
    if (no_color) ::setenv("NO_COLOR", no_color, 1); else ::unsetenv("NO_COLOR");
    // _exit skips the atexit handlers and stdio flushing of the copy of the test process;
    // korvid::log::flush is called first so that nothing buffered is lost.
    if (!korvid::log::install()) ::_exit(1);
    auto& log = korvid::log::get(korvid::log::Target::device);
    log.error("e");
    log.warn("w");
    log.info("i");
    log.debug("d");
    log.trace("t");
    korvid::log::flush();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return out;
}

// The priority prefix of each line; the rest must be the usual line.
std::vector<std::string> priorities(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The priority, for example "<3>"; lines are expected to have at least three bytes.
    found.push_back(line.substr(0, 3));
    EXPECT_TRUE(std::regex_match(line.substr(3), std::regex("[0-9]{4}-.*Z (ERROR| WARN| INFO|DEBUG|TRACE) korvid::device: .")))
        << line;
  }
  return found;
}

TEST(LogJournal, LinesStartWithTheirPriorityAndHaveNoColour) {
  const std::string out = child_output(true, nullptr);
  // KORVID_LOG=trace lets all five levels through. Error, warn and info map to 3, 4 and 6, and
  // debug and trace both map to 7. No escape byte means no colour, even though NO_COLOR is unset.
  EXPECT_EQ(priorities(out), (std::vector<std::string>{"<3>", "<4>", "<6>", "<7>", "<7>"})) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(LogJournal, AnotherStreamLeavesTheLinesAsTheyAre) {
  // JOURNAL_STREAM names stderr, so no prefix is added, and each line starts straight with its
  // timestamp.
  const std::string out = child_output(false, "1");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('<'), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("^[0-9]{4}-")));
}

}  // namespace journal
