/*
 * Tests how rule files are found and loaded. rule_directories builds the search path from the test
 * binary's prefix, the pieces of KORVID_EXTRA_RULE_DIRS and four fixed directories. read_rule_file
 * reads and parses one file. load_rule_set and load_precompiled_rule_set walk the directories in
 * the order given and each directory's entries in byte order of name, skipping special, oversized
 * and unparsable entries with log lines. The RuleLoading fixture gives each test a temporary root
 * and captures the "rule::engine" log at debug, so tests check both the loaded set and the exact
 * lines logged. Descriptor exhaustion runs in a child process, sparing the test process's table.
 */
#include "rule/loading.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "child_report.hpp"
#include "korvid/unique_fd.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace rule {
namespace {

namespace fs = std::filesystem;

// One rule with one Set action, used wherever a file must parse.
const std::string kGood = R"([Rule(when: Match("SUBSYSTEM", "block"), actions: [Set("GROUP", "disk")])])";
// Expected after the prefix and the extra pieces, in exactly this order.
const std::vector<fs::path> kFixed = {"/share/device/rules", "/usr/share/device/rules", "/etc/device/rules",
                                      "/var/config/device/rules"};

// Sets or unsets KORVID_EXTRA_RULE_DIRS for one test and restores it.
class ExtraDirsVariable {
 public:
  // Saves the variable's value, if any, so the destructor can put it back and later tests see it
  // unchanged.
  ExtraDirsVariable() {
    if (const char* v = std::getenv(kName)) saved_ = v;
  }
  ~ExtraDirsVariable() {
    if (saved_)
      ::setenv(kName, saved_->c_str(), 1);
    else
      ::unsetenv(kName);
  }
  void set(const std::string& value) { ::setenv(kName, value.c_str(), 1); }
  void unset() { ::unsetenv(kName); }

 private:
  static constexpr const char* kName = "KORVID_EXTRA_RULE_DIRS";
  std::optional<std::string> saved_;
};

// Builds the expected search path: the binary's prefix directory, then the given extra pieces,
// then kFixed.
std::vector<fs::path> with_prefix_and_fixed(std::vector<fs::path> extra) {
  // The test binary lives in <build>/libs/rule, so its prefix is <build>/libs.
  std::vector<fs::path> dirs{fs::canonical("/proc/self/exe").parent_path().parent_path() / "share/device/rules"};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  dirs.insert(dirs.end(), kFixed.begin(), kFixed.end());
  return dirs;
}

// The variable is split on ':' and every piece is kept as a path, empty ones included: "a::b"
// gives a, "", b; a trailing colon gives a trailing empty piece. When the value is not UTF-8, the
// whole variable is ignored, not just the bad piece.
TEST(RuleDirectories, PrefixThenEveryExtraPieceThenFixedDirectories) {
  ExtraDirsVariable var;
  const std::vector<std::pair<std::optional<std::string>, std::vector<fs::path>>> cases = {
      {std::nullopt, {}},
      {"a::b", {"a", "", "b"}},
      {"", {""}},
      {"/x/rules:", {"/x/rules", ""}},
      {"/usr/share/device/rules", {"/usr/share/device/rules"}},  // duplicates are kept
      {"a:\xff", {}},                                             // not UTF-8: nothing
  };
  for (const auto& [value, extra] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value)
      var.set(*value);
    else
      var.unset();
    EXPECT_EQ(rule_directories(), with_prefix_and_fixed(extra));
  }
}

