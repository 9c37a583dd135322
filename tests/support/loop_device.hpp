#pragma once
// Test support: loop block devices made through /dev/loop-control, so that
// the kernel sends real "add", "change" and "remove" events of a block
// device on the caller's schedule.
//
// LoopDevice is one device for a test. made() is false when no device could
// be made (no loop driver, no permission, the number taken); a test then
// skips rather than fails, and error() tells which (EEXIST: another process
// holds the number). remove() may be called any number of times; the
// destructor removes the device if the test has not (waiting a little while
// the device is busy), so that no test leaves a device behind on the
// machine.
//
// LoopControl is the control node itself, for callers that make and remove
// many devices by number (thousands, from many threads at once: it holds
// one descriptor and its calls may run concurrently). They own the
// devices' removal.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvid::testing {

class LoopControl {
 public:
  LoopControl() : fd_(::open("/dev/loop-control", O_RDWR | O_CLOEXEC)), error_(fd_ < 0 ? errno : 0) {}
  ~LoopControl() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopControl(const LoopControl&) = delete;
  LoopControl& operator=(const LoopControl&) = delete;

  bool opened() const { return fd_ >= 0; }
  // errno of the failed open; 0 when the control node is open.
  int error() const { return error_; }
  // Makes the device `number`, exactly that one: 0, or errno (EEXIST: the
  // number is taken).
  int add(int number) const { return ::ioctl(fd_, LOOP_CTL_ADD, number) == number ? 0 : errno; }
  // Removes the device `number`: 0 once it is gone, or errno (EBUSY while
  // the device is open or attached).
  int remove(int number) const { return ::ioctl(fd_, LOOP_CTL_REMOVE, number) >= 0 ? 0 : errno; }

 private:
  int fd_;
  int error_;
};

class LoopDevice {
 public:
  // `number` is asked for exactly: tests match the device's name in rules.
  explicit LoopDevice(int number) {
    if (!control_.opened()) error_ = control_.error();
    else if ((error_ = control_.add(number)) == 0) number_ = number;
  }
  // A device that is still open refuses for a moment (a device manager's
  // probe after a "change" it asked for when a writer closed the node): the
  // destructor tries again for up to 10 s, so that no test leaves a device
  // behind on the machine.
  ~LoopDevice() {
    for (int tries = 0; number_ >= 0 && tries < 500; ++tries) {
      const int error = control_.remove(number_);
      if (error == 0) number_ = -1;
      else if (error == EBUSY) ::usleep(20000);
      else break;
    }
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
    if (number_ >= 0 && control_.remove(number_) == 0) number_ = -1;
    return number_ < 0;
  }

 private:
  LoopControl control_;
  int number_ = -1;
  int error_ = 0;
};

// A backing file attached to a loop device through its node (LOOP_SET_FD),
// detached by detach() or at destruction (LOOP_CLR_FD, then closing the
// node: while the node is open the kernel only marks the device for
// detaching). The kernel sends a "change" for each. With ReadOnly, node and
// file are opened for reading only, and the kernel makes the device
// read-only; one file may then back many devices at once.
class LoopAttachment {
 public:
  enum class Mode { ReadWrite, ReadOnly };

  LoopAttachment(const std::string& node, const std::string& image, Mode mode = Mode::ReadWrite)
      : loop_(::open(node.c_str(), open_flags(mode))) {
    if (loop_ < 0) {
      error_ = errno;
      return;
    }
    const int file = ::open(image.c_str(), open_flags(mode));
    if (file < 0) error_ = errno;
    else if (::ioctl(loop_, LOOP_SET_FD, file) == 0) attached_ = true;
    else error_ = errno;
    if (file >= 0) ::close(file);
  }
  ~LoopAttachment() { detach(); }
  LoopAttachment(const LoopAttachment&) = delete;
  LoopAttachment& operator=(const LoopAttachment&) = delete;

  bool attached() const { return attached_; }
  // errno of the failed attachment; 0 when the file was attached.
  int error() const { return error_; }
  void detach() {
    if (attached_ && ::ioctl(loop_, LOOP_CLR_FD, 0) == 0) attached_ = false;
    if (loop_ >= 0) ::close(loop_);
    loop_ = -1;
  }

 private:
  static int open_flags(Mode mode) { return (mode == Mode::ReadOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC; }

  int loop_;
  bool attached_ = false;
  int error_ = 0;
};

}  // namespace korvid::testing
