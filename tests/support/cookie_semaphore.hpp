#pragma once
// Test support: a SysV semaphore made the way libdevmapper makes one for an
// operation's cookie (key 0x0D4D << 16 | a random non-zero base, created at
// 1 and raised by one for the task), so tests can watch korvid complete it.
// Removed with the object.

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cstdint>
#include <random>
#include <string>

namespace korvid::testing {

class CookieSemaphore {
 public:
  CookieSemaphore() {
    std::mt19937 random(std::random_device{}());
    for (int tries = 0; tries < 100 && id_ < 0; ++tries) {
      base_ = static_cast<std::uint16_t>(random() % 0xFFFE + 1);
      id_ = ::semget(static_cast<key_t>(0x0D4Du << 16 | base_), 1, 0600 | IPC_CREAT | IPC_EXCL);
    }
    if (id_ < 0) return;
    sembuf up{0, 1, 0};
    if (::semctl(id_, 0, SETVAL, 1) != 0 || ::semop(id_, &up, 1) != 0) remove();
  }
  ~CookieSemaphore() { remove(); }
  CookieSemaphore(const CookieSemaphore&) = delete;
  CookieSemaphore& operator=(const CookieSemaphore&) = delete;

  bool valid() const { return id_ >= 0; }
  std::uint16_t base() const { return base_; }
  // DM_COOKIE as an event carries it: the flags in the upper 16 bits.
  std::string cookie(std::uint16_t flags = 0) const {
    return std::to_string(static_cast<std::uint32_t>(flags) << 16 | base_);
  }
  // 2 when made; each completion takes one away.
  int value() const { return ::semctl(id_, 0, GETVAL); }
  void remove() {
    if (id_ >= 0) ::semctl(id_, 0, IPC_RMID);
    id_ = -1;
  }

 private:
  std::uint16_t base_ = 0;
  int id_ = -1;
};

}  // namespace korvid::testing