class RuleLoading : public ::testing::Test {
 protected:
  // create_directories accepts nested names and ones that already exist.
  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  // Binary mode writes the bytes exactly as given, which the non-UTF-8 and size tests depend on.
  static void write(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  // The set of a load that must not fail as a whole.
  static RuleSet load(const std::vector<fs::path>& directories) {
    // A failed load is recorded with ADD_FAILURE, and an empty set is returned, so the test's
    // later expectations still run and report.
    LoadResult loaded = load_rule_set(directories);
    if (!loaded) {
      ADD_FAILURE() << "load failed: " << loaded.error().path << ": " << loaded.error().error.text();
      return {};
    }
    return std::move(*loaded);
  }

  // "LEVEL message" per logged line.
  std::vector<std::string> lines() { return log_.lines_of("rule::engine"); }
  // Sorted for tests whose expectations are listed alphabetically rather than in logging order.
  std::vector<std::string> sorted_lines() {
    auto l = lines();
    std::sort(l.begin(), l.end());
    return l;
  }

  korvid::testing::TempDir root_;
  // The filter lets debug lines of rule::engine through, since skipped directories are logged only
  // at that level.
  korvid::testing::LogCapture log_{"rule::engine=debug"};
};

// Every way read_rule_file fails is Io except a syntax error, which is Parse. Non-UTF-8 bytes
// count as Io with "invalid data", and a FIFO is refused without blocking.
TEST_F(RuleLoading, ReadRuleFileReportsEachFailureKind) {
  const fs::path d = dir("d");
  write(d / "good", kGood);
  write(d / "latin1", "[(when: Match(\"A\", \"caf\xe9\"), actions: [])]");
  write(d / "bad", "[\n  (when: True,\n   actions: [Set(\"A\")]),\n]");
  fs::create_directory(d / "sub");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  write(d / "big", "");
  // 16 MiB + 1 is 16777217 bytes, one over the limit.
  fs::resize_file(d / "big", 16 * 1024 * 1024 + 1);

  auto good = read_rule_file(d / "good");
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->path, d / "good");
  ASSERT_EQ(good->rules.size(), 1u);
  EXPECT_EQ(good->rules[0].actions[0],
            (Action{action::Set{TextValue::literal("GROUP"), TextValue::literal("disk")}}));

  // Io texts carry the OS message with its number. The Parse text starts with the line:column of
  // the error.
  const std::vector<std::tuple<fs::path, RuleError::Kind, std::string>> failures = {
      {d / "missing", RuleError::Kind::Io, "No such file or directory (os error 2)"},
      {d / "sub", RuleError::Kind::Io, "Is a directory (os error 21)"},
      {d / "latin1", RuleError::Kind::Io, "invalid data"},
      {d / "fifo", RuleError::Kind::Io, "not a regular file"},
      {d / "big", RuleError::Kind::Io, "larger than 16 MiB"},
      {d / "bad", RuleError::Kind::Parse, "3:21: invalid length 1, expected tuple variant Action::Set with 2 elements"},
  };
  for (const auto& [path, kind, text] : failures) {
    auto r = read_rule_file(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), kind) << path;
    EXPECT_EQ(r.error().text(), text) << path;
  }
}

// A missing path, an empty path and a plain file all fail to list. Each is a DEBUG line, and the
// load as a whole still succeeds.
TEST_F(RuleLoading, DirectoriesThatCannotBeListedAreSkippedAtDebug) {
  write(root_ / "plain-file", kGood);
  const RuleSet set = load({root_ / "missing", "", root_ / "plain-file"});
  EXPECT_TRUE(set.files.empty());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "DEBUG Did not read directory \"" + (root_ / "missing").string() + "\" for rule files.",
                         "DEBUG Did not read directory \"\" for rule files.",
                         "DEBUG Did not read directory \"" + (root_ / "plain-file").string() + "\" for rule files.",
                     }));
}

// The backup file ending in "~" is still loaded. ".hidden" is skipped without a log line. A
// subdirectory is tried as a file and warned about, and its contents are never read.
TEST_F(RuleLoading, EveryEntryButHiddenOnesIsReadAndBadOnesAreSkipped) {
  const fs::path d = dir("rules");
  write(d / "10-good.rules", kGood);
  write(d / "20-empty", "// nothing yet\n[]");
  write(d / "30-backup~", "[(when: True, actions: [Unset(\"X\")])]");
  write(d / ".hidden", "not rules at all");
  write(d / "40-latin1", "[(when: True, actions: [Command(\"\xe9\")])]");
  write(d / "50-syntax", "[\n  (when: True, actions: []),\n  (when: Maybe, actions: []),\n]");
  fs::create_directory(d / "60-subdir");
  write(d / "60-subdir" / "inner", kGood);  // subdirectories are not descended into

  const RuleSet set = load({d});

  std::vector<std::string> loaded;
  // Entries read as "name:rule count", e.g. "20-empty:0", because a comment and an empty list
  // parse to zero rules.
  for (const RuleFile& f : set.files) loaded.push_back(f.path.filename().string() + ":" + std::to_string(f.rules.size()));
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"10-good.rules:1", "20-empty:0", "30-backup~:1"}));

  const std::string p = d.string() + "/";
  EXPECT_EQ(sorted_lines(),
            (std::vector<std::string>{
                "DEBUG Activating rule file \"" + p + "10-good.rules\"",
                "DEBUG Activating rule file \"" + p + "20-empty\"",
                "DEBUG Activating rule file \"" + p + "30-backup~\"",
                "WARN Failed to parse rule file \"" + p + "40-latin1\": invalid data",
                "WARN Failed to parse rule file \"" + p +
                    "50-syntax\": 3:10: unknown variant `Maybe`, expected one of `All`, `Any`, `Not`, `True`, "
                    "`False`, `Match`, `PartMatch`",
                "WARN Failed to parse rule file \"" + p + "60-subdir\": Is a directory (os error 21)",
            }));
}

