#include "node_watch.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "builtin/sysfs.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "runtime.hpp"

namespace korvid::node_watch {
namespace {

spdlog::logger& logger() { return log::get(log::Target::device); }

constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_DONT_FOLLOW;

}  // namespace

void NodeWatch::start(const boost::asio::any_io_executor& executor) {
  if (fd_) return;
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) {
    logger().warn("cannot watch device nodes for writes: {}", os_error_text(errno));
    return;
  }
  // The reader owns a descriptor of its own for the same instance: the
  // runtime closes it with the task, while watch() and unwatch() keep using
  // fd_ until this object goes.
  UniqueFd reader(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) {
    logger().warn("cannot watch device nodes for writes: {}", os_error_text(errno));
    return;
  }
  boost::asio::posix::stream_descriptor stream(executor);
  boost::system::error_code ec;
  stream.assign(reader.get(), ec);
  if (ec) {
    logger().warn("cannot watch device nodes for writes: {}", ec.message());
    return;
  }
  (void)reader.release();  // the stream owns it now
  fd_ = std::move(fd);
  runtime::spawn_task(executor, read_events(std::move(stream)), "node watch");
}

void NodeWatch::watch(const std::string& devpath, const std::string& devnode, bool whole_disk) {
  if (!fd_) return;
  const int wd = ::inotify_add_watch(fd_.get(), devnode.c_str(), kMask);
  if (wd < 0) {
    refused(devnode, errno);
    unwatch(devpath);
    return;
  }
  int unused = -1;
  {
    const std::lock_guard lock(mutex_);
    auto [entry, inserted] = by_devpath_.try_emplace(devpath);
    // The same inode gives the same descriptor: then the device keeps its
    // place among the descriptor's users.
    if (!inserted && entry->second.wd != wd) unused = release_locked(entry);
    if (inserted || entry->second.wd != wd) by_wd_.emplace(wd, &entry->first);
    entry->second = Watched{wd, devnode, whole_disk};
  }
  // Accepted race: another device's watch() may have been given this very
  // descriptor (its node is the same inode) just before it is removed here;
  // the kernel's IN_IGNORED then drops that device too, and its next event
  // watches it again.
  if (unused >= 0) remove_watch(unused);
}

void NodeWatch::unwatch(const std::string& devpath) {
  int unused = -1;
  {
    const std::lock_guard lock(mutex_);
    const auto entry = by_devpath_.find(devpath);
    if (entry == by_devpath_.end()) return;
    unused = release_locked(entry);
    by_devpath_.erase(entry);
  }
  if (unused >= 0) remove_watch(unused);
}

void NodeWatch::rekey(const std::string& from, const std::string& to) {
  if (from == to) return;
  int unused = -1;
  {
    const std::lock_guard lock(mutex_);
    if (!by_devpath_.contains(from)) return;
    // Whatever was watched under the new path is replaced.
    if (const auto taken = by_devpath_.find(to); taken != by_devpath_.end()) {
      unused = release_locked(taken);
      by_devpath_.erase(taken);
    }
    // The entry keeps its node, so by_wd_ still points at its key, which
    // now reads `to`.
    auto node = by_devpath_.extract(from);
    node.key() = to;
    by_devpath_.insert(std::move(node));
  }
  if (unused >= 0) remove_watch(unused);
}

int NodeWatch::release_locked(ByDevpath::iterator entry) {
  const int wd = entry->second.wd;
  auto [user, end] = by_wd_.equal_range(wd);
  for (; user != end; ++user) {
    if (user->second == &entry->first) {
      by_wd_.erase(user);
      break;
    }
  }
  return by_wd_.contains(wd) ? -1 : wd;
}

void NodeWatch::remove_watch(int wd) {
  // EINVAL: the kernel dropped the watch already (the inode went away), and
  // its IN_IGNORED is on the way.
  if (::inotify_rm_watch(fd_.get(), wd) != 0)
    logger().debug("removing node watch {} failed: {}", wd, os_error_text(errno));
}

