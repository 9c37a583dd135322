#pragma once
// The built-ins of one event in the daemon: korvid's Runner over the
// configured sysfs root and the daemon's module loader, with blkid's probe
// sent to the blocking pool, so that a slow disk holds up only its own event.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "builtin/runner.hpp"

namespace korvid::event_builtins {

class EventBuiltins : public builtin::Runner {
 public:
  EventBuiltins(std::string sysfs_root, builtin::ModuleLoader& modules);

 protected:
  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> probe_node(std::string devnode) override;
};

}  // namespace korvid::event_builtins
