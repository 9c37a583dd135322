/*
 * Creates, attaches and removes the benchmark's loop devices through `control_`, and counts the
 * kernel's uevents for them on a netlink socket. A UeventListener starts receiving as soon as its
 * constructor binds, so create() and attach_image() build one before their parallel work starts
 * and then call settle(). Workers inside parallel_for add device numbers to `created_` and
 * attachments to `attached_` under a mutex. remove_created() swaps `created_` out under the same
 * lock, so each recorded number is handed to removal once. remove_leftovers() refills `created_`
 * from sysfs and then reuses remove_created().
 */
#include "loops.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace korvid::coldplug {

using korvid::testing::LoopAttachment;

// `seen_` holds one flag per device index, so a repeated event for the same device is counted only
// once.
UeventListener::UeventListener(int devices, std::string action)
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)),
      devices_(devices),
      prefix_(std::move(action) + "@/devices/virtual/block/"),
      seen_(static_cast<std::size_t>(devices), 0) {
  if (fd_ < 0) fail("netlink socket: " + errno_text(errno));
  // The requested size is 128 << 20 = 134217728 bytes. SO_RCVBUFFORCE may exceed the system
  // maximum but needs CAP_NET_ADMIN. The SO_RCVBUF fallback is capped by the kernel, and its
  // result is not checked.
  int size = 128 << 20;
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // Group 1 is the kernel's uevent multicast group, so the socket sees raw kernel events.
  address.nl_groups = 1;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // errno is saved before close(), which may overwrite it.
    const int error = errno;
    ::close(fd_);
    fail("netlink bind: " + errno_text(error));
  }
}

UeventListener::~UeventListener() { ::close(fd_); }

// Polls once. A time-out or poll error returns false. Otherwise it reads without blocking until
// recv fails with anything but ENOBUFS, usually because the queue is empty, and then returns true.
bool UeventListener::receive(int timeout) {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeout);
  if (r <= 0) return false;
  char buffer[16384];
  for (;;) {
    // One byte is left free for the terminator written below.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n < 0) {
      // ENOBUFS means the kernel dropped messages for this socket; the flag is kept and reading
      // goes on.
      if (errno == ENOBUFS) {
        overflow_ = true;
        continue;
      }
      return true;
    }
    buffer[n] = '\0';
    // The kernel's header is "ACTION@DEVPATH"; the properties follow.
    const std::string_view header(buffer);
    if (!header.starts_with(prefix_)) continue;
    // For "add@/devices/virtual/block/loop10003", the text after the last slash is "loop10003",
    // which loop_index turns into an index. A negative index is skipped.
    const auto slash = header.rfind('/');
    const int index = loop_index(header.substr(slash + 1), devices_);
    if (index < 0 || seen_[static_cast<std::size_t>(index)]) continue;
    seen_[static_cast<std::size_t>(index)] = 1;
    ++count_;
    last_ = Clock::now();
  }
}

// The 60 s deadline counts from `since`, not from this call. Overflow ends the first loop early,
// because the count can then no longer be trusted to reach `expected`.
void UeventListener::settle(int expected, Clock::time_point since) {
  const auto deadline = since + std::chrono::seconds(60);
  while (count_ < expected && !overflow_ && Clock::now() < deadline) {
    // Receiving in 100 ms steps lets an interrupt be noticed at least that often.
    check_interrupt();
    receive(100);
  }
  while (receive(500)) check_interrupt();
}

// Both the sysfs entry and the /dev node are checked, so a half-removed device is refused too.
void refuse_existing(int count) {
  for (int i = 0; i < count; ++i) {
    const std::string name = loop_name(i);
    if (::access((std::string(kBlockDir) + "/" + name).c_str(), F_OK) == 0 ||
        ::access(("/dev/" + name).c_str(), F_OK) == 0) {
      fail(name + " exists already; this benchmark only uses loop devices it creates itself" +
           " (left over from a killed run? then --remove-leftovers removes unattached ones)");
    }
  }
}

Loops::Loops() {
  if (!control_.opened()) fail("/dev/loop-control: " + errno_text(control_.error()));
}

