#pragma once
// The coldplug benchmark's loop devices, loop10000 onwards, made and
// removed through tests/support's LoopControl, and a netlink listener that
// counts the kernel's "add" events of them.
//
// Loops keeps every number it made until it is removed, so that a run that
// fails or is interrupted leaves no device behind (remove_created() at the
// end). Its calls come from the benchmark's main thread; the work inside
// them runs on many threads, because each call waits on the kernel rather
// than on the CPU.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loop_device.hpp"
#include "system.hpp"

namespace korvid::coldplug {

// The kernel's uevents as a netlink listener sees them: counts the distinct
// "add" events of the first `devices` benchmark loop devices. Its buffer is
// large enough that it never drops: the limit must be the kernel.
class UeventListener {
 public:
  // Counts the events with `action` ("add", "change") of the first
  // `devices` benchmark devices.
  UeventListener(int devices, std::string action);
  ~UeventListener();
  UeventListener(const UeventListener&) = delete;
  UeventListener& operator=(const UeventListener&) = delete;

  // Returns false on time-out without traffic; `timeout` in milliseconds.
  bool receive(int timeout);
  // Receives until `expected` devices were seen, the listener overflowed or
  // 60 s after `since`, then until the kernel is quiet for 500 ms.
  void settle(int expected, Clock::time_point since);

  int count() const { return count_; }
  bool overflow() const { return overflow_; }
  // When the last new device was seen.
  Clock::time_point last() const { return last_; }

 private:
  int fd_;
  int devices_;
  std::string prefix_;  // "ACTION@/devices/virtual/block/"
  std::vector<char> seen_;
  int count_ = 0;
  bool overflow_ = false;
  Clock::time_point last_{};
};

// Fails when one of the first `count` benchmark devices exists already.
void refuse_existing(int count);

class Loops {
 public:
  // Opens /dev/loop-control; fails when it cannot.
  Loops();

  // Makes loop devices [from, to) and waits until their events are over.
  void create(int from, int to, int threads);
  // Attaches the same ext4 image, read-only, to loop devices [from, to) and
  // waits for their "change" events to pass.
  void attach_image(int from, int to, const std::string& image, int threads);
  // Detaching takes effect when the last descriptor of the node closes.
  void detach_images();
  // Removes the devices among the first `count` that exist, made by an
  // earlier run.
  void remove_leftovers(int count, int threads);
  // Removes every device this run made; the seconds it took.
  double remove_created(int threads);
  std::size_t created_count() const;

 private:
  korvid::testing::LoopControl control_;
  mutable std::mutex created_mutex_;
  std::vector<int> created_;  // numbers this run made
  std::vector<std::unique_ptr<korvid::testing::LoopAttachment>> attached_;
};

}  // namespace korvid::coldplug
