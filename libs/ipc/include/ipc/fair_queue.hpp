#pragma once
// FairQueue: runs the jobs of local users one at a time on an executor of
// their own (the daemon gives it a one-thread pool), with the users taking
// turns, so that however many jobs one user queues, another user's job
// waits for at most one job of each user ahead of it.
//
// Turns: a job gets the turn after the last one its user holds (a job of
// theirs waiting or running), but never one before the turn now running;
// jobs run in the order of their turns, and jobs of one turn in the order
// they came. A user who queues sixty jobs thus holds sixty turns one after
// another, and a user who comes along later takes the next turn to run,
// after the jobs that already hold it.
//
// Threads: run() may be called from any thread; the job runs on the
// queue's executor and the caller resumes on its own. The queue must
// outlive its executor's run: a job that has not run yet refers to it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvid::ipc {

class FairQueue {
 public:
  explicit FairQueue(boost::asio::any_io_executor runner) : runner_(std::move(runner)) {}
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Runs `function` in `user`'s turn and hands back what it returned; an
  // exception it throws is rethrown to the caller.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(std::uint32_t user, F function);

 private:
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  class JobOf final : public Job {
   public:
    explicit JobOf(F function) : function_(std::move(function)) {}
    void run() override { function_(); }

   private:
    F function_;
  };

  struct Place {
    std::uint64_t turn;
    std::uint64_t arrival;
    auto operator<=>(const Place&) const = default;
  };
  struct Waiting {
    std::uint32_t user;
    std::unique_ptr<Job> job;
  };
  struct User {
    std::uint64_t last_turn = 0;
    std::size_t unfinished = 0;  // waiting or running
  };

  void submit(std::uint32_t user, std::unique_ptr<Job> job);
  void run_next();

  const boost::asio::any_io_executor runner_;
  std::mutex mutex_;
  std::map<Place, Waiting> waiting_;
  std::unordered_map<std::uint32_t, User> users_;
  std::uint64_t now_running_ = 0;  // the turn of the job taken last
  std::uint64_t arrivals_ = 0;
};

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> FairQueue::run(std::uint32_t user, F function) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a job hands back a value");
  auto initiate = [this, user](auto handler, F job) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto body = [handler = std::move(handler), job = std::move(job), work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<R> outcome;
      try {
        outcome.emplace(job());
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      // The error moves along: the caller's thread holds the only reference
      // and frees the exception, never this thread behind the caller's back.
      boost::asio::post(executor, [handler = std::move(handler), error = std::move(error),
                                   outcome = std::move(outcome)]() mutable {
        std::move(handler)(error, std::move(outcome));
      });
    };
    submit(user, std::make_unique<JobOf<decltype(body)>>(std::move(body)));
  };
  // Named first (GCC bug 100611, see the README). An exception from the job
  // is rethrown here, so the outcome is present.
  auto turn = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::optional<R>)>(
      initiate, boost::asio::use_awaitable, std::move(function));
  std::optional<R> outcome = co_await std::move(turn);
  co_return std::move(*outcome);
}

}  // namespace korvid::ipc
