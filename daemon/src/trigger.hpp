#pragma once
// The coldplug trigger: writes an action word into every "uevent" file below
// a sysfs directory, so that the kernel announces those devices again.
//
// The walk is depth-first in listing order and never follows symbolic links,
// so it cannot loop through sysfs's many links and lists each real directory
// once; it opens no "uevent" file through a link and never leaves the file
// system it started on. A walk is one piece of work: its calls run in order on one thread.
// Two walks are independent of each other. Failures are logged on target
// korvid::trigger (or dropped silently) and never reach the caller.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace korvid::trigger {

// Walks the whole tree below `start_dir` (used exactly as given) with
// `action`, one of "add", "remove", "change", as one job on the blocking
// pool. A start directory that cannot be listed gives one WARN line and
// nothing else.
boost::asio::awaitable<void> trigger_walk(std::string start_dir, std::string action);

}  // namespace korvid::trigger
