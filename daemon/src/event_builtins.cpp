/*
 * Sends each built-in job away from the event's own executor: module loads go to the module pool,
 * everything else to the probe pool. A probe job that gets no answer in time becomes a failed
 * built-in, so the event goes on.
 */
#include "event_builtins.hpp"

#include <optional>

#include <fmt/format.h>

#include "runtime.hpp"

namespace korvid::event_builtins {

EventBuiltins::EventBuiltins(std::string sysfs_root, builtin::ModuleLoader& modules)
    : Runner(Options{std::move(sysfs_root), &modules, false}) {}

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> EventBuiltins::run_job(Job job) {
  if (job.kind == Job::Kind::ModuleLoad) {
    // Named first (GCC bug 100611, see the README).
    auto loading = runtime::run_on(runtime::module_pool(), std::move(job.work));
    co_return co_await std::move(loading);
  }
  auto& pool = runtime::probe_pool();
  // Read before handing in: the job's deadline is this far off.
  const auto timeout = pool.timeout();
  // Only device reads are keyed by their disk. Every other probe job goes in with an empty key.
  std::string key = job.kind == Job::Kind::DeviceRead ? std::move(job.disk) : std::string();
  std::string what = fmt::format("\"{}\" of {}", job.text, job.device);
  auto reading = pool.run(std::move(key), std::move(what), std::move(job.work));
  std::optional<rule::Result<rule::BuiltinOutcome>> answer = co_await std::move(reading);
  // An empty answer means the pool gave up on the job. The failure names the timeout that was read
  // before the job went in.
  if (answer) co_return std::move(*answer);
  co_return rule::RuleError::builtin_failed(job.text,
                                            fmt::format("no answer within {}", probe_pool::duration_text(timeout)));
}

}  // namespace korvid::event_builtins