TEST_F(RuleLoading, FilesFollowDirectoryOrderAndRepeatedDirectoriesAreReadTwice) {
  const fs::path usr = dir("usr");
  // create_directories takes the trailing slash, and root_ / "etc/" / "b" comes out as
  // ".../etc/b".
  const fs::path etc = dir("etc/");  // a trailing separator joins without doubling
  write(usr / "a", "[(when: True, actions: [Set(\"GROUP\", \"disk\")])]");
  write(etc / "b", "[(when: True, actions: [Set(\"GROUP\", \"root\")])]");

  // usr appears twice, so its file is loaded twice, at first and third position.
  const RuleSet set = load({usr, root_ / "etc/", usr});

  std::vector<std::string> paths;
  for (const RuleFile& f : set.files) paths.push_back(f.path.string());
  EXPECT_EQ(paths, (std::vector<std::string>{(usr / "a").string(), (root_ / "etc/b").string(), (usr / "a").string()}));
  ASSERT_EQ(set.files.size(), 3u);
  EXPECT_EQ(set.files[1].rules[0].actions[0],
            (Action{action::Set{TextValue::literal("GROUP"), TextValue::literal("root")}}));
  // The logged path of b has a single slash between etc and b.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "DEBUG Activating rule file \"" + (usr / "a").string() + "\"",
                         "DEBUG Activating rule file \"" + root_.path().string() + "/etc/b\"",
                         "DEBUG Activating rule file \"" + (usr / "a").string() + "\"",
                     }));
}

// Later files override earlier ones, so the order must not depend on how the
// file system lists a directory: names are taken in byte order (digits before
// capitals before small letters, "10" before "9", UTF-8 after ASCII),
// whatever order they were created in.
TEST_F(RuleLoading, FilesOfADirectoryAreTakenInByteOrderOfTheirNames) {
  // Byte order puts "10-ten" before "50-mid" before "9-nine". "a-small" precedes "a-small~" as its
  // prefix. The UTF-8 name's lead byte 0xC3 is above every ASCII byte, so it sorts last.
  const fs::path d = dir("ordered");
  const std::vector<std::string> created = {"z-last", "9-nine", "b-small", "\xc3\xa9-utf8", "B-capital",
                                            "10-ten", "a-small", "50-mid",  "a-small~"};
  for (const std::string& name : created) write(d / name, "[(when: True, actions: [Set(\"LAST\", \"" + name + "\")])]");

  const RuleSet set = load({d});

  std::vector<std::string> names;
  for (const RuleFile& f : set.files) names.push_back(f.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"10-ten", "50-mid", "9-nine", "B-capital", "a-small", "a-small~", "b-small",
                                             "z-last", "\xc3\xa9-utf8"}));
}

// A FIFO without a writer must not stall loading: it is skipped unopened.
TEST_F(RuleLoading, FifoEntryIsSkippedWithoutWaitingForAWriter) {
  const fs::path d = dir("fifo");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  // With no writer, opening a FIFO for reading would block, so the load returning at all shows the
  // entry was not opened.
  const RuleSet set = load({d});
  EXPECT_TRUE(set.files.empty());
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"WARN Skipping \"" + (d / "pipe").string() + "\": not a regular file"}));
}

