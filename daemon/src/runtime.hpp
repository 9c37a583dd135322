#pragma once
// The daemon's runtime helpers: the pools for work that can really block,
// and task spawning that reports faults.
//
// Work that can block never runs on the threads that handle events, and
// each kind has a pool of its own, so that one kind stuck does not stop the
// others: the blocking pool (rule files, coldplug walks, root's requests),
// the probe pool (built-ins reading devices and sysfs; it gives up on a read
// at a deadline), the module pool (libkmod) and the client pool.
//
// run_blocking() runs a function on the blocking pool and resumes the caller
// on its own executor, so worker threads never wait on it. A job may still be
// running when a shutdown destroys the coroutine that awaits it: a job
// captures by value everything it uses, never a reference into the caller.
//
// spawn_task() keeps only the task and its name; the name must be text with
// static storage (a literal), since the completion handler reports with it.
// The task never starts inside spawn_task(): Boost 1.81's co_spawn would run
// it inline up to its first suspension when called from a thread of the
// executor, and the spawner (the uevent listener) must never wait for it.
//
// Awaiting follows the g++ 12 rule in the README ("Coroutines and g++ 12"):
// prvalues with a destructor are named before the co_await.

#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvid/task_failure.hpp"
#include "probe_pool.hpp"

namespace korvid::runtime {

// Process-wide pool for work that can really block (rule files, sysfs
// walks), created on first use.
boost::asio::thread_pool& blocking_pool();

// One thread for the work of local clients other than root (evaluating their
// ListDevices conditions): whatever they ask costs at most this thread, never
// the threads that handle events. Created on first use.
boost::asio::thread_pool& client_pool();

// The pool that runs the built-ins' reads of devices and sysfs, with the
// default limits and a 30 s timeout until start-up sets KORVID_PROBE_TIMEOUT
// (see probe_pool.hpp). Created on first use.
probe_pool::ProbePool& probe_pool();

// One thread for loading kernel modules (the kmod built-in): libkmod serves
// one call at a time, and a module whose initialisation hangs then holds up
// only the module loads behind it. Created on first use.
boost::asio::thread_pool& module_pool();

// Stops every pool (shutdown only, once the io_context's threads are
// joined): joins the threads of the blocking, client and module pools; the
// probe pool drops its waiting callers and leaves threads that hang in a
// read to the kernel.
void shut_down_pools();

namespace detail {
// The outcome a job hands back; a job that returns nothing hands back this.
struct NoOutcome {};
template <typename F>
using JobOutcome = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, NoOutcome, std::invoke_result_t<F&>>;
}  // namespace detail

// Runs `function` on `pool` and resumes the caller on its own executor.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(boost::asio::thread_pool& pool, F function) {
  using R = std::invoke_result_t<F&>;
  using Outcome = detail::JobOutcome<F>;
  auto initiate = [&pool](auto handler, F job) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool, [handler = std::move(handler), job = std::move(job),
                                        work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Outcome> outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          outcome.emplace();
        } else {
          outcome.emplace(job());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = work.get_executor();
      // Moved, so that the caller's thread frees the exception (see FairQueue).
      boost::asio::post(executor, [handler = std::move(handler), error = std::move(error),
                                   outcome = std::move(outcome)]() mutable {
        std::move(handler)(error, std::move(outcome));
      });
    });
  };
  // An exception from the job is rethrown here, so the outcome is present.
  std::optional<Outcome> outcome =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Outcome>)>(
          initiate, boost::asio::use_awaitable, std::move(function));
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F function) {
  return run_on(blocking_pool(), std::move(function));
}

// Spawns an independent task whose handle nobody keeps; an exception that
// escapes it is reported on stderr instead of being swallowed.
template <typename Executor>
void spawn_task(const Executor& executor, boost::asio::awaitable<void> task, std::string_view name) {
  boost::asio::post(executor, [executor, task = std::move(task), name]() mutable {
    boost::asio::co_spawn(executor, std::move(task),
                          [name](std::exception_ptr error) { report_task_failure(name, error); });
  });
}

// Starts an independent task at once: called from a thread that runs
// `executor`, the task runs right there up to its first suspension, and the
// caller goes on only then. The event scheduler starts a device's events so:
// an event that never waits (no command, no probe) is handled on the thread
// that received it, without a hand-off, and one that waits frees the thread
// at its first wait. Faults are reported as by spawn_task.
template <typename Executor>
void start_task(const Executor& executor, boost::asio::awaitable<void> task, std::string_view name) {
  boost::asio::co_spawn(executor, std::move(task),
                        [name](std::exception_ptr error) { report_task_failure(name, error); });
}

}  // namespace korvid::runtime
