// Task spawning: a task never starts inside spawn_task(), also when it is
// called from a thread of the task's executor (where Boost 1.81's co_spawn
// would run it inline up to its first suspension), and a task's escaped
// exception ends that task alone.
#include "runtime.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace korvid::runtime {
namespace {

namespace asio = boost::asio;

TEST(SpawnTask, TheTaskStartsAfterTheSpawnerHasGoneOn) {
  asio::io_context io;
  std::vector<std::string> steps;
  auto task = [](std::vector<std::string>& steps) -> asio::awaitable<void> {
    steps.push_back("task runs");
    co_return;
  };
  // From a handler of the same executor, as the uevent listener spawns.
  asio::post(io, [&] {
    spawn_task(io.get_executor(), task(steps), "test");
    steps.push_back("spawner goes on");
  });
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"spawner goes on", "task runs"}));
}

TEST(SpawnTask, AnEscapedExceptionEndsOnlyItsTask) {
  asio::io_context io;
  bool other_ran = false;
  auto failing = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto other = [](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  spawn_task(io.get_executor(), failing(), "failing");
  spawn_task(io.get_executor(), other(other_ran), "other");
  ::testing::internal::CaptureStderr();
  io.run();
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(other_ran);
  EXPECT_NE(report.find("failing"), std::string::npos) << report;
  EXPECT_NE(report.find("boom"), std::string::npos) << report;
}

}  // namespace
}  // namespace korvid::runtime
