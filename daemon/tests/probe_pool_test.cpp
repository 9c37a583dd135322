// The probe pool with reads that the test holds at a gate: reads of one
// disk one at a time, deadlines, threads written off and replaced, the
// bound on written-off threads, and shutdown while a read hangs.
#include "probe_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "log_capture.hpp"

namespace korvid::probe_pool {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using korvid::testing::eventually;

// Where a read waits until the test opens it, as a read of a device that
// does not answer waits in the kernel.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.wait(lock, [this] { return open_; });
    ++left_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool entered() const {
    std::lock_guard lock(mutex_);
    return entered_ > 0;
  }
  bool left() const {
    std::lock_guard lock(mutex_);
    return left_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  int left_ = 0;
};

class Pool : public ::testing::Test {
 protected:
  void make(ProbePool::Limits limits) {
    pool_ = std::make_unique<ProbePool>(limits);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& gate : gates_) gate->open();
    stop_io();
    if (pool_) pool_->shut_down();
  }

  void stop_io() {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  std::shared_ptr<Gate> gate() { return gates_.emplace_back(std::make_shared<Gate>()); }

  // A read that passes `gate`, then answers `value`; it owns its gate.
  static auto held(std::shared_ptr<Gate> gate, int value) {
    return [gate = std::move(gate), value] {
      gate->pass();
      return value;
    };
  }
  static auto quick(int value) {
    return [value] { return value; };
  }

  template <typename F>
  std::future<std::optional<int>> run(std::string key, F read) {
    return asio::co_spawn(io_, pool_->run(std::move(key), "test read", std::move(read)), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::unique_ptr<ProbePool> pool_;
};

TEST_F(Pool, ReadsOfOneDiskRunOneAtATimeAndOtherReadsRunBesideThem) {
  make({.readers = 4, .max_written_off = 4, .timeout = 60s});
  auto first = gate(), second = gate(), other_disk = gate(), keyless = gate();
  // Handed in from two threads: the first one runs before the others come.
  auto first_done = run("/devices/virtual/block/sda", held(first, 1));
  ASSERT_TRUE(eventually([&] { return first->entered(); }));
  auto second_done = run("/devices/virtual/block/sda", held(second, 2));
  auto other_done = run("/devices/virtual/block/sdb", held(other_disk, 3));
  auto keyless_done = run("", held(keyless, 4));
  ASSERT_TRUE(eventually([&] { return other_disk->entered() && keyless->entered(); }));
  EXPECT_FALSE(second->entered()) << "two reads of one disk ran at once";
  other_disk->open();
  keyless->open();
  EXPECT_EQ(other_done.get(), 3);
  EXPECT_EQ(keyless_done.get(), 4);
  EXPECT_FALSE(second->entered());
  first->open();
  EXPECT_EQ(first_done.get(), 1);
  second->open();
  EXPECT_EQ(second_done.get(), 2);
}

TEST_F(Pool, AReadPastItsDeadlineAnswersNothingAndAnotherThreadTakesItsPlace) {
  korvid::testing::LogCapture log("korvid::builtin=info");
  make({.readers = 1, .max_written_off = 4, .timeout = 300ms});
  auto hung = gate();
  EXPECT_EQ(run("/devices/virtual/block/sda", held(hung, 1)).get(), std::nullopt);
  EXPECT_FALSE(hung->left());
  // The only reader hangs; a new one serves the next read.
  EXPECT_EQ(run("", quick(2)).get(), 2);
  // The disk stays taken while its read hangs: its next read fails at its
  // deadline without taking a thread, and other reads go on meanwhile.
  auto same_disk = run("/devices/virtual/block/sda", quick(3));
  EXPECT_EQ(run("/devices/virtual/block/sdb", quick(4)).get(), 4);
  EXPECT_EQ(same_disk.get(), std::nullopt);
  EXPECT_EQ(log.lines_of("korvid::builtin"),
            std::vector<std::string>{"WARN test read gave no answer within 0.3 s: the read cannot be abandoned, its "
                                     "thread is written off (1 of at most 4)"});

  hung->open();
  // Once the read is back, the disk can be read again.
  EXPECT_TRUE(eventually([&] { return run("/devices/virtual/block/sda", quick(5)).get() == 5; }));
  EXPECT_TRUE(eventually([&] {
    const auto lines = log.lines_of("korvid::builtin");
    return lines.size() == 2 && lines[1].starts_with("INFO test read came back after ");
  })) << ::testing::PrintToString(log.lines_of("korvid::builtin"));
}

TEST_F(Pool, PastTheBoundAHangingThreadIsNotReplacedUntilAWrittenOffOneComesBack) {
  korvid::testing::LogCapture log("korvid::builtin=warn");
  make({.readers = 1, .max_written_off = 1, .timeout = 300ms});
  auto first = gate(), second = gate();
  EXPECT_EQ(run("a", held(first, 1)).get(), std::nullopt);   // written off, replaced
  EXPECT_EQ(run("b", held(second, 2)).get(), std::nullopt);  // past the bound: still the only reader
  EXPECT_EQ(run("", quick(3)).get(), std::nullopt);          // no thread to run it
  EXPECT_EQ(log.lines_of("korvid::builtin"),
            (std::vector<std::string>{
                "WARN test read gave no answer within 0.3 s: the read cannot be abandoned, its thread is written off "
                "(1 of at most 1)",
                "WARN test read gave no answer within 0.3 s, and the bound of 1 written-off threads is reached: none "
                "replaces its thread"}));

  // The first read comes back: the second one's thread is written off in
  // its place, and the first one's thread serves again.
  first->open();
  EXPECT_TRUE(eventually([&] { return run("", quick(4)).get() == 4; }));
  EXPECT_FALSE(second->left());
}

TEST_F(Pool, AnExceptionOfTheReadReachesItsCaller) {
  make({.readers = 2, .max_written_off = 2, .timeout = 60s});
  auto failed = run("", []() -> int { throw std::runtime_error("no medium"); });
  try {
    failed.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no medium");
  }
  EXPECT_EQ(run("", quick(1)).get(), 1);
}

// A coroutine frame that says when it is destroyed.
struct Witness {
  std::atomic<bool>& destroyed;
  ~Witness() { destroyed = true; }
};

TEST_F(Pool, ShutDownDropsTheWaitingCallersWithoutWaitingForAHangingRead) {
  make({.readers = 1, .max_written_off = 1, .timeout = 60s});
  struct Caller {
    std::atomic<bool> handed_in{false}, resumed{false}, destroyed{false};
  };
  auto waiter = [](ProbePool& pool, std::shared_ptr<Gate> g, Caller& caller) -> asio::awaitable<void> {
    Witness witness{caller.destroyed};
    auto reading = pool.run("/devices/virtual/block/sda", "test read", held(std::move(g), 1));
    // Handed in within this handler, which io_.stop() lets finish.
    caller.handed_in = true;
    co_await std::move(reading);
    caller.resumed = true;
  };
  auto hung = gate();
  Caller running, queued;  // the second one waits behind the first one's disk
  asio::co_spawn(io_, waiter(*pool_, hung, running), asio::detached);
  ASSERT_TRUE(eventually([&] { return hung->entered(); }));
  asio::co_spawn(io_, waiter(*pool_, gate(), queued), asio::detached);
  ASSERT_TRUE(eventually([&] { return queued.handed_in.load(); }));

  stop_io();
  pool_->shut_down();
  // Asio unwinds a dropped coroutine through its executor: let it.
  io_.restart();
  io_.poll();
  for (const Caller* caller : {&running, &queued}) {
    EXPECT_TRUE(caller->destroyed);
    EXPECT_FALSE(caller->resumed);
  }
  EXPECT_FALSE(hung->left());
  // The read comes back into a pool that has shut down: its thread ends.
  hung->open();
  EXPECT_TRUE(eventually([&] { return hung->left(); }));
}

}  // namespace
}  // namespace korvid::probe_pool
