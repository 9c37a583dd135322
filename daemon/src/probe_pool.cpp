#include "probe_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "korvid/log.hpp"

namespace korvid::probe_pool {
namespace {

using Clock = std::chrono::steady_clock;

spdlog::logger& logger() { return log::get(log::Target::builtin); }

// One job and what the pool knows of it.
struct Slot {
  enum class Phase { Queued, Running, Done, Expired };

  std::shared_ptr<ProbePool::Entry> entry;
  std::string key;
  std::string what;
  Clock::time_point handed_in;
  std::chrono::milliseconds timeout{};
  Phase phase = Phase::Queued;
  // Its thread hangs in the read and no longer counts as a reader.
  bool written_off = false;
  std::list<std::shared_ptr<Slot>>::iterator in_queue;
  std::multimap<Clock::time_point, std::shared_ptr<Slot>>::iterator in_deadlines;
};
using SlotPtr = std::shared_ptr<Slot>;

}  // namespace

std::string duration_text(std::chrono::milliseconds duration) {
  return fmt::format("{} s", static_cast<double>(duration.count()) / 1000.0);
}

struct ProbePool::State {
  explicit State(Limits l) : limits(l), timeout_ms(l.timeout.count()) {
    limits.readers = std::max<std::size_t>(1, limits.readers);
  }

  Limits limits;
  std::atomic<std::chrono::milliseconds::rep> timeout_ms;

  std::mutex mutex;
  std::condition_variable work;      // idle readers wait here
  std::condition_variable deadline;  // the watchdog waits here
  std::list<SlotPtr> queue;
  // Jobs not yet answered, queued or running, by deadline.
  std::multimap<Clock::time_point, SlotPtr> deadlines;
  // Keys with a job running, written-off ones included.
  std::set<std::string, std::less<>> busy_keys;
  // Running jobs past their deadline whose threads could not be written off
  // because the bound was reached.
  std::list<SlotPtr> overdue;
  std::size_t readers = 0;      // threads that are not written off
  std::size_t idle = 0;         // readers waiting for work
  std::size_t wakeups = 0;      // idle readers told to look again
  std::size_t written_off = 0;  // threads hanging in a read, written off
  bool stopping = false;

  bool runnable(const Slot& slot) const { return slot.key.empty() || !busy_keys.contains(slot.key); }

  // The first queued job whose key is free, taken out of the queue.
  SlotPtr take_runnable() {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!runnable(**it)) continue;
      SlotPtr slot = *it;
      queue.erase(it);
      return slot;
    }
    return nullptr;
  }

  bool any_runnable() const {
    return std::any_of(queue.begin(), queue.end(), [this](const SlotPtr& slot) { return runnable(*slot); });
  }

  // Makes sure a reader looks at a job that can run: an idle one, or a new
  // one while there is room.
  void dispatch(const std::shared_ptr<State>& self) {
    if (stopping || !any_runnable()) return;
    if (idle > wakeups) {
      ++wakeups;
      work.notify_one();
      return;
    }
    if (readers >= limits.readers) return;
    try {
      std::thread(&ProbePool::serve, self).detach();
      ++readers;
    } catch (const std::system_error& error) {
      // The job waits for a reader that is there, or fails at its deadline.
      logger().warn("cannot start a thread for device reads: {}", error.what());
    }
  }

  // `slot`'s thread stops counting as a reader; its job has been answered.
  void write_off(Slot& slot) {
    slot.written_off = true;
    ++written_off;
    --readers;
  }
};

ProbePool::ProbePool(Limits limits) : state_(std::make_shared<State>(limits)), watchdog_(&ProbePool::watch, state_) {}

ProbePool::~ProbePool() { shut_down(); }

void ProbePool::set_timeout(std::chrono::milliseconds timeout) { state_->timeout_ms = timeout.count(); }

std::chrono::milliseconds ProbePool::timeout() const { return std::chrono::milliseconds(state_->timeout_ms.load()); }

void ProbePool::submit(std::shared_ptr<Entry> entry, std::string key, std::string what) {
  auto slot = std::make_shared<Slot>();
  slot->entry = std::move(entry);
  slot->key = std::move(key);
  slot->what = std::move(what);
  slot->handed_in = Clock::now();
  slot->timeout = timeout();
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  if (state.stopping) {
    slot->entry->resume(false);
    return;
  }
  slot->in_queue = state.queue.insert(state.queue.end(), slot);
  slot->in_deadlines = state.deadlines.emplace(slot->handed_in + slot->timeout, slot);
  if (slot->in_deadlines == state.deadlines.begin()) state.deadline.notify_one();
  state.dispatch(state_);
}

