#include "event_builtins.hpp"

#include "builtin/blkid.hpp"
#include "runtime.hpp"

namespace korvid::event_builtins {

EventBuiltins::EventBuiltins(std::string sysfs_root, builtin::ModuleLoader& modules)
    : Runner(Options{std::move(sysfs_root), &modules, false}) {}

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> EventBuiltins::probe_node(std::string devnode) {
  // The job owns its copy of the path: it may outlive this coroutine at
  // shutdown.
  auto job = [devnode = std::move(devnode)] { return builtin::probe(devnode); };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace korvid::event_builtins
