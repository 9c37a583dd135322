#pragma once
// Start-up of korvid's subsystems, in their fixed order, once the runtime,
// logging and the daemon's context exist.

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/result.hpp>

#include "context.hpp"

namespace korvid::startup {

// KORVID_MAX_EVENTS_IN_FLIGHT when it is a positive number, else the
// scheduler's default.
std::size_t max_events_in_flight();

// KORVID_PROBE_TIMEOUT (seconds) when it is a positive number, else 30 s:
// how long a built-in's read of a device or of sysfs may take.
std::chrono::seconds probe_timeout();

// Gives the probe pool its timeout, opens the rebroadcast socket when asked
// for, starts watching device nodes, binds the IPC socket and starts
// serving, opens the uevent socket and starts listening, then loads the
// rules on the calling thread. Fails with the ERROR line to log when a
// socket cannot be set up (the process must then exit 1).
boost::system::result<void, std::string> start(const boost::asio::any_io_executor& executor,
                                               context::DaemonContext& context);

}  // namespace korvid::startup
