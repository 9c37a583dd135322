#pragma once
// Database: the files libudev clients read below a root (normally /run/udev).
// "data/<id>" holds a device's entry, "tags/<tag>/<id>" is an empty file per
// tag, and "queue" and "control" are flags whose existence clients test.
//
// Every write is atomic for readers: the entry goes to a new file in the
// same directory, then takes the name with rename(). Nothing is followed
// through a symbolic link: directories are opened with O_NOFOLLOW below the
// root, and only names korvid formed itself are created or removed.
//
// The root, "data" and "tags" directories are opened once, by open(), and
// kept: a write costs the entry's own file operations only.
//
// One Database may be used from several threads as long as no two of them
// work on the same id at once (korvid handles one event per device at a
// time); the calls are short calls on a memory file system, made where the
// event is handled.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/system/result.hpp>

#include "korvid/unique_fd.hpp"
#include "udev_database/database_entry.hpp"

namespace udev_database {

// A failed file operation: the path and the OS error.
struct DatabaseError {
  std::string path;
  int errnum = 0;
  // "<path>: <OS text> (os error N)".
  std::string text() const;
};

template <typename T>
using Result = boost::system::result<T, DatabaseError>;

// Whether a tag can name a directory: not empty, not "." or "..", no "/",
// no ":" (libudev's separator) and on one line.
bool valid_tag(std::string_view tag);

// What the database says about one device id when korvid opens it.
struct StoredDevice {
  bool has_entry = false;  // data/<id> is a regular file
  StoredEntry entry;       // its contents, when it has one
  std::vector<std::string> tag_files;  // each tag with a file tags/<tag>/<id>
};

// A larger entry file is read no further: an entry korvid writes is a few
// hundred bytes.
inline constexpr std::size_t kMaxStoredEntrySize = 64 * 1024;

class Database {
 public:
  // Opens the root, making it and its "data" and "tags" directories when
  // missing. The root itself may be a symbolic link (the administrator's
  // choice); nothing below it is followed: a "data" or "tags" (or a tag's
  // directory) that is not a directory, a symbolic link for one, is
  // replaced by an empty directory.
  static Result<Database> open(std::string root);

  // Every device the database names, by id: entries and tag files, as
  // another writer (or korvid before a restart) left them. Reads only
  // regular files, at most kMaxStoredEntrySize bytes of each, never follows
  // a link and never waits on a FIFO; names starting with "." (temporaries)
  // and what cannot be read are skipped.
  std::unordered_map<std::string, StoredDevice> stored_devices() const;

  const std::string& root() const { return root_; }

  // Writes data/<id>, then tags/<tag>/<id> for each of entry.tags, and
  // removes tags/<tag>/<id> for each tag of `dropped_tags` that the entry no
  // longer holds. `id` must come from device_id() and the tags must be
  // valid; the first failure ends the call.
  Result<void> write(std::string_view id, const Entry& entry, const std::vector<std::string>& dropped_tags);
  // Removes data/<id> and tags/<tag>/<id> of each tag; what is missing
  // already counts as removed.
  Result<void> remove(std::string_view id, const std::vector<std::string>& tags);
  // Creates (empty, mode 0644) or removes <root>/<name>: "queue", "control".
  // Anything but a regular file found under the name (a socket, a FIFO, a
  // link a crashed or stopped device manager left) is replaced, without
  // being opened.
  Result<void> set_flag(std::string_view name, bool present);

 private:
  Result<void> remove_tag(const std::string& tag, std::string_view id);
  Database(std::string root, korvid::UniqueFd root_fd, korvid::UniqueFd data, korvid::UniqueFd tags);

  std::string root_;
  korvid::UniqueFd root_fd_, data_fd_, tags_fd_;
  mode_t umask_;  // when opened: korvid sets its mask once, at start
};

}  // namespace udev_database
