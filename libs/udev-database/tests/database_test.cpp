// The database files on a real (temporary) file system.
#include "udev_database/database.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace udev_database {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DatabaseFiles : public ::testing::Test {
 protected:
  // Below the temporary directory: open() makes the root.
  korvid::testing::TempDir dir_;
  fs::path root_ = dir_ / "udev";
  Database database_ = opened(root_);

  static Database opened(const fs::path& root) {
    auto database = Database::open(root.native());
    if (!database) throw std::runtime_error(database.error().text());
    return std::move(*database);
  }

  // Only the files korvid made, no temporary ones left behind.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), root_).native());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(DatabaseFiles, WriteMakesTheEntryAndTagFilesReadableByEveryone) {
  Entry entry;
  entry.usec_initialized = 5;
  entry.properties = {{"ID_FS_UUID", "1234"}};
  entry.tags = {"seat", "uaccess"};
  ASSERT_TRUE(database_.write("b7:0", entry, {}));
  EXPECT_EQ(read_text(root_ / "data/b7:0"), "I:5\nE:ID_FS_UUID=1234\nG:seat\nG:uaccess\nV:1\n");
  EXPECT_EQ(mode_of(root_ / "data/b7:0"), 0644u);
  EXPECT_EQ(mode_of(root_ / "tags/seat/b7:0"), 0444u);
  EXPECT_EQ(files(), (std::vector<std::string>{"data/b7:0", "tags/seat/b7:0", "tags/uaccess/b7:0"}));
}

TEST_F(DatabaseFiles, ARewriteReplacesTheEntryAndDropsTagsNoLongerHeld) {
  Entry first;
  first.tags = {"seat", "uaccess"};
  ASSERT_TRUE(database_.write("c1:3", first, {}));
  Entry second;
  second.tags = {"uaccess"};
  second.properties = {{"X", "2"}};
  ASSERT_TRUE(database_.write("c1:3", second, first.tags));
  EXPECT_EQ(read_text(root_ / "data/c1:3"), "E:X=2\nG:uaccess\nV:1\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"data/c1:3", "tags/uaccess/c1:3"}));
}

TEST_F(DatabaseFiles, RemoveTakesTheEntryAndItsTagsAndMissingFilesAreNoError) {
  Entry entry;
  entry.tags = {"seat"};
  ASSERT_TRUE(database_.write("n2", entry, {}));
  ASSERT_TRUE(database_.write("n3", entry, {}));
  ASSERT_TRUE(database_.remove("n2", {"seat", "never-had"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"data/n3", "tags/seat/n3"}));
  EXPECT_TRUE(database_.remove("n2", {"seat"}));
}

// A link planted where korvid expects its own directory is never followed.
TEST(DatabaseOpen, NothingIsWrittenThroughASymbolicLink) {
  korvid::testing::TempDir dir, elsewhere;
  const fs::path root = dir / "udev";
  fs::create_directories(root);
  fs::create_directory_symlink(elsewhere.path(), root / "data");
  const auto opened = Database::open(root.native());
  ASSERT_FALSE(opened);
  // O_DIRECTORY | O_NOFOLLOW on a link: ENOTDIR (or ELOOP).
  EXPECT_TRUE(opened.error().errnum == ENOTDIR || opened.error().errnum == ELOOP) << opened.error().text();
  EXPECT_EQ(opened.error().path, (root / "data").native());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(DatabaseFiles, ATagDirectoryReplacedByALinkIsNotFollowed) {
  korvid::testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root_ / "tags" / "seat");
  Entry entry;
  entry.tags = {"seat"};
  const auto written = database_.write("c1:5", entry, {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().path, (root_ / "tags" / "seat").native());
  EXPECT_TRUE(database_.remove("c1:5", {"seat"}));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(DatabaseOpen, MakesTheRootAndItsDirectories) {
  korvid::testing::TempDir dir;
  const fs::path root = dir / "a" / "udev";
  fs::create_directories(dir / "a");
  ASSERT_TRUE(Database::open(root.native()));
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "tags"));
}

TEST_F(DatabaseFiles, FlagsComeAndGo) {
  ASSERT_TRUE(database_.set_flag("control", true));
  ASSERT_TRUE(database_.set_flag("queue", true));
  ASSERT_TRUE(database_.set_flag("queue", true));  // already there
  EXPECT_EQ(files(), (std::vector<std::string>{"control", "queue"}));
  ASSERT_TRUE(database_.set_flag("queue", false));
  ASSERT_TRUE(database_.set_flag("queue", false));  // already gone
  EXPECT_EQ(files(), std::vector<std::string>{"control"});
}

// Clients must be able to read the entries whatever mask the writer has.
TEST(DatabaseOpen, ANarrowMaskDoesNotNarrowWhatClientsRead) {
  korvid::testing::TempDir dir;
  const mode_t previous = ::umask(077);
  auto database = Database::open((dir / "udev").native());
  ::umask(previous);
  ASSERT_TRUE(database);
  Entry entry;
  entry.tags = {"seat"};
  ASSERT_TRUE(database->write("c1:3", entry, {}));
  EXPECT_EQ(mode_of(dir / "udev/data/c1:3"), 0644u);
  EXPECT_EQ(mode_of(dir / "udev/tags/seat/c1:3"), 0444u);
  for (const char* directory : {"udev", "udev/data", "udev/tags", "udev/tags/seat"})
    EXPECT_EQ(mode_of(dir / directory), 0755u) << directory;
}

TEST(ValidTag, RefusesWhatCannotNameADirectory) {
  for (const char* tag : {"seat", "uaccess", "systemd", "master-of-seat", "a.b"}) EXPECT_TRUE(valid_tag(tag)) << tag;
  for (const char* tag : {"", ".", "..", "a/b", "a:b", "two\nlines"}) EXPECT_FALSE(valid_tag(tag)) << tag;
}

}  // namespace
}  // namespace udev_database
