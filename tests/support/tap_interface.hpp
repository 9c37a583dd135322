#pragma once
// Test support: a tap interface made through /dev/net/tun. It lives in the
// network namespace of the test that made it and is gone once closed, so
// tests that rename interfaces never touch one of the machine's.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvid::testing {

class TapInterface {
 public:
  explicit TapInterface(const std::string& name) : fd_(::open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    ifreq request{};
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
      error_ = errno;
      close();
    }
  }
  ~TapInterface() { close(); }
  TapInterface(const TapInterface&) = delete;
  TapInterface& operator=(const TapInterface&) = delete;

  bool made() const { return fd_ >= 0; }
  // errno of the failed open or TUNSETIFF.
  int error() const { return error_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int error_ = 0;
};

}  // namespace korvid::testing
