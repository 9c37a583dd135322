/*
 * Runs uevents one DEVPATH at a time while bounding how many are between submit and finish.
 * submit() takes a place, or waits for finish() to hand one over, records the SEQNUM and queues
 * the event under its DEVPATH. The first event of a path starts a drain() task, which handles that
 * queue in order and erases the entry once it is empty. A move whose DEVPATH_OLD differs from its
 * DEVPATH also puts a placeholder into the old path's queue, and a shared MoveGate orders the move
 * against the old path's events. All state is guarded by mutex_, and waiters are resumed outside
 * it.
 */
#include "event_scheduler.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvid/number.hpp"
#include "runtime.hpp"

namespace korvid::event_scheduler {

using kobject_uevent::KobjectUevent;

namespace {

// The SEQNUM of an event, when it has a valid one.
std::optional<std::uint64_t> seqnum_of(const KobjectUevent& event) {
  const auto it = event.properties().find("SEQNUM");
  if (it == event.properties().end()) return std::nullopt;
  // An event whose SEQNUM fails to parse is treated as having none: it is left out of unfinished_
  // and highest_received_.
  return parse_unsigned(it->second, 10, UINT64_MAX / 10);
}

}  // namespace

// Wraps an asio completion handler as a Waiter. The work guard keeps the handler's executor from
// running out of work while the waiter is parked.
template <typename Completion>
std::unique_ptr<EventScheduler::Waiter> EventScheduler::make_waiter(Completion completion) {
  // Resumed by a post to the waiter's own executor, never inline, so no
  // coroutine runs inside another's critical section.
  struct CompletionWaiter final : Waiter {
    explicit CompletionWaiter(Completion c)
        : completion(std::move(c)),
          work(boost::asio::make_work_guard(boost::asio::get_associated_executor(completion))) {}
    void resume() override {
      auto executor = work.get_executor();
      boost::asio::post(executor, std::move(completion));
      // Released after the post, because the posted handler now counts as outstanding work of its
      // own.
      work.reset();
    }
    Completion completion;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Completion>> work;
  };
  return std::make_unique<CompletionWaiter>(std::move(completion));
}

// A placeholder gets no owner, so destroying it reports nothing. A real event reaches the discard
// listener if it is destroyed before hand_over().
EventScheduler::Pending::Pending(KobjectUevent event, std::optional<std::uint64_t> seqnum,
                                 std::shared_ptr<MoveGate> gate, bool holds_place, const EventScheduler* scheduler)
    : event(std::move(event)),
      seqnum(seqnum),
      gate(std::move(gate)),
      holds_place(holds_place),
      owner(holds_place ? nullptr : scheduler) {}

// Clears the owner of the moved-from Pending, so only one of the two can report a discard.
EventScheduler::Pending::Pending(Pending&& other) noexcept
    : event(std::move(other.event)),
      seqnum(other.seqnum),
      gate(std::move(other.gate)),
      holds_place(other.holds_place),
      owner(std::exchange(other.owner, nullptr)) {}

EventScheduler::Pending::~Pending() {
  if (owner && owner->discard_listener_) owner->discard_listener_(event);
}

// Clearing owner marks the event as passed to the handler, so the later destructor stays silent.
KobjectUevent EventScheduler::Pending::hand_over() {
  owner = nullptr;
  return std::move(event);
}

// A max_in_flight of zero is raised to one, so the first submit never waits.
EventScheduler::EventScheduler(boost::asio::any_io_executor executor, Handler handler, std::size_t max_in_flight)
    : executor_(std::move(executor)), handler_(std::move(handler)), max_in_flight_(std::max<std::size_t>(1, max_in_flight)) {}

boost::asio::awaitable<void> EventScheduler::submit(KobjectUevent event) {
  bool must_wait = false;
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ < max_in_flight_) {
      // The busy listener hears true only when the count leaves zero.
      if (in_flight_++ == 0 && busy_listener_) busy_listener_(true);
    } else {
      must_wait = true;
    }
  }
  if (must_wait) {
    // finish() hands its place over to the waiting submitter directly.
    auto initiate = [this](auto handler) {
      auto waiter = make_waiter(std::move(handler));
      std::unique_lock lock(mutex_);
      // Checked again under the lock: a finish() since the first check may have found no
      // submitter_ and freed its place instead of handing it over.
      if (in_flight_ < max_in_flight_) {
        ++in_flight_;
        lock.unlock();
        waiter->resume();
        return;
      }
      submitter_ = std::move(waiter);
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                      boost::asio::use_awaitable);
  }

  std::string devpath(event.devpath().value_or(std::string_view()));
  const auto seqnum = seqnum_of(event);
  std::optional<std::string> old_path;
  if (event.action() == "move") {
    const auto it = event.properties().find("DEVPATH_OLD");
    // A move whose DEVPATH_OLD equals its DEVPATH gets no gate and is queued like any other event.
    if (it != event.properties().end() && it->second != devpath) old_path = it->second;
  }
  bool first = false, old_first = false;
  {
    std::lock_guard lock(mutex_);
    if (seqnum) {
      unfinished_.insert(*seqnum);
      if (!highest_received_ || *seqnum > *highest_received_) highest_received_ = seqnum;
    }
    last_received_ = Clock::now();
    std::shared_ptr<MoveGate> gate;
    if (old_path) {
      gate = std::make_shared<MoveGate>();
      // Queued under the same lock as the move itself, so the old path cannot drain past the
      // placeholder before the move is queued.
      old_first = enqueue(*old_path, Pending(KobjectUevent(), std::nullopt, gate, true, this));
    }
    first = enqueue(devpath, Pending(std::move(event), seqnum, std::move(gate), false, this));
  }
  // Started inline (see runtime::start_task): the caller resumes once the
  // event is handled or waits for something.
  if (old_first) runtime::start_task(executor_, drain(*old_path), "event");
  // Only the submit that created a path's entry starts its drain, so each path has one drain task
  // at a time.
  if (first) runtime::start_task(executor_, drain(std::move(devpath)), "event");
}

