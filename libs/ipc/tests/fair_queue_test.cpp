// The queue in which users take turns: the order jobs run in, and what the
// caller gets back.
#include "ipc/fair_queue.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace korvid::ipc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Callers on an io_context of their own, a one-thread pool for the jobs, as
// in the daemon. The first job submitted holds the pool until release(), so
// everything else queues up behind it.
class FairQueueTest : public ::testing::Test {
 protected:
  ~FairQueueTest() override {
    release();
    pool_.join();
    callers_.stop();
    if (caller_thread_.joinable()) caller_thread_.join();
  }

  // Submits, from the callers' thread and in the order given, one job per
  // entry of (user, name); each job notes its name when it runs.
  void submit(const std::vector<std::pair<std::uint32_t, std::string>>& jobs) {
    for (const auto& [user, name] : jobs) {
      ++expected_;
      asio::co_spawn(callers_, call(user, name), asio::detached);
    }
    if (!caller_thread_.joinable()) {
      caller_thread_ = std::thread([this] {
        auto guard = asio::make_work_guard(callers_);
        callers_.run();
      });
    }
  }
  // A coroutine's parameters live in its frame (a lambda's captures would
  // not).
  asio::awaitable<void> call(std::uint32_t user, std::string name) {
    auto job = [this, name] {
      if (!holding_.exchange(true)) {
        started_.set_value();
        release_.get_future().wait();
      }
      std::lock_guard lock(mutex_);
      ran_.push_back(name);
      return name.size();
    };
    const std::size_t size = co_await queue_.run(user, std::move(job));
    if (size != name.size()) ADD_FAILURE() << name << " handed back " << size;
    if (++finished_ == expected_) done_.set_value();
  }
  // Waits until the first job holds the pool.
  void wait_until_held() { ASSERT_EQ(started_.get_future().wait_for(20s), std::future_status::ready); }
  // Waits, after some calls to submit in the callers' thread, until they
  // have all been queued.
  void settle_callers() {
    std::promise<void> queued;
    asio::post(callers_, [&queued] { queued.set_value(); });
    queued.get_future().wait();
  }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  std::vector<std::string> ran() {
    EXPECT_EQ(done_.get_future().wait_for(20s), std::future_status::ready);
    std::lock_guard lock(mutex_);
    return ran_;
  }

  asio::io_context callers_;
  std::thread caller_thread_;
  asio::thread_pool pool_{1};
  FairQueue queue_{pool_.get_executor()};
  std::atomic<bool> holding_{false}, released_{false};
  std::promise<void> started_, release_, done_;
  std::atomic<int> finished_{0};
  std::atomic<int> expected_{0};
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

// While one job of user 1 runs, user 1 queues four more, then user 2 two
// and user 3 one: users 2 and 3 each wait for one job of user 1 at most,
// however many user 1 has queued.
TEST_F(FairQueueTest, UsersTakeTurns) {
  submit({{1, "a0"}});
  wait_until_held();
  submit({{1, "a1"}, {1, "a2"}, {1, "a3"}, {1, "a4"}, {2, "b1"}, {2, "b2"}, {3, "c1"}});
  settle_callers();
  release();
  EXPECT_EQ(ran(), (std::vector<std::string>{"a0", "b1", "c1", "a1", "b2", "a2", "a3", "a4"}));
}

// A user whose own job is running does not get ahead of one who waits.
TEST_F(FairQueueTest, ARunningJobCountsAsTheUsersTurn) {
  submit({{1, "a0"}});
  wait_until_held();
  submit({{2, "b1"}, {1, "a1"}, {2, "b2"}, {3, "c1"}, {3, "c2"}});
  settle_callers();
  release();
  EXPECT_EQ(ran(), (std::vector<std::string>{"a0", "b1", "c1", "a1", "b2", "c2"}));
}

TEST(FairQueue, AJobsExceptionReachesItsCallerAndTheQueueGoesOn) {
  asio::io_context callers;
  asio::thread_pool pool(1);
  FairQueue queue(pool.get_executor());
  auto failing = [&queue]() -> asio::awaitable<std::string> {
    auto job = []() -> int { throw std::runtime_error("job failed"); };
    try {
      co_await queue.run(7, std::move(job));
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  auto after = [&queue]() -> asio::awaitable<std::string> {
    auto job = [] { return std::string("ran after"); };
    co_return co_await queue.run(7, std::move(job));
  };
  auto first = asio::co_spawn(callers, failing(), asio::use_future);
  auto second = asio::co_spawn(callers, after(), asio::use_future);
  callers.run_for(20s);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), "job failed");
  EXPECT_EQ(second.get(), "ran after");
  pool.join();
}

}  // namespace
}  // namespace korvid::ipc