// Sizes are served in ascending order, so a trigger over the block directory
// announces exactly the devices of the size.
void Loops::create(int from, int to, int threads) {
  // `to` sizes the index range, so devices of earlier sizes still map to valid indices. Only the
  // new ones should produce "add" events.
  UeventListener events(to, "add");
  // -1 means no failure. After the first failure, workers start no further adds, though adds
  // already running finish.
  std::atomic<int> failed_number{-1};
  std::atomic<int> failed_errno{0};
  const auto start = Clock::now();
  parallel_for(to - from, threads, [&](int i) {
    if (interrupted() || failed_number >= 0) return;
    // For example, from = 1000 and i = 0 give kFirstLoop + 1000.
    const int number = kFirstLoop + from + i;
    if (const int error = control_.add(number); error != 0) {
      failed_errno = error;
      failed_number = number;
      return;
    }
    // A number is recorded only after a successful add, so `created_` lists exactly the devices
    // this run made.
    std::lock_guard lock(created_mutex_);
    created_.push_back(number);
  });
  // The settle deadline and the "settled later" figure both count from this moment, the end of the
  // parallel adds.
  const auto created = Clock::now();
  if (failed_number >= 0) {
    // EEXIST: someone else's device appeared meanwhile; it is not in `created_`.
    fail("cannot create loop" + std::to_string(failed_number.load()) + ": " + errno_text(failed_errno));
  }
  check_interrupt();
  // The kernel's own "add" events must be over before anything is measured.
  events.settle(to - from, created);
  fmt::print("created loop{}..loop{} ({} devices) in {:.2f} s with {} threads; their events settled {:.2f} s later{}\n",
             kFirstLoop + from, kFirstLoop + to - 1, to - from, seconds_between(start, created), threads,
             seconds_between(created, Clock::now()),
             events.overflow()             ? " (listener overflowed)"
             : events.count() < to - from ? " (not all add events seen)"
                                           : "");
}

void Loops::attach_image(int from, int to, const std::string& image, int threads) {
  // Attaching a backing file announces a "change" of the loop device.
  UeventListener events(to, "change");
  // Every attachment opens the image itself; one that cannot be read at all
  // is named as such.
  if (const int file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC); file >= 0) ::close(file);
  else fail("open " + image + ": " + errno_text(errno));
  const auto start = Clock::now();
  // `attached_` has no lock of its own, so this local mutex serialises the workers' pushes.
  std::mutex attached_mutex;
  std::atomic<int> failed_errno{0};
  // Each attach waits on the kernel, mostly not for CPU: threads overlap them.
  parallel_for(to - from, threads, [&](int k) {
    if (interrupted() || failed_errno != 0) return;
    auto attachment =
        std::make_unique<LoopAttachment>("/dev/" + loop_name(from + k), image, LoopAttachment::Mode::ReadOnly);
    if (!attachment->attached()) {
      failed_errno = attachment->error();
      return;
    }
    std::lock_guard lock(attached_mutex);
    attached_.push_back(std::move(attachment));
  });
  check_interrupt();
  if (failed_errno != 0) fail("attach " + image + ": " + errno_text(failed_errno));
  // The "change" events are waited for after every attach has returned.
  events.settle(to - from, Clock::now());
  fmt::print("attached an ext4 image to {} devices in {:.2f} s\n", to - from, seconds_between(start, Clock::now()));
}

void Loops::detach_images() { attached_.clear(); }

void Loops::remove_leftovers(int count, int threads) {
  std::vector<int> found;
  for (int i = 0; i < count; ++i) {
    // Only the sysfs entry is tested here; numbers are stored as kFirstLoop + i.
    if (::access((std::string(kBlockDir) + "/" + loop_name(i)).c_str(), F_OK) == 0) found.push_back(kFirstLoop + i);
  }
  {
    std::lock_guard lock(created_mutex_);
    // Any numbers recorded earlier are replaced, so only the found ones are removed.
    created_ = found;
  }
  const double took = remove_created(threads);
  fmt::print("removed {} left-over loop devices in {:.1f} s\n", found.size(), took);
}

double Loops::remove_created(int threads) {
  std::vector<int> numbers;
  {
    std::lock_guard lock(created_mutex_);
    // Swapping under the lock leaves `created_` empty. Numbers whose removal fails are not put
    // back.
    numbers.swap(created_);
  }
  if (numbers.empty()) return 0;
  const auto start = Clock::now();
  std::atomic<int> failures{0};
  std::mutex report;
  // One removal waits ~50 ms, mostly for RCU grace periods rather than CPU:
  // many threads overlap those waits (64 threads: ~1 ms per device).
  parallel_for(static_cast<int>(numbers.size()), threads, [&](int i) {
    for (int attempt = 0;; ++attempt) {
      const int error = control_.remove(numbers[i]);
      if (error == 0) return;
      // EBUSY and EINTR are retried up to 100 times with a 20 ms sleep, so a device gets about 2 s
      // before it is reported.
      if ((error == EBUSY || error == EINTR) && attempt < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ++failures;
      // The lock keeps concurrent error lines from interleaving on stderr.
      std::lock_guard lock(report);
      fmt::print(stderr, "cannot remove loop{}: {}\n", numbers[i], errno_text(error));
      return;
    }
  });
  if (failures > 0) fmt::print(stderr, "{} loop devices could not be removed\n", failures.load());
  return seconds_between(start, Clock::now());
}

std::size_t Loops::created_count() const {
  std::lock_guard lock(created_mutex_);
  return created_.size();
}

}  // namespace korvid::coldplug