// Only regular files (links followed) of at most 16 MiB are opened. A FIFO
// with bytes waiting keeps them; the valid files beside the skipped ones load.
TEST_F(RuleLoading, DevicesFifosSocketsAndOversizedFilesAreSkippedUnread) {
  const fs::path d = dir("special");
  write(d / "good", kGood);

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // O_RDWR makes this process both reader and writer, so neither the open nor the write blocks,
  // and the bytes sit in the pipe.
  korvid::UniqueFd fifo(::open((d / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(fifo.get(), 0);
  const std::string waiting = "[(when: True, actions: [])]";
  ASSERT_EQ(::write(fifo.get(), waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
  // The relative target resolves inside d. The link is followed, found to be a FIFO and skipped
  // under its own name.
  fs::create_symlink("fifo", d / "link-to-fifo");

  // The node of /dev/null: opening it would work, so only skipping keeps it shut.
  ASSERT_EQ(::mknod((d / "chardev").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << std::strerror(errno);

  korvid::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(socket.get(), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (d / "socket").string();
  // sun_path must hold the path and its terminating NUL. The zero-initialised address supplies
  // that NUL.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding creates the socket node in d, which the loader must then skip.
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  // Sparse: one byte over the limit costs no disk space.
  korvid::UniqueFd big(::open((d / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(big.get(), 0);
  // Sets the size to 16777217 bytes without writing any data.
  ASSERT_EQ(::ftruncate(big.get(), 16 * 1024 * 1024 + 1), 0);
  // Exactly at the limit is still read.
  std::string at_limit = kGood;
  // Pads with spaces to exactly 16777216 bytes. Trailing whitespace after the list still parses,
  // so this file loads with kGood's rule.
  at_limit.resize(16 * 1024 * 1024, ' ');
  write(d / "at-limit", at_limit);

  const RuleSet set = load({d});

  std::vector<std::string> loaded;
  for (const RuleFile& f : set.files) loaded.push_back(f.path.filename().string());
  std::sort(loaded.begin(), loaded.end());
  EXPECT_EQ(loaded, (std::vector<std::string>{"at-limit", "good"}));

  const std::string p = d.string() + "/";
  EXPECT_EQ(sorted_lines(), (std::vector<std::string>{
                                "DEBUG Activating rule file \"" + p + "at-limit\"",
                                "DEBUG Activating rule file \"" + p + "good\"",
                                "WARN Skipping \"" + p + "big\": larger than 16 MiB",
                                "WARN Skipping \"" + p + "chardev\": not a regular file",
                                "WARN Skipping \"" + p + "fifo\": not a regular file",
                                "WARN Skipping \"" + p + "link-to-fifo\": not a regular file",
                                "WARN Skipping \"" + p + "socket\": not a regular file",
                            }));

  // Reads one byte more than was written, so extra or missing bytes would show. The descriptor is
  // non-blocking, so read returns what is there.
  std::string still_waiting(waiting.size() + 1, '\0');
  const ssize_t n = ::read(fifo.get(), still_waiting.data(), still_waiting.size());
  ASSERT_GE(n, 0) << std::strerror(errno);
  still_waiting.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(still_waiting, waiting);
}

using Loader = LoadResult (*)(const std::vector<fs::path>&);

// What `load` gives in a child whose descriptor table is full but for `free`
// slots: "set, files: N" or "failure: PATH: TEXT".
std::string load_with_free_descriptors(const std::vector<fs::path>& directories, int free, Loader load) {
  // Runs in a child via report_from_child, so filling the descriptor table leaves this process
  // untouched. The child closes `free` descriptors from the end of those held, then runs the
  // loader.
  return korvid::testing::report_from_child([&] {
    std::vector<int> held = korvid::testing::fill_descriptor_table();
    // Expects filling to stop with EMFILE. Any other errno is put into the result text, so a bad
    // setup shows up in the comparison.
    std::string text = errno == EMFILE ? "" : "filling the table ended with errno " + std::to_string(errno) + "; ";
    for (int i = 0; i < free && !held.empty(); ++i) {
      ::close(held.back());
      held.pop_back();
    }
    const LoadResult loaded = load(directories);
    if (loaded)
      text += "set, files: " + std::to_string(loaded->files.size());
    else
      text += "failure: " + loaded.error().path.string() + ": " + loaded.error().error.text();
    return text;
  });
}

// Running out of descriptors says nothing about the rule files: the load
// fails as a whole instead of returning a set that lacks them.
TEST_F(RuleLoading, ResourceShortageFailsTheWholeLoad) {
  const fs::path d = dir("rules");
  write(d / "good", kGood);
  const std::string emfile = "Too many open files (os error 24)";
  const struct {
    int free;
    std::string expected;
  } cases[] = {
      {0, "failure: " + d.string() + ": " + emfile},             // the directory cannot be opened
      // The listing is closed before the files are read: one descriptor
      // would do for the load itself; the second is room for what the
      // sanitizers' runtime opens while the patterns compile.
      {2, "set, files: 1"},
  };
  // Both loaders must give the same result for the same number of free descriptors.
  for (const auto& [name, load] : {std::pair<std::string, Loader>{"load_rule_set", load_rule_set},
                                   std::pair<std::string, Loader>{"load_precompiled_rule_set",
                                                                  load_precompiled_rule_set}}) {
    for (const auto& c : cases) {
      // The second directory is missing, which alone is only a debug line. With no free slot, the
      // failure names the first directory, d.
      EXPECT_EQ(load_with_free_descriptors({d, root_ / "missing"}, c.free, load), c.expected)
          << name << ", " << c.free << " free";
    }
  }
}

// Every Match and PartMatch of the set's conditions, nested ones included,
// in order: "PATTERN compiled" or "PATTERN not compiled".
void describe_patterns(const When& condition, std::vector<std::string>& out) {
  // Visits the condition tree depth first: All and Any recurse into each condition in order, Not
  // into its one. Match and PartMatch record their pattern and whether `compiled` is set. True and
  // False add nothing.
  std::visit(
      [&out](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, All> || std::is_same_v<V, Any>) {
          for (const When& inner : variant.conditions) describe_patterns(inner, out);
        } else if constexpr (std::is_same_v<V, Not>) {
          describe_patterns(*variant.condition, out);
        } else if constexpr (std::is_same_v<V, Match> || std::is_same_v<V, PartMatch>) {
          out.push_back(variant.pattern.text + (variant.compiled ? " compiled" : " not compiled"));
        }
      },
      condition.value);
}

std::vector<std::string> patterns_of(const RuleSet& set) {
  std::vector<std::string> out;
  for (const RuleFile& file : set.files)
    for (const Rule& rule : file.rules) describe_patterns(rule.when, out);
  return out;
}

// The precompiled load reads and logs exactly what load_rule_set does; only
// the literal patterns of every file come compiled.
TEST_F(RuleLoading, PrecompiledLoadIsTheSameSetWithEveryLiteralPatternCompiled) {
  const fs::path first = dir("first");
  const fs::path second = dir("second");
  // "{KERNEL}" is written as a one-string list, a template, so neither loader compiles it. The
  // other four patterns are literals.
  write(first / "a", R"([
  (when: All([Match("SUBSYSTEM", "block"), Not(PartMatch("DEVNAME", "^loop"))]), actions: []),
  (when: Match("DEVNAME", ["{KERNEL}"]), actions: [Set("A", "1")]),
])");
  write(second / "b", R"([(when: Any([PartMatch("DEVPATH", "/usb"), Match("A", "[")]), actions: []) ])");
  // The hidden file is skipped, and first/d fails to parse. Both loads must log the same warning
  // for it.
  write(second / ".c", "[ oops ]");
  write(first / "d", "[ oops ]");

  const RuleSet plain = load({first, second});
  const std::vector<std::string> plain_lines = sorted_lines();
  // Cleared so the precompiled load's lines are compared on their own.
  log_.clear();
  LoadResult precompiled = load_precompiled_rule_set({first, second});
  ASSERT_TRUE(precompiled) << precompiled.error().error.text();

  EXPECT_EQ(sorted_lines(), plain_lines);
  ASSERT_EQ(precompiled->files.size(), plain.files.size());
  for (std::size_t i = 0; i < plain.files.size(); ++i) {
    EXPECT_EQ(precompiled->files[i].path, plain.files[i].path);
    // Equal although one side has compiled patterns and the other does not, so Rule equality does
    // not look at `compiled`.
    EXPECT_EQ(precompiled->files[i].rules, plain.files[i].rules);
  }
  EXPECT_EQ(patterns_of(plain), (std::vector<std::string>{"block not compiled", "^loop not compiled",
                                                          "{KERNEL} not compiled", "/usb not compiled",
                                                          "[ not compiled"}));
  EXPECT_EQ(patterns_of(*precompiled), (std::vector<std::string>{"block compiled", "^loop compiled",
                                                                 "{KERNEL} not compiled", "/usb compiled",
                                                                 "[ compiled"}));
}

// Entries that fail to open for every user, root included (the suite runs as
// root, which reads files whatever their mode): each is skipped with a warning
// that carries the OS text.
TEST_F(RuleLoading, UnreadableFileIsAWarningWithTheOsText) {
  const struct {
    std::string name;
    fs::path link_target;
    std::string os_text;
  } cases[] = {
      {"loop", "loop", "Too many levels of symbolic links (os error 40)"},
      {"dangling", root_ / "nowhere", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each case sees only its own warning.
    log_.clear();
    const fs::path d = dir(c.name);
    fs::create_symlink(c.link_target, d / c.name);
    const RuleSet set = load({d});
    EXPECT_TRUE(set.files.empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"WARN Failed to parse rule file \"" + (d / c.name).string() +
                                                 "\": " + c.os_text}));
  }
}

}  // namespace
}  // namespace rule
