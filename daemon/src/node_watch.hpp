#pragma once
// NodeWatch: korvid's watches on device nodes for writes. A device whose
// rules ran the `watch` built-in has its node watched with inotify for a
// close after writing (IN_CLOSE_WRITE): when a program that had the node open
// for writing closes it (mkfs, tune2fs, wipefs, a partitioning tool), korvid
// writes "change" into the device's uevent file below the sysfs root, and for
// a whole disk into each of its partitions' too. The kernel then sends real
// "change" events, with SEQNUMs, that reach every listener and run through
// the rules like any other, so the links follow what the device now holds.
// A node opened only for reading (blkid's probes) closes without writing and
// changes nothing.
//
// One inotify instance, opened by start(); before that, and when it cannot
// be opened, watch() does nothing. Its reader runs as a task on the daemon's
// executor until the runtime cancels it; the writes into uevent files are
// short sysfs calls made right there.
//
// One watch per device, keyed by DEVPATH; watching a device again keeps its
// watch, or moves it to the device's new node. inotify gives one watch
// descriptor per inode: devices whose nodes are one inode share it, and it
// is removed when the last of them lets go. When the watched inode goes away
// (the node deleted) the kernel drops the watch and says so (IN_IGNORED),
// and the device is no longer watched. The kernel's per-user limit on
// inotify watches bounds them: the first refusal at the limit is a WARN
// line, later ones DEBUG lines, and the device goes unwatched. Logs go to
// the korvid::device target.
//
// Safe from any thread: the tables are guarded by a mutex held only while
// they are read or changed, never across a system call.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "korvid/unique_fd.hpp"

namespace korvid::node_watch {

class NodeWatch {
 public:
  // The sysfs root the uevent files are written below, asked at each write.
  using SysfsRoot = std::function<std::string()>;
  explicit NodeWatch(SysfsRoot sysfs_root) : sysfs_root_(std::move(sysfs_root)) {}
  NodeWatch(const NodeWatch&) = delete;
  NodeWatch& operator=(const NodeWatch&) = delete;

  // Opens the inotify instance and starts its reader on `executor`, which
  // must run until the reader is cancelled (its io_context destroyed) before
  // this object goes. An instance that cannot be opened is a WARN line, and
  // nothing is watched. Once only.
  void start(const boost::asio::any_io_executor& executor);

  // Watches `devnode` (not followed when it is a link) for the device of
  // `devpath`; `whole_disk` (DEVTYPE "disk"): its partitions get a "change"
  // with it. A node that cannot be watched leaves the device unwatched.
  void watch(const std::string& devpath, const std::string& devnode, bool whole_disk);
  // The device is watched no more.
  void unwatch(const std::string& devpath);
  // The device of `from` is now the device of `to` ("move").
  void rekey(const std::string& from, const std::string& to);

 private:
  struct Watched {
    int wd = -1;
    std::string devnode;
    bool whole_disk = false;
  };
  using ByDevpath = std::unordered_map<std::string, Watched>;

  boost::asio::awaitable<void> read_events(boost::asio::posix::stream_descriptor stream);
  // One buffer's worth of inotify events.
  void handle_events(const char* data, std::size_t size);
  void node_closed_after_writing(int wd);
  void node_gone(int wd);
  void announce_change(const std::string& devpath, const Watched& watched);
  void refused(const std::string& devnode, int error);
  // Under mutex_: takes the device out of its descriptor's users; returns
  // the descriptor when nobody else uses it (to be removed), else -1.
  int release_locked(ByDevpath::iterator entry);
  void remove_watch(int wd);

  const SysfsRoot sysfs_root_;
  UniqueFd fd_;  // set once by start(), before any event is handled
  std::mutex mutex_;
  ByDevpath by_devpath_;
  // The users of each watch descriptor: the keys of their by_devpath_
  // entries (a node keeps its key where it is until it is erased).
  std::unordered_multimap<int, const std::string*> by_wd_;
  bool limit_reported_ = false;
};

}  // namespace korvid::node_watch
