// Where the daemon's built-ins do their work: sysfs reads wait for a reader
// of the probe pool, module loads do not.
#include "event_builtins.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "runtime.hpp"
#include "temp_dir.hpp"

namespace korvid::event_builtins {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using korvid::testing::eventually;

// Holds a read until opened; counts the reads it holds.
class Gate {
 public:
  // Counts the read before blocking, so held() reports reads that have reached the gate even while
  // they are still waiting in it.
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    // The predicate form lets a read pass at once if the gate is already open and keeps spurious
    // wakeups from letting it through early.
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // Notifies after the lock is released, so woken readers do not block straight away on the
    // mutex.
    changed_.notify_all();
  }
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  // Mutable so the const held() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int held_ = 0;
};

class Builtins : public ::testing::Test {
 protected:
  // Two threads run io_; the work guard keeps run() from returning while no handler is queued.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The gate opens first so the held reads can return; otherwise the waits below would time out
    // and their readers would stay blocked.
    gate_->open();
    for (auto& held : held_) (void)held.wait_for(10s);
    // Dropping the guard lets io_.run() return once its queued work is done, which the joins below
    // wait for.
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  // Takes every reader of the daemon's probe pool with a read of its own.
  void occupy_probe_pool() {
    const auto readers = probe_pool::ProbePool::Limits{}.readers;
    for (std::size_t i = 0; i < readers; ++i) {
      // The lambda holds its own shared_ptr copy, so the gate stays alive for as long as the read
      // holds it.
      auto read = [gate = gate_] {
        gate->pass();
        return 0;
      };
      held_.push_back(asio::co_spawn(
          io_, runtime::probe_pool().run("/devices/held/" + std::to_string(i), "held read", std::move(read)),
          asio::use_future));
    }
    // Continues only once every reader sits in the gate; with four readers, held() must reach 4.
    ASSERT_TRUE(eventually([&] { return gate_->held() == static_cast<int>(readers); }));
  }

  std::future<rule::Result<rule::BuiltinOutcome>> run(EventBuiltins& builtins, const std::string& text,
                                                      const std::string& devpath) {
    auto env = std::make_shared<rule::Environment>();
    env->set("DEVPATH", devpath);
    // Words and environment are taken by value, so they live in the coroutine frame until it
    // finishes; builtins is a reference and must outlive the future.
    auto task = [](EventBuiltins& builtins, std::vector<std::string> words,
                   std::shared_ptr<rule::Environment> env) -> asio::awaitable<rule::Result<rule::BuiltinOutcome>> {
      auto running = builtins.run(std::move(words), *env);
      co_return co_await std::move(running);
    };
    return asio::co_spawn(io_, task(builtins, rule::builtin_words(text), env), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::future<std::optional<int>>> held_;
  korvid::testing::TempDir sysfs_;
};

TEST_F(Builtins, SysfsReadsWaitForAReaderAndModuleLoadsDoNot) {
  const std::string devpath = "/devices/virtual/tty/ttyS0";
  std::filesystem::create_directories(sysfs_ / devpath.substr(1));
  std::ofstream(sysfs_ / devpath.substr(1) / "type") << "4\n";
  builtin::ModuleLoader modules(builtin::ModuleLoader::kDeferred);
  EventBuiltins builtins(sysfs_.path().string(), modules);

  occupy_probe_pool();
  auto read = run(builtins, "attr TYPE type", devpath);
  // Issued while no reader is free: it has to finish without the pool.
  auto load = run(builtins, "kmod load usb:v0403p6001", devpath);
  ASSERT_EQ(load.wait_for(10s), std::future_status::ready) << "a module load waited for a device read";
  EXPECT_TRUE(load.get());
  // The read is the pool's: no reader is free, so it has not run.
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "a sysfs read ran where the event is handled";

  // Frees the held reads; the pool's readers can then take the queued attribute read.
  gate_->open();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  const auto outcome = read.get();
  ASSERT_TRUE(outcome);
  // The file holds "4\n"; the expected value shows the trailing newline dropped.
  EXPECT_EQ(outcome->set, (std::vector<std::pair<std::string, std::string>>{{"TYPE", "4"}}));
}

}  // namespace
}  // namespace korvid::event_builtins
