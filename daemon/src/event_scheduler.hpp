#pragma once
// EventScheduler: when each received uevent is handled.
//
// Events of one DEVPATH run one after another, in the order they arrived;
// events of different devices run concurrently, each device's queue drained
// by a task of its own. That task starts inside submit() (see
// runtime::start_task), so an event that never waits is handled before
// submit() returns. A "move" belongs to two paths: it waits for the
// earlier events of DEVPATH_OLD as well as of DEVPATH, and the later events
// of either path wait for it. At most `max_in_flight` events are accepted (queued or
// running) at once: submit() waits for a free place, so a backlog waits in the
// kernel's receive buffer rather than in daemon memory.
//
// The scheduler also keeps what an exact settle needs: the highest SEQNUM
// received, the SEQNUMs not yet finished and when the last event came.
//
// Safe from any thread: every operation holds the internal mutex for a few
// map operations only, never across a wait. Waiters are resumed by posting to
// their own executor. The scheduler must outlive every task it spawned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvid/text_map.hpp"
#include "kobject_uevent/kobject_uevent.hpp"

namespace korvid::event_scheduler {

class EventScheduler {
 public:
  // Handles one event to its end; it must not throw.
  using Handler = std::function<boost::asio::awaitable<void>(kobject_uevent::KobjectUevent)>;
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kDefaultMaxInFlight = 4096;

  EventScheduler(boost::asio::any_io_executor executor, Handler handler,
                 std::size_t max_in_flight = kDefaultMaxInFlight);
  EventScheduler(const EventScheduler&) = delete;
  EventScheduler& operator=(const EventScheduler&) = delete;

  // Waits until fewer than max_in_flight events are accepted, then queues the
  // event behind the earlier events of its DEVPATH. One caller at a time (the
  // uevent listener) keeps the arrival order.
  boost::asio::awaitable<void> submit(kobject_uevent::KobjectUevent event);

  // Called with true when the first event is accepted while none is, and
  // with false when the last one finishes: at the transitions only, in their
  // order (under the scheduler's lock, so it must be short). Set before the
  // first submit.
  void set_busy_listener(std::function<void(bool busy)> listener) { busy_listener_ = std::move(listener); }

  // Called for each accepted event that will never be handled: those still
  // queued when the scheduler (or the task draining them) goes, as when
  // korvid stops. Set before the first submit; must not throw.
  void set_discard_listener(std::function<void(const kobject_uevent::KobjectUevent&)> listener) {
    discard_listener_ = std::move(listener);
  }

  // Resumes once no event of `devpath` is queued or running (at once when
  // none is).
  boost::asio::awaitable<void> wait_until_idle(std::string devpath);
  // Whether an event of `devpath` is queued or running at this moment.
  bool busy(std::string_view devpath) const;

  struct Progress {
    std::optional<std::uint64_t> highest_received;        // SEQNUM
    std::optional<std::uint64_t> lowest_unfinished;       // SEQNUM
    std::size_t in_flight = 0;                            // accepted, not finished
    Clock::time_point last_received{};
  };
  Progress progress() const;

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  // Joins a "move" (queued under its DEVPATH) and its place in the queue of
  // DEVPATH_OLD. Guarded by the scheduler's mutex.
  struct MoveGate {
    bool old_path_reached = false;  // DEVPATH_OLD's earlier events are done
    bool move_done = false;
    std::unique_ptr<Waiter> move;       // the move, waiting for old_path_reached
    std::unique_ptr<Waiter> old_path;   // DEVPATH_OLD's queue, waiting for move_done
  };
  // An event in the queue, or on its way to the handler. One that goes
  // without having been handed over is told to the discard listener.
  struct Pending {
    Pending(kobject_uevent::KobjectUevent event, std::optional<std::uint64_t> seqnum,
            std::shared_ptr<MoveGate> gate, bool holds_place, const EventScheduler* scheduler);
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    ~Pending();
    // The event for the handler; the discard listener hears of it no more.
    kobject_uevent::KobjectUevent hand_over();

    kobject_uevent::KobjectUevent event;
    std::optional<std::uint64_t> seqnum;
    std::shared_ptr<MoveGate> gate;  // a move, or its place under DEVPATH_OLD
    bool holds_place = false;        // the place only: no event to handle
    const EventScheduler* owner;     // null once handed over (or moved from)
  };
  struct Device {
    std::list<Pending> pending;
    std::list<std::unique_ptr<Waiter>> idle_waiters;
  };

  template <typename Completion>
  static std::unique_ptr<Waiter> make_waiter(Completion completion);

  boost::asio::awaitable<void> drain(std::string devpath);
  // Queues under `devpath`; whether a task must be spawned to drain it.
  bool enqueue(const std::string& devpath, Pending pending);
  boost::asio::awaitable<void> hold_place(std::shared_ptr<MoveGate> gate);
  boost::asio::awaitable<void> await_old_path(std::shared_ptr<MoveGate> gate);
  void finish_move(MoveGate& gate);
  void finish(std::optional<std::uint64_t> seqnum);

  boost::asio::any_io_executor executor_;
  Handler handler_;
  const std::size_t max_in_flight_;

  std::function<void(bool)> busy_listener_;
  // Declared before the queues, so that it outlives them.
  std::function<void(const kobject_uevent::KobjectUevent&)> discard_listener_;

  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::unique_ptr<Waiter> submitter_;  // the uevent listener, while the limit holds it
  korvid::TextMap<Device> active_;     // devices with events queued or running
  std::multiset<std::uint64_t> unfinished_;
  std::optional<std::uint64_t> highest_received_;
  Clock::time_point last_received_{};
};

}  // namespace korvid::event_scheduler
