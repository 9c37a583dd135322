#pragma once
// ProbePool: the threads that read devices for the built-ins (blkid's probe
// of a node, the sysfs attributes of path-id, disk-id, attr, ...), apart
// from the blocking pool, so that a device that never answers holds up
// neither rule reloads, coldplug walks and client requests nor the reads of
// other disks.
//
// Each read is one job. Jobs with the same key (the parent disk of a block
// device) run one at a time, in the order they came; jobs of different keys,
// and jobs without a key, run side by side on up to `readers` threads,
// started as they are needed. A job that has not answered `timeout` after it
// was handed in resumes its caller without an answer, queued or running.
//
// A read that hangs in the kernel cannot be called back, so the thread that
// runs it stays with it: the pool writes that thread off and no longer
// counts it among the readers, so another thread takes its place. At most
// `max_written_off` threads are written off at a time; past that bound a
// hanging thread keeps its place among the readers, and once every reader
// hangs, new jobs wait in the queue and fail at their deadlines until a read
// comes back. A written-off thread whose read comes back rejoins the readers
// when there is room, and otherwise ends. The key of a hanging job stays
// taken until its read comes back, so the later reads of that disk fail at
// their deadlines without costing a thread.
//
// Safe from any thread. A caller resumes on its own executor, always through
// a post. A job must own everything it uses (capture by value): it may run
// on long after its caller gave up, and even after shutdown. Awaiting
// follows the g++ 12 rule in the README ("Coroutines and g++ 12").

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvid::probe_pool {

// "2 s", "0.25 s": a timeout as log lines and error texts give it.
std::string duration_text(std::chrono::milliseconds duration);

class ProbePool {
 public:
  struct Limits {
    // Threads that run jobs at the same time, not counting written-off ones.
    std::size_t readers = 8;
    // Threads that may hang in a read at the same time once written off.
    std::size_t max_written_off = 32;
    // How long a job may take, from the moment it is handed in.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
  };

  explicit ProbePool(Limits limits);
  // Shuts down; threads that still hang in a read are left to the kernel.
  ~ProbePool();
  ProbePool(const ProbePool&) = delete;
  ProbePool& operator=(const ProbePool&) = delete;

  // The timeout of the jobs handed in from now on.
  void set_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout() const;

  // Runs `read` on a reader thread, after the earlier jobs of `key` (empty:
  // no order). Resumes with its result, or with nothing when it gave no
  // answer within the timeout; an exception from `read` is rethrown here.
  // `what` names the read in log lines ("\"blkid\" of /dev/sdb").
  template <typename F>
  boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run(std::string key, std::string what, F read);

  // Takes no more jobs and drops the callers still waiting (their handlers
  // are destroyed, not resumed: call it only once their executor has
  // stopped). Idle threads end; threads in a read end when it returns.
  // Waits for none of them.
  void shut_down();

  // One job as the pool sees it; the caller's side is in the subclass.
  class Entry {
   public:
    virtual ~Entry() = default;
    // The read itself, on a reader thread, without the pool's lock.
    virtual void read() = 0;
    // Resumes the caller with what read() gave (answered) or with nothing.
    virtual void resume(bool answered) = 0;
    // Destroys the caller's handler without resuming it (shutdown).
    virtual void drop() = 0;
  };

 private:
  struct State;
  template <typename F, typename Handler>
  class Job;

  void submit(std::shared_ptr<Entry> entry, std::string key, std::string what);
  static void serve(std::shared_ptr<State> state);
  static void watch(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread watchdog_;
};

template <typename F, typename Handler>
class ProbePool::Job final : public Entry {
 public:
  using Result = std::invoke_result_t<F&>;

  Job(F read, Handler handler)
      : read_(std::move(read)),
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void read() override {
    try {
      result_.emplace(read_());
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void resume(bool answered) override {
    if (!handler_) return;
    std::optional<Result> result;
    std::exception_ptr error;
    if (answered) {
      result = std::move(result_);
      error = std::move(error_);
    }
    auto executor = work_->get_executor();
    // Moved, so that the caller's thread frees the exception (see FairQueue).
    boost::asio::post(executor, [handler = std::move(*handler_), error = std::move(error),
                                 result = std::move(result)]() mutable {
      std::move(handler)(error, std::move(result));
    });
    handler_.reset();
    work_.reset();
  }

  void drop() override {
    handler_.reset();
    work_.reset();
  }

 private:
  F read_;
  std::optional<Result> result_;
  std::exception_ptr error_;
  std::optional<boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>>> work_;
  std::optional<Handler> handler_;
};

template <typename F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> ProbePool::run(std::string key, std::string what,
                                                                               F read) {
  using Result = std::invoke_result_t<F&>;
  auto initiate = [this](auto handler, std::string key, std::string what, F read) {
    using Handler = decltype(handler);
    submit(std::make_shared<Job<F, Handler>>(std::move(read), std::move(handler)), std::move(key), std::move(what));
  };
  std::optional<Result> result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<Result>)>(
          initiate, boost::asio::use_awaitable, std::move(key), std::move(what), std::move(read));
  co_return result;
}

}  // namespace korvid::probe_pool
