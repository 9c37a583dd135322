#include "builtins.hpp"

#include "builtin/blkid.hpp"
#include "korvid/env.hpp"
#include "runtime.hpp"

namespace korvid::device {

EventBuiltins::EventBuiltins() : Runner(Options{sysfs_root(), &builtin::ModuleLoader::instance(), false}) {}

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> EventBuiltins::probe_node(std::string devnode) {
  // The job owns its copy of the path: it may outlive this coroutine at
  // shutdown.
  auto job = [devnode = std::move(devnode)] { return builtin::probe(devnode); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvid::device
