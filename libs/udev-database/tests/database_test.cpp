// The database files on a real (temporary) file system.
#include "udev_database/database.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace udev_database {
namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged; a missing file reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat reports a link itself rather than its target. A missing path gives 0. The mask keeps the
// permission and special bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets a fresh temporary root opened as a database. Members are built in declaration
// order, so dir_ exists before root_, and root_ exists before database_ is opened from it.
class DatabaseFiles : public ::testing::Test {
 protected:
  // Sockets a test planted stay open until the fixture ends, so a listener still exists when
  // set_flag meets it.
  ~DatabaseFiles() override {
    for (const int fd : sockets_) ::close(fd);
  }
  std::vector<int> sockets_;
  // Below the temporary directory: open() makes the root.
  korvid::testing::TempDir dir_;
  fs::path root_ = dir_ / "udev";
  Database database_ = opened(root_);

  // Member initializers cannot use ASSERT, so a failed open throws instead, which fails the test.
  static Database opened(const fs::path& root) {
    auto database = Database::open(root.native());
    if (!database) throw std::runtime_error(database.error().text());
    return std::move(*database);
  }

  // Only the files korvid made, no temporary ones left behind.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // Directories are left out, so empty tag directories do not count; sorting makes the list
    // comparable.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), root_).native());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each tag gets its own file at tags/<tag>/<id>, and the seat one is read-only for everyone. The
// listing shows that no temporary file was left over.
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
  // The third argument lists the tags written before, so seat, which is no longer held, loses its
  // tag file.
  ASSERT_TRUE(database_.write("c1:3", second, first.tags));
  EXPECT_EQ(read_text(root_ / "data/c1:3"), "E:X=2\nG:uaccess\nV:1\n");
  EXPECT_EQ(files(), (std::vector<std::string>{"data/c1:3", "tags/uaccess/c1:3"}));
}

TEST_F(DatabaseFiles, RemoveTakesTheEntryAndItsTagsAndMissingFilesAreNoError) {
  Entry entry;
  entry.tags = {"seat"};
  ASSERT_TRUE(database_.write("n2", entry, {}));
  ASSERT_TRUE(database_.write("n3", entry, {}));
  // Removing a tag never written, and removing the same id a second time, both succeed.
  ASSERT_TRUE(database_.remove("n2", {"seat", "never-had"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"data/n3", "tags/seat/n3"}));
  EXPECT_TRUE(database_.remove("n2", {"seat"}));
}

// What a stopped or crashed device manager may leave where korvid expects
// its directories: replaced by an empty directory, never followed (what a
// link points at stays untouched).
TEST(DatabaseOpen, LeftoversInPlaceOfItsDirectoriesAreReplacedNotFollowed) {
  const struct {
    const char* name;
    const char* kind;
  } cases[] = {{"data", "link"}, {"data", "file"}, {"tags", "link"}, {"tags", "file"}};
  // Each case gets fresh directories, with one file kept in the link target to show it stays
  // untouched.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as a " + c.kind);
    korvid::testing::TempDir dir, elsewhere;
    const fs::path root = dir / "udev";
    fs::create_directories(root);
    std::ofstream(elsewhere / "keep") << "x";
    if (std::string(c.kind) == "link")
      fs::create_directory_symlink(elsewhere.path(), root / c.name);
    else
      std::ofstream(root / c.name) << "x";
    auto opened = Database::open(root.native());
    ASSERT_TRUE(opened) << opened.error().text();
    // symlink_status looks at the entry itself, so a link to a directory would not pass.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / c.name)));
    Entry entry;
    entry.tags = {"seat"};
    EXPECT_TRUE(opened->write("c1:5", entry, {}));
    EXPECT_EQ(read_text(root / "data" / "c1:5"), "G:seat\nV:1\n");
    // The link target still holds only its one file, and that file is unchanged.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text(elsewhere / "keep"), "x");
  }
}

TEST_F(DatabaseFiles, ATagDirectoryReplacedByALinkIsNotFollowed) {
  korvid::testing::TempDir elsewhere;
  // The link is planted after open, in place of a tag directory.
  fs::create_directory_symlink(elsewhere.path(), root_ / "tags" / "seat");
  Entry entry;
  entry.tags = {"seat"};
  ASSERT_TRUE(database_.write("c1:5", entry, {}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "tags" / "seat" / "c1:5")));
  EXPECT_TRUE(database_.remove("c1:5", {"seat"}));
  // After a write and a remove, nothing was made or left in the linked directory.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(DatabaseOpen, MakesTheRootAndItsDirectories) {
  korvid::testing::TempDir dir;
  // Only the parent is created, so open itself makes udev, data and tags.
  const fs::path root = dir / "a" / "udev";
  fs::create_directories(dir / "a");
  ASSERT_TRUE(Database::open(root.native()));
  EXPECT_TRUE(fs::is_directory(root / "data"));
  EXPECT_TRUE(fs::is_directory(root / "tags"));
}

TEST_F(DatabaseFiles, FlagsComeAndGo) {
  ASSERT_TRUE(database_.set_flag("control", true));
  ASSERT_TRUE(database_.set_flag("queue", true));
  // Setting a flag that is already set, or clearing one that is already clear, still succeeds.
  ASSERT_TRUE(database_.set_flag("queue", true));  // already there
  EXPECT_EQ(files(), (std::vector<std::string>{"control", "queue"}));
  ASSERT_TRUE(database_.set_flag("queue", false));
  ASSERT_TRUE(database_.set_flag("queue", false));  // already gone
  EXPECT_EQ(files(), std::vector<std::string>{"control"});
}

