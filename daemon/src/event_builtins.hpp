#pragma once
// The built-ins of one event in the daemon: korvid's Runner over the
// configured sysfs root and the daemon's module loader. No built-in's work
// runs where events are handled or received: device and sysfs reads, and
// parent-change's write into a uevent file, go to the probe pool (the reads
// of one disk one at a time; a job that outlasts the pool's timeout fails
// the built-in, and the event goes on), module loads to the module pool.
// See runtime.hpp.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "builtin/runner.hpp"

namespace korvid::event_builtins {

class EventBuiltins : public builtin::Runner {
 public:
  EventBuiltins(std::string sysfs_root, builtin::ModuleLoader& modules);

 protected:
  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run_job(Job job) override;
};

}  // namespace korvid::event_builtins
