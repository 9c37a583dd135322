#include "ipc/fair_queue.hpp"

#include <algorithm>

namespace korvid::ipc {

void FairQueue::submit(std::uint32_t user, std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    User& holder = users_[user];
    const std::uint64_t turn = holder.unfinished > 0 ? std::max(now_running_, holder.last_turn + 1) : now_running_;
    holder.last_turn = turn;
    ++holder.unfinished;
    waiting_.emplace(Place{turn, arrivals_++}, Waiting{user, std::move(job)});
  }
  // One run_next per job: each takes whichever job is first when it runs.
  boost::asio::post(runner_, [this] { run_next(); });
}

void FairQueue::run_next() {
  Waiting next;
  {
    std::lock_guard lock(mutex_);
    const auto first = waiting_.begin();
    if (first == waiting_.end()) return;
    now_running_ = first->first.turn;
    next = std::move(first->second);
    waiting_.erase(first);
  }
  // The job hands its outcome (or its exception) to its caller itself.
  next.job->run();
  std::lock_guard lock(mutex_);
  const auto holder = users_.find(next.user);
  if (holder != users_.end() && --holder->second.unfinished == 0) users_.erase(holder);
}

}  // namespace korvid::ipc
