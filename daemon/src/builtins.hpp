#pragma once
// The built-ins of one event in the daemon: korvid's Runner over the
// configured sysfs root and the process-wide module loader, with blkid's
// probe sent to the blocking pool, so that a slow disk holds up only its
// own event.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "builtin/runner.hpp"

namespace korvid::device {

class EventBuiltins : public builtin::Runner {
 public:
  EventBuiltins();

 protected:
  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> probe_node(std::string devnode) override;
};

}  // namespace korvid::device