void ProbePool::serve(std::shared_ptr<State> self) {
  State& state = *self;
  std::vector<std::string> notes;
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (!notes.empty()) {
      lock.unlock();
      for (const std::string& note : notes) logger().info("{}", note);
      notes.clear();
      lock.lock();
    }
    if (state.stopping) {
      --state.readers;
      return;
    }
    SlotPtr slot = state.take_runnable();
    if (!slot) {
      ++state.idle;
      state.work.wait(lock, [&state] { return state.wakeups > 0 || state.stopping; });
      --state.idle;
      if (state.wakeups > 0) --state.wakeups;
      continue;
    }
    slot->phase = Slot::Phase::Running;
    if (!slot->key.empty()) state.busy_keys.insert(slot->key);
    // More work than this thread can take.
    state.dispatch(self);

    lock.unlock();
    slot->entry->read();  // keeps an exception for the caller
    lock.lock();

    if (!slot->key.empty()) state.busy_keys.erase(slot->key);
    if (slot->phase == Slot::Phase::Running) {
      slot->phase = Slot::Phase::Done;
      state.deadlines.erase(slot->in_deadlines);
      if (!state.stopping) slot->entry->resume(true);
    } else if (!slot->written_off) {
      state.overdue.remove(slot);
    }
    if (slot->written_off) {
      --state.written_off;
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slot->handed_in);
      notes.push_back(fmt::format("{} came back after {}", slot->what, duration_text(took)));
      // Room for a thread that hangs past its deadline under the bound.
      if (!state.overdue.empty()) {
        SlotPtr next = state.overdue.front();
        state.overdue.pop_front();
        state.write_off(*next);
      }
      if (state.stopping || state.readers >= state.limits.readers) {
        // The job of the freed key needs another reader now.
        state.dispatch(self);
        lock.unlock();
        for (const std::string& note : notes) logger().info("{}", note);
        return;
      }
      ++state.readers;
    }
    // A freed key may let queued jobs run on other readers too.
    if (!slot->key.empty()) state.dispatch(self);
  }
}

void ProbePool::watch(std::shared_ptr<State> self) {
  State& state = *self;
  std::vector<std::string> warnings;
  std::unique_lock lock(state.mutex);
  while (!state.stopping) {
    if (state.deadlines.empty()) {
      state.deadline.wait(lock);
      continue;
    }
    const auto next = state.deadlines.begin()->first;
    if (Clock::now() < next) {
      state.deadline.wait_until(lock, next);
      continue;
    }
    const auto now = Clock::now();
    while (!state.deadlines.empty() && state.deadlines.begin()->first <= now) {
      SlotPtr slot = state.deadlines.begin()->second;
      state.deadlines.erase(state.deadlines.begin());
      const Slot::Phase phase = slot->phase;
      slot->phase = Slot::Phase::Expired;
      slot->entry->resume(false);
      if (phase == Slot::Phase::Queued) {
        state.queue.erase(slot->in_queue);
        continue;
      }
      if (state.written_off < state.limits.max_written_off) {
        state.write_off(*slot);
        warnings.push_back(fmt::format(
            "{} gave no answer within {}: the read cannot be abandoned, its thread is written off ({} of at most {})",
            slot->what, duration_text(slot->timeout), state.written_off, state.limits.max_written_off));
      } else {
        state.overdue.push_back(slot);
        warnings.push_back(fmt::format(
            "{} gave no answer within {}, and the bound of {} written-off threads is reached: none replaces "
            "its thread",
            slot->what, duration_text(slot->timeout), state.limits.max_written_off));
      }
    }
    state.dispatch(self);
    lock.unlock();
    for (const std::string& warning : warnings) logger().warn("{}", warning);
    warnings.clear();
    lock.lock();
  }
}

void ProbePool::shut_down() {
  std::vector<SlotPtr> waiting;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping) {
      state_->stopping = true;
      for (auto& [deadline, slot] : state_->deadlines) {
        // Its reader, if it comes back, finds it done with.
        slot->phase = Slot::Phase::Expired;
        waiting.push_back(slot);
      }
      state_->deadlines.clear();
      state_->queue.clear();
      state_->overdue.clear();
      state_->work.notify_all();
      state_->deadline.notify_all();
    }
  }
  // Outside the lock: a handler's destruction ends its coroutines.
  for (const SlotPtr& slot : waiting) slot->entry->drop();
  if (watchdog_.joinable()) watchdog_.join();
}

}  // namespace korvid::probe_pool
