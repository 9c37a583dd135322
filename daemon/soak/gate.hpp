#pragma once
// The soak's gate: lets the load pause while the daemon is measured idle.
// Every worker enters it for one operation at a time and leaves it after;
// pause() closes it and waits until no operation is inside. Any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace korvid::soak {

class Gate {
 public:
  bool enter(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    while (paused_ && !stop()) changed_.wait_for(lock, std::chrono::milliseconds(100));
    if (stop()) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }
  bool pause(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    return changed_.wait_for(lock, limit, [&] { return active_ == 0; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  int active_ = 0;
};

}  // namespace korvid::soak