bool EventScheduler::enqueue(const std::string& devpath, Pending pending) {
  // Returns true only when the path had no entry, meaning no drain is running for it.
  auto [it, inserted] = active_.try_emplace(devpath);
  it->second.pending.push_back(std::move(pending));
  return inserted;
}

boost::asio::awaitable<void> EventScheduler::hold_place(std::shared_ptr<MoveGate> gate) {
  // The old path's earlier events are done: the move may start, and the old
  // path's later events wait until it is finished.
  auto initiate = [this, &gate](auto handler) {
    auto waiter = make_waiter(std::move(handler));
    std::unique_ptr<Waiter> move;
    {
      std::lock_guard lock(mutex_);
      gate->old_path_reached = true;
      move = std::move(gate->move);
      // The old path's drain parks in the gate unless the move has finished already. A move that
      // was waiting is woken either way.
      if (!gate->move_done) {
        gate->old_path = std::move(waiter);
      }
    }
    if (move) move->resume();
    // The waiter is null here when it was parked in the gate; finish_move() resumes it.
    if (waiter) waiter->resume();
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                    boost::asio::use_awaitable);
}

boost::asio::awaitable<void> EventScheduler::await_old_path(std::shared_ptr<MoveGate> gate) {
  auto initiate = [this, &gate](auto handler) {
    auto waiter = make_waiter(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      // The move waits until the old path's drain has reached its placeholder; if it has, the move
      // goes on at once.
      if (!gate->old_path_reached) {
        gate->move = std::move(waiter);
        return;
      }
    }
    waiter->resume();
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                    boost::asio::use_awaitable);
}

void EventScheduler::finish_move(MoveGate& gate) {
  std::unique_ptr<Waiter> old_path;
  {
    std::lock_guard lock(mutex_);
    // Runs after the move's handler even when it threw, so the old path's queue goes on.
    gate.move_done = true;
    old_path = std::move(gate.old_path);
  }
  if (old_path) old_path->resume();
}

boost::asio::awaitable<void> EventScheduler::drain(std::string devpath) {
  for (;;) {
    std::optional<Pending> next;
    std::list<std::unique_ptr<Waiter>> idle_waiters;
    {
      std::lock_guard lock(mutex_);
      const auto it = active_.find(devpath);
      if (it->second.pending.empty()) {
        idle_waiters = std::move(it->second.idle_waiters);
        // The entry is erased under the same lock that saw its queue empty. A later enqueue
        // therefore creates a new entry and starts a new drain rather than landing in a queue
        // nobody reads.
        active_.erase(it);
      } else {
        next.emplace(std::move(it->second.pending.front()));
        it->second.pending.pop_front();
      }
    }
    if (!next) {
      for (auto& waiter : idle_waiters) waiter->resume();
      co_return;
    }

    // A placeholder is never handed to the handler and does not count toward in_flight_, so it
    // needs no finish().
    if (next->holds_place) {
      co_await hold_place(next->gate);
      continue;
    }
    if (next->gate) co_await await_old_path(next->gate);
    // Named first (GCC bug 100611, see the README).
    auto handling = handler_(next->hand_over());
    try {
      co_await std::move(handling);
    } catch (...) {
      // One faulty event ends alone; its device's later events still run.
      report_task_failure("event", std::current_exception());
    }
    if (next->gate) finish_move(*next->gate);
    // Runs for every handled event, failed or not, so its place and SEQNUM are always released.
    finish(next->seqnum);
  }
}

void EventScheduler::finish(std::optional<std::uint64_t> seqnum) {
  std::unique_ptr<Waiter> submitter;
  {
    std::lock_guard lock(mutex_);
    if (seqnum) {
      const auto it = unfinished_.find(*seqnum);
      if (it != unfinished_.end()) unfinished_.erase(it);
    }
    // With a submitter waiting, the busy listener does not hear false in between.
    if (submitter_) {
      submitter = std::move(submitter_);  // the place passes on: in_flight_ stays
    } else if (--in_flight_ == 0 && busy_listener_) {
      busy_listener_(false);
    }
  }
  if (submitter) submitter->resume();
}

// Resumes once the path has no queued or running event: at once when it has no entry, otherwise
// when its drain erases the entry.
boost::asio::awaitable<void> EventScheduler::wait_until_idle(std::string devpath) {
  auto initiate = [this, &devpath](auto handler) {
    auto waiter = make_waiter(std::move(handler));
    {
      std::lock_guard lock(mutex_);
      const auto it = active_.find(devpath);
      if (it != active_.end()) {
        it->second.idle_waiters.push_back(std::move(waiter));
        return;
      }
    }
    waiter->resume();
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(initiate,
                                                                                    boost::asio::use_awaitable);
}

bool EventScheduler::busy(std::string_view devpath) const {
  std::lock_guard lock(mutex_);
  return active_.find(devpath) != active_.end();
}

EventScheduler::Progress EventScheduler::progress() const {
  std::lock_guard lock(mutex_);
  Progress progress;
  progress.highest_received = highest_received_;
  // lowest_unfinished is left empty when no event with a SEQNUM is outstanding.
  if (!unfinished_.empty()) progress.lowest_unfinished = *unfinished_.begin();
  progress.in_flight = in_flight_;
  progress.last_received = last_received_;
  return progress;
}

}  // namespace korvid::event_scheduler
