#pragma once
// The uevent listener: korvid's intake of kernel events. It receives them one
// at a time, logs them, creates or removes device nodes when the kernel does
// not (no devtmpfs), and hands each event on to the scheduler.
//
// Receiving and the node step are strictly sequential, in kernel order; the
// node step's calls (short calls on the device directory) run right here, on
// the listener's thread. The hand-off may wait for room (the limit of events
// in flight). It starts the event's handling on this thread when no earlier
// event of the device is in hand, and comes back once the event is handled
// or waits for something (a command, a probe, a module load): those run
// elsewhere, so an event that waits never holds up the next device's. An
// event that never waits is handled without any hand-off between threads.
// After each event the listener lets the work queued meanwhile (finished
// tasks, clients' requests) run before it takes the next one.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "context.hpp"
#include "kobject_uevent/kobject_uevent.hpp"
#include "kobject_uevent/uevent_socket.hpp"

namespace korvid::uevent_listener {

// Called once per accepted event after its node step; it must not block a
// thread, and resumes once the event is accepted (and, when it is started
// here, handled or waiting).
using EventHandOff = std::function<boost::asio::awaitable<void>(kobject_uevent::KobjectUevent)>;

// Runs until the runtime cancels it. `settings` must outlive it.
boost::asio::awaitable<void> listen(kobject_uevent::UeventSocket socket, EventHandOff hand_off,
                                    const context::Settings& settings);

}  // namespace korvid::uevent_listener
