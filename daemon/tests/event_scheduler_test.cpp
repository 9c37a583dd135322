// The scheduler with a recording handler: per-device order, concurrency
// across devices, the in-flight limit, idle waits and settle bookkeeping.
#include "event_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon_process.hpp"

namespace korvid::event_scheduler {
namespace {

using namespace std::chrono_literals;
using kobject_uevent::KobjectUevent;
namespace asio = boost::asio;

// Handles an event by logging "start ID", waiting while the gate is closed
// (or DELAY_MS), then logging "end ID". ID "boom" throws instead.
class Recorder {
 public:
  // The "start" entry is written before the "boom" throw, so a failing event leaves a start but
  // never an end; AFailingEventDoesNotStopItsDevice relies on both facts.
  asio::awaitable<void> handle(KobjectUevent event) {
    const std::string id(event.properties().at("ID"));
    record("start " + id);
    if (id == "boom") throw std::runtime_error("handler failed");
    // The timer is bound to the coroutine's own executor, so the waits run on whichever of the
    // io_context's threads is handling the event.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto delay = event.properties().find("DELAY_MS");
    if (delay != event.properties().end()) {
      tick.expires_after(std::chrono::milliseconds(std::stoi(delay->second)));
      // With as_tuple the wait hands back its error code instead of throwing, so a cancelled or
      // failed wait just lets the handler go on.
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The gate is checked after any DELAY_MS wait, so a delayed event still stays in flight while
    // the gate is closed. Tests close the gate to hold events in the scheduler and inspect it,
    // then reopen it.
    while (!gate_open.load()) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    record("end " + id);
  }

  // Handlers on the two io threads and the test thread touch the log at once, hence the lock.
  void record(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so callers can iterate it without holding the mutex.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Returns the index of the first matching entry, or the log's size if there is none. A missing
  // entry therefore counts as later than every recorded one: with 4 entries and no "end b1",
  // position("end b1") is 4, and EXPECT_LT(4, x) fails for any x up to 4.
  std::size_t position(const std::string& entry) {
    const auto entries = log();
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i] == entry) return i;
    return entries.size();
  }

  // Atomic because the test thread writes it while handler coroutines read it. It is left open by
  // default.
  std::atomic<bool> gate_open{true};