void NodeWatch::refused(const std::string& devnode, int error) {
  if (error == ENOSPC) {
    bool first = false;
    {
      const std::lock_guard lock(mutex_);
      first = !limit_reported_;
      limit_reported_ = true;
    }
    if (first) {
      logger().warn(
          "{}: not watching for writes: the limit of inotify watches is reached (fs.inotify.max_user_watches); "
          "devices beyond it are not watched",
          devnode);
    } else {
      logger().debug("{}: not watching for writes: the limit of inotify watches is reached", devnode);
    }
    return;
  }
  // No node (yet or any more): nothing to watch, and nothing wrong.
  if (error == ENOENT) {
    logger().debug("{}: not watching for writes: {}", devnode, os_error_text(error));
    return;
  }
  logger().warn("{}: cannot watch for writes: {}", devnode, os_error_text(error));
}

boost::asio::awaitable<void> NodeWatch::read_events(boost::asio::posix::stream_descriptor stream) {
  // Room for many events at once; each is a struct inotify_event with no
  // name (the watches are on files).
  constexpr std::size_t kBufferSize = 64 * (sizeof(inotify_event) + NAME_MAX + 1);
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    boost::system::error_code ec;
    auto waiting = stream.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(waiting);
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      logger().warn("node watch: waiting for inotify events failed: {}; no more writes are seen", ec.message());
      co_return;
    }
    for (;;) {
      const ssize_t n = ::read(stream.native_handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        logger().warn("node watch: reading inotify events failed: {}; no more writes are seen",
                      n < 0 ? os_error_text(errno) : std::string("end of file"));
        co_return;
      }
      handle_events(buffer.data(), static_cast<std::size_t>(n));
    }
  }
}

void NodeWatch::handle_events(const char* data, std::size_t size) {
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    inotify_event event{};
    std::memcpy(&event, data + at, sizeof event);
    at += sizeof(inotify_event) + event.len;
    if (event.mask & IN_Q_OVERFLOW) {
      logger().warn("node watch: the kernel's queue of inotify events overflowed; writes to watched nodes "
                    "may have been missed");
      continue;
    }
    if (event.mask & IN_CLOSE_WRITE) node_closed_after_writing(event.wd);
    if (event.mask & IN_IGNORED) node_gone(event.wd);
  }
}

void NodeWatch::node_closed_after_writing(int wd) {
  std::vector<std::pair<std::string, Watched>> devices;
  {
    const std::lock_guard lock(mutex_);
    const auto [begin, end] = by_wd_.equal_range(wd);
    for (auto user = begin; user != end; ++user) {
      if (const auto entry = by_devpath_.find(*user->second); entry != by_devpath_.end())
        devices.emplace_back(entry->first, entry->second);
    }
  }
  for (const auto& [devpath, watched] : devices) announce_change(devpath, watched);
}

void NodeWatch::node_gone(int wd) {
  std::vector<std::pair<std::string, std::string>> dropped;  // devpath, devnode
  {
    const std::lock_guard lock(mutex_);
    const auto [begin, end] = by_wd_.equal_range(wd);
    for (auto user = begin; user != end; ++user) {
      const auto entry = by_devpath_.find(*user->second);
      if (entry == by_devpath_.end()) continue;
      dropped.emplace_back(entry->first, std::move(entry->second.devnode));
      by_devpath_.erase(entry);
    }
    by_wd_.erase(wd);
  }
  for (const auto& [devpath, devnode] : dropped)
    logger().debug("{}: the node went away: {} is no longer watched", devnode, devpath);
}

void NodeWatch::announce_change(const std::string& devpath, const Watched& watched) {
  const std::string root = sysfs_root_();
  std::vector<std::string> devices{devpath};
  if (watched.whole_disk) {
    const builtin::SysfsTree tree(root);
    std::vector<std::string> partitions = tree.partitions(devpath);
    devices.insert(devices.end(), std::make_move_iterator(partitions.begin()),
                   std::make_move_iterator(partitions.end()));
  }
  logger().debug("{}: closed after writing: asking for a \"change\" of {}", watched.devnode,
                 fmt::join(devices, ", "));
  for (const std::string& device : devices) {
    auto written = builtin::write_uevent(root, device, "change");
    if (written) continue;
    // A device that went meanwhile needs no "change".
    if (written.error().error == ENOENT) {
      logger().debug("{}: no \"change\": {}", device, written.error().text);
    } else {
      logger().warn("{}: asking for a \"change\" after a write failed: {}", device, written.error().text);
    }
  }
}

}  // namespace korvid::node_watch