// Another device manager's control socket (its socket unit keeps listening
// when only its service stops), a FIFO, a link: the flag becomes a regular
// file of korvid's without opening what was there (a FIFO would wait for a
// reader) and without touching what a link points at.
TEST_F(DatabaseFiles, AFlagTakesThePlaceOfASocketAFifoOrALink) {
  korvid::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "target") << "keep";
  const fs::path flag = root_ / "control";
  const std::vector<std::pair<std::string, std::function<void()>>> leftovers = {
      {"listening socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // The socket is bound at the flag's own path.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", flag.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ASSERT_EQ(::listen(fd, 1), 0);
         sockets_.push_back(fd);
       }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(flag.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(elsewhere / "target", flag); }},
      {"dangling link", [&] { fs::create_symlink(elsewhere / "missing", flag); }},
  };
  for (const auto& [kind, plant] : leftovers) {
    SCOPED_TRACE(kind);
    // Each round starts from an empty path, so each leftover is planted alone.
    fs::remove(flag);
    plant();
    const auto set = database_.set_flag("control", true);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(flag)));
    EXPECT_EQ(files(), std::vector<std::string>{"control"});
    // The linked file keeps its content, and the dangling link's target is never created.
    EXPECT_EQ(read_text(elsewhere / "target"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
  }
}

// What another writer left is read without stalling or following: only
// regular files, tag files with or without an entry, nothing through a link.
TEST_F(DatabaseFiles, StoredDevicesAreTheEntriesAndTagFilesFound) {
  korvid::testing::TempDir elsewhere;
  std::ofstream(elsewhere / "secret") << "S:disk/by-id/forged\n";
  // Only b8:1 has both an entry and a matching tag file.
  std::ofstream(root_ / "data" / "b8:1") << "S:disk/by-uuid/1234\nG:systemd\nE:ID_FS_UUID=1234\nV:1\n";
  fs::create_directories(root_ / "tags" / "systemd");
  std::ofstream(root_ / "tags" / "systemd" / "b8:1");
  fs::create_directories(root_ / "tags" / "uaccess");
  std::ofstream(root_ / "tags" / "uaccess" / "c189:3");  // a tag file without an entry
  // A FIFO, a link, a writer's temporary and a linked tag directory are all planted to be skipped;
  // opening a FIFO to read would wait for a writer.
  ASSERT_EQ(::mkfifo((root_ / "data" / "c1:9").c_str(), 0600), 0);
  fs::create_symlink(elsewhere / "secret", root_ / "data" / "b8:2");
  std::ofstream(root_ / "data" / ".#b8:4.12.0") << "V:1\n";  // a writer's temporary
  fs::create_directory_symlink(elsewhere.path(), root_ / "tags" / "elsewhere");
  std::ofstream(elsewhere / "b7:0");
  // Too large: read up to its last whole line within the limit.
  std::string large = "E:FIRST=1\n";
  while (large.size() < kMaxStoredEntrySize) large += "E:PAD=" + std::string(100, 'x') + "\n";
  // The loop stops at or just past the limit, so this tag line lies beyond it.
  large += "G:beyond\n";
  std::ofstream(root_ / "data" / "b8:5") << large;

  const auto devices = database_.stored_devices();

  std::vector<std::string> ids;
  for (const auto& [id, device] : devices) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  // c1:9, b8:2, the temporary, and b7:0 (seen only through the linked tag directory) are all
  // absent.
  EXPECT_EQ(ids, (std::vector<std::string>{"b8:1", "b8:5", "c189:3"}));
  const StoredDevice& disk = devices.at("b8:1");
  EXPECT_TRUE(disk.has_entry);
  EXPECT_EQ(disk.entry.links, std::vector<std::string>{"disk/by-uuid/1234"});
  EXPECT_EQ(disk.entry.tags, std::vector<std::string>{"systemd"});
  EXPECT_EQ(disk.tag_files, std::vector<std::string>{"systemd"});
  // c189:3 comes only from its tag file, so it has no entry but still lists uaccess.
  EXPECT_FALSE(devices.at("c189:3").has_entry);
  EXPECT_EQ(devices.at("c189:3").tag_files, std::vector<std::string>{"uaccess"});
  const StoredDevice& cut = devices.at("b8:5");
  ASSERT_FALSE(cut.entry.properties.empty());
  EXPECT_EQ(cut.entry.properties.front(), (std::pair<std::string, std::string>{"FIRST", "1"}));
  // A last property holding all 100 characters shows that the cut falls between whole lines.
  EXPECT_EQ(cut.entry.properties.back().second.size(), 100u);
  EXPECT_TRUE(cut.entry.tags.empty());
}

// Clients must be able to read the entries whatever mask the writer has.
TEST(DatabaseOpen, ANarrowMaskDoesNotNarrowWhatClientsRead) {
  korvid::testing::TempDir dir;
  // The narrow mask holds only while open runs, and the write runs under the restored mask. The
  // directories open made still end up 0755.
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
  // Dots inside a tag are accepted. A colon, a slash, a newline, an empty tag or a dot-only name
  // is not.
  for (const char* tag : {"seat", "uaccess", "systemd", "master-of-seat", "a.b"}) EXPECT_TRUE(valid_tag(tag)) << tag;
  for (const char* tag : {"", ".", "..", "a/b", "a:b", "two\nlines"}) EXPECT_FALSE(valid_tag(tag)) << tag;
}

}  // namespace
}  // namespace udev_database