 private:
  std::mutex mutex_;
  std::vector<std::string> log_;
};

// DELAY_MS is added only for a positive delay, so with the default of 0 handle skips the timed
// wait entirely.
KobjectUevent event(const std::string& devpath, const std::string& id, std::uint64_t seqnum, int delay_ms = 0) {
  KobjectUevent::Properties properties{{"DEVPATH", devpath}, {"ID", id}, {"SEQNUM", std::to_string(seqnum)}};
  if (delay_ms > 0) properties.emplace("DELAY_MS", std::to_string(delay_ms));
  return KobjectUevent(std::move(properties));
}

class Scheduling : public ::testing::Test {
 protected:
  // Two threads run io_, so events of different devices can really run at the same time. io_.run()
  // returns at once only when there is no work, and work_ prevents that here.
  void start(std::size_t limit) {
    scheduler_ = std::make_unique<EventScheduler>(
        io_.get_executor(), [this](KobjectUevent e) { return recorder_.handle(std::move(e)); }, limit);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The gate is reopened first so that held handlers can finish. Only once in_flight is 0 is the
  // work guard dropped, which lets run() return so that the joins do not hang.
  void TearDown() override {
    recorder_.gate_open = true;
    ASSERT_TRUE(korvid::testing::eventually([&] { return scheduler_->progress().in_flight == 0; }));
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Submits in order from one coroutine, as the monitor does; `submitted`
  // counts the submissions that returned.
  std::future<void> submit_all(std::vector<KobjectUevent> events) {
    // Each submit is awaited before the next is issued, so a submission held back by the limit
    // stops the ones after it. SubmitWaitsWhileTheLimitIsReachedAndLosesNothing counts on this.
    auto task = [](EventScheduler& scheduler, std::vector<KobjectUevent> events,
                   std::atomic<int>& submitted) -> asio::awaitable<void> {
      for (auto& e : events) {
        co_await scheduler.submit(std::move(e));
        ++submitted;
      }
    };
    // The future lets the test thread wait on the coroutine; get() rethrows anything the coroutine
    // threw.
    return asio::co_spawn(io_, task(*scheduler_, std::move(events), submitted_), asio::use_future);
  }

  // Counts the "end " entries and holds only at exactly `count`. A "boom" event never adds an end.
  bool all_ended(std::size_t count) {
    return korvid::testing::eventually([&] {
      std::size_t ends = 0;
      for (const auto& entry : recorder_.log()) ends += entry.starts_with("end ");
      return ends == count;
    });
  }

  // Members are destroyed in reverse order, so scheduler_ goes before io_ and recorder_, which its
  // handler and tasks refer to.
  Recorder recorder_;
  asio::io_context io_;
  // The work guard is created with the fixture, so threads started in start() keep running while
  // no event is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<EventScheduler> scheduler_;
  // This counter is incremented on an io thread and read on the test thread.
  std::atomic<int> submitted_{0};
};

TEST_F(Scheduling, EventsOfOneDeviceRunInArrivalOrderOthersOverlap) {
  start(EventScheduler::kDefaultMaxInFlight);
  // The first event of /a is slow; /b's event arrives later but must not
  // wait for it, while /a's later events must.
  submit_all({event("/a", "a1", 1, 200), event("/a", "a2", 2), event("/b", "b1", 3), event("/a", "a3", 4)}).get();
  ASSERT_TRUE(all_ended(4));
  // a1 waits 200 ms, so b1, which arrives later on another device, can only end first if the two
  // devices run concurrently.
  EXPECT_LT(recorder_.position("end b1"), recorder_.position("end a1"));
  EXPECT_LT(recorder_.position("end a1"), recorder_.position("start a2"));
  EXPECT_LT(recorder_.position("end a2"), recorder_.position("start a3"));
}

TEST_F(Scheduling, SubmitWaitsWhileTheLimitIsReachedAndLosesNothing) {
  // A limit of 2 with the gate closed: a and b take both places, and c's submit cannot return
  // until one ends.
  start(2);
  recorder_.gate_open = false;
  auto done = submit_all({event("/a", "a", 1), event("/b", "b", 2), event("/c", "c", 3), event("/a", "a2", 4)});
  ASSERT_TRUE(korvid::testing::eventually([&] { return submitted_ == 2; }));
  // The sleep gives a third submission that was wrongly let through time to show up in
  // `submitted_`.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(submitted_, 2);  // the third waits for a place
  EXPECT_EQ(scheduler_->progress().in_flight, 2u);
  recorder_.gate_open = true;
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(all_ended(4));
}

TEST_F(Scheduling, IdleWaitResumesWhenTheDeviceDrains) {
  start(EventScheduler::kDefaultMaxInFlight);
  // "/never" has had no events, so its idle wait is expected to complete at once.
  auto idle_now = asio::co_spawn(io_, scheduler_->wait_until_idle("/never"), asio::use_future);
  EXPECT_EQ(idle_now.wait_for(10s), std::future_status::ready);

  recorder_.gate_open = false;
  submit_all({event("/a", "a1", 1), event("/a", "a2", 2)}).get();
  EXPECT_TRUE(scheduler_->busy("/a"));
  auto idle = asio::co_spawn(io_, scheduler_->wait_until_idle("/a"), asio::use_future);
  std::this_thread::sleep_for(50ms);
  // a1 and a2 are held at the gate, so the wait for "/a" must still be pending after 50 ms.
  EXPECT_EQ(idle.wait_for(0s), std::future_status::timeout);
  recorder_.gate_open = true;
  ASSERT_EQ(idle.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recorder_.log().back(), "end a2");  // resumed only after the last queued event
  EXPECT_FALSE(scheduler_->busy("/a"));
}

TEST_F(Scheduling, ProgressTracksReceivedAndUnfinishedSeqnums) {
  start(EventScheduler::kDefaultMaxInFlight);
  EXPECT_FALSE(scheduler_->progress().highest_received);
  recorder_.gate_open = false;
  // The seqnums arrive as 10, 12, 11, so highest_received has to be the maximum (12), not the last
  // one received (11). lowest_unfinished has to be the minimum still in flight (10).
  submit_all({event("/a", "a1", 10), event("/b", "b1", 12), event("/a", "a2", 11)}).get();
  auto progress = scheduler_->progress();
  EXPECT_EQ(progress.highest_received, 12u);
  EXPECT_EQ(progress.lowest_unfinished, 10u);
  EXPECT_EQ(progress.in_flight, 3u);
  recorder_.gate_open = true;
  ASSERT_TRUE(all_ended(3));
  // "end" is written inside the handler before it returns, so the scheduler may not yet have
  // counted the event finished; in_flight is therefore awaited on its own.
  ASSERT_TRUE(korvid::testing::eventually([&] { return scheduler_->progress().in_flight == 0; }));
  progress = scheduler_->progress();
  EXPECT_EQ(progress.highest_received, 12u);
  // Once nothing is in flight there is no lowest unfinished seqnum, while highest_received keeps
  // 12.
  EXPECT_FALSE(progress.lowest_unfinished);
}

// A rename belongs to both paths: it waits for the old path's earlier events
// as for its own, and the later events of both paths wait for it.
TEST_F(Scheduling, AMoveIsOrderedAgainstTheOldPathAsWellAsTheNew) {
  start(EventScheduler::kDefaultMaxInFlight);
  // The move names the new path in DEVPATH and the old one in DEVPATH_OLD. Its 100 ms delay keeps
  // it running long enough for later events on either path to overtake it if they were not ordered
  // behind it.
  auto move = [](const std::string& from, const std::string& to, const std::string& id, std::uint64_t seqnum) {
    return KobjectUevent({{"ACTION", "move"},
                          {"DEVPATH", to},
                          {"DEVPATH_OLD", from},
                          {"ID", id},
                          {"SEQNUM", std::to_string(seqnum)},
                          {"DELAY_MS", "100"}});
  };
  // add-old waits 200 ms, so a move that waited only on "/new" would start before "end add-old".
  submit_all({event("/old", "add-old", 1, 200), event("/new", "before-new", 2), move("/old", "/new", "move", 3),
              event("/old", "after-old", 4), event("/new", "after-new", 5)})
      .get();
  ASSERT_TRUE(all_ended(5));
  EXPECT_LT(recorder_.position("end add-old"), recorder_.position("start move"));
  EXPECT_LT(recorder_.position("end before-new"), recorder_.position("start move"));
  EXPECT_LT(recorder_.position("end move"), recorder_.position("start after-old"));
  EXPECT_LT(recorder_.position("end move"), recorder_.position("start after-new"));
  EXPECT_FALSE(scheduler_->busy("/old"));
  EXPECT_FALSE(scheduler_->progress().lowest_unfinished);
}

// The queue flag follows these: one "busy" when the first event is accepted
// while none is, one "idle" after the last one ends, however many devices and
// events lie between.
TEST_F(Scheduling, BusyListenerHearsOnlyTheTransitions) {
  start(EventScheduler::kDefaultMaxInFlight);
  // Transitions go into the same log as the handler entries, so their order relative to the "end"
  // entries can be checked.
  scheduler_->set_busy_listener([this](bool busy) { recorder_.record(busy ? "busy" : "idle"); });
  auto transitions = [this] {
    std::vector<std::string> seen;
    for (const auto& entry : recorder_.log())
      if (entry == "busy" || entry == "idle") seen.push_back(entry);
    return seen;
  };
  recorder_.gate_open = false;
  submit_all({event("/a", "a1", 1), event("/b", "b1", 2), event("/a", "a2", 3), event("/c", "c1", 4)}).get();
  EXPECT_EQ(transitions(), std::vector<std::string>{"busy"});
  recorder_.gate_open = true;
  ASSERT_TRUE(all_ended(4));
  ASSERT_TRUE(korvid::testing::eventually([&] { return recorder_.log().back() == "idle"; }));
  const auto log = recorder_.log();
  EXPECT_EQ(log.front(), "busy");
  // Counting ends in every entry but the last one shows that all four ends come before the single
  // final "idle".
  EXPECT_EQ(std::count_if(log.begin(), log.end() - 1, [](const std::string& e) { return e.starts_with("end "); }), 4);

  // A new event after the scheduler has gone idle is expected to produce a second busy/idle pair.
  submit_all({event("/d", "d1", 5)}).get();
  ASSERT_TRUE(all_ended(5));
  ASSERT_TRUE(korvid::testing::eventually([&] { return recorder_.log().back() == "idle"; }));
  EXPECT_EQ(transitions(), (std::vector<std::string>{"busy", "idle", "busy", "idle"}));
}

TEST_F(Scheduling, AFailingEventDoesNotStopItsDevice) {
  start(EventScheduler::kDefaultMaxInFlight);
  submit_all({event("/a", "boom", 1), event("/a", "a2", 2)}).get();
  // "boom" never ends, so the one end awaited here is a2's, which proves the device went on after
  // the throw.
  ASSERT_TRUE(all_ended(1));
  EXPECT_LT(recorder_.position("start boom"), recorder_.position("start a2"));
}

// What an exact settle waits for: only a decimal SEQNUM counts as received.
// Stopping with events queued: each event queued behind another of its
// device is told to the discard listener once (korvid completes its
// cookie); the one being handled is not.
TEST(Discarding, EventsStillQueuedWhenTheSchedulerGoesAreToldOnce) {
  Recorder recorder;
  recorder.gate_open = false;
  std::mutex mutex;
  std::vector<std::string> discarded;
  auto io = std::make_unique<asio::io_context>();
  // No limit is passed here, so the constructor's default applies.
  auto scheduler = std::make_unique<EventScheduler>(io->get_executor(),
                                                    [&](KobjectUevent e) { return recorder.handle(std::move(e)); });
  scheduler->set_discard_listener([&](const KobjectUevent& e) {
    std::lock_guard lock(mutex);
    discarded.push_back(e.properties().at("ID"));
  });
  auto submit_all = [](EventScheduler& s) -> asio::awaitable<void> {
    co_await s.submit(event("/a", "a1", 1));
    co_await s.submit(event("/a", "a2", 2));
    co_await s.submit(event("/a", "a3", 3));
    co_await s.submit(event("/b", "b1", 4));
  };
  auto submitted = asio::co_spawn(*io, submit_all(*scheduler), asio::use_future);
  // With the gate closed the handlers poll their timers forever, so a plain run() would never
  // return. run_for bounds it, and stop() below ends it sooner.
  std::thread runner([&] { io->run_for(2s); });
  // Two entries means "start a1" and "start b1": these two events are inside the handler, and a2
  // and a3 are queued behind a1.
  ASSERT_TRUE(korvid::testing::eventually([&] { return recorder.log().size() == 2; }));
  ASSERT_EQ(submitted.wait_for(10s), std::future_status::ready);
  io->stop();
  runner.join();
  io.reset();  // the tasks go with their io_context, as at korvid's stop
  scheduler.reset();
  // The comparison ignores the order in which the listener was called.
  std::sort(discarded.begin(), discarded.end());
  EXPECT_EQ(discarded, (std::vector<std::string>{"a2", "a3"}));
}

TEST(Seqnum, OnlyDecimalNumbersCountAsReceived) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::uint64_t>>> cases = {
      {"0", 0}, {"4711", 4711}, {"18446744073709551", 18446744073709551u}, {"", std::nullopt},
      {"-1", std::nullopt}, {"12a", std::nullopt}, {"99999999999999999999", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("(none)"));
    asio::io_context io;
    // The handler finishes at once, and no work guard is used, so io.run() returns as soon as the
    // submission completes.
    EventScheduler scheduler(io.get_executor(), [](KobjectUevent) -> asio::awaitable<void> { co_return; });
    KobjectUevent::Properties properties{{"DEVPATH", "/a"}};
    // A null case leaves SEQNUM out altogether rather than setting it empty.
    if (text) properties.emplace("SEQNUM", *text);
    auto submitted = asio::co_spawn(io, scheduler.submit(KobjectUevent(std::move(properties))), asio::use_future);
    io.run();
    submitted.get();
    const auto progress = scheduler.progress();
    EXPECT_EQ(progress.highest_received, expected);
    // Whether or not the SEQNUM is accepted, the event is expected to be handled and leave nothing
    // in flight.
    EXPECT_EQ(progress.in_flight, 0u);
    EXPECT_FALSE(progress.lowest_unfinished);
  }
}

}  // namespace
}  // namespace korvid::event_scheduler
