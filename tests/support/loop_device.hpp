#pragma once
// Test support: a loop block device made for a test through
// /dev/loop-control, so that the kernel sends real "add" and "remove" events
// of a block device on the test's schedule. made() is false when no device
// could be made (no loop driver, no permission, the number taken); a test
// then skips rather than fails, and error() tells which (EEXIST: another
// process holds the number). remove() may be called any number of times;
// the destructor removes the device if the test has not, so that no test
// leaves a device behind on the machine.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvid::testing {

class LoopDevice {
 public:
  // `number` is asked for exactly: tests match the device's name in rules.
  explicit LoopDevice(int number) : control_(::open("/dev/loop-control", O_RDWR | O_CLOEXEC)) {
    if (control_ < 0) error_ = errno;
    else if (::ioctl(control_, LOOP_CTL_ADD, number) == number) number_ = number;
    else error_ = errno;
  }
  ~LoopDevice() {
    remove();
    if (control_ >= 0) ::close(control_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool made() const { return number_ >= 0; }
  int number() const { return number_; }
  // errno of the failed creation; 0 when the device was made.
  int error() const { return error_; }
  std::string name() const { return "loop" + std::to_string(number_); }
  // True once the device is gone; false while the kernel refuses (EBUSY).
  bool remove() {
    if (number_ >= 0 && ::ioctl(control_, LOOP_CTL_REMOVE, number_) == 0) number_ = -1;
    return number_ < 0;
  }

 private:
  int control_;
  int number_ = -1;
  int error_ = 0;
};

// A backing file attached to a loop device through its node (LOOP_SET_FD),
// detached by detach() or at destruction (LOOP_CLR_FD, then closing the
// node: while the node is open the kernel only marks the device for
// detaching). The kernel sends a "change" for each.
class LoopAttachment {
 public:
  LoopAttachment(const std::string& node, const std::string& image)
      : loop_(::open(node.c_str(), O_RDWR | O_CLOEXEC)) {
    const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    attached_ = loop_ >= 0 && file >= 0 && ::ioctl(loop_, LOOP_SET_FD, file) == 0;
    if (file >= 0) ::close(file);
  }
  ~LoopAttachment() { detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  bool attached() const { return attached_; }
  void detach() {
    if (attached_ && ::ioctl(loop_, LOOP_CLR_FD, 0) == 0) attached_ = false;
    if (loop_ >= 0) ::close(loop_);
    loop_ = -1;
  }

 private:
  int loop_;
  bool attached_ = false;
};

}  // namespace korvid::testing
