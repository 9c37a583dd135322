#pragma once
// The event pipeline: what one kernel uevent means for a device.
//
// The scheduler runs the events of one DEVPATH one after another, so an event
// here never races another event of its own device. Every event works on its
// own copy of the device (a new one for "add") and commits it to the registry
// in one step when its work is done: "add" and "change" insert the copy,
// "remove" drops the device, "move" re-keys it. Readers therefore see a
// device as one finished event left it. An "add" or "change" whose rules ran
// `watch` has the device's node watched for writes after it, one whose rules
// did not ends the watch; "remove" ends it and "move" re-keys it (see
// node_watch.hpp). When anybody listens, the handled event then goes to the
// feed. Failures are logged, never returned.

#include <boost/asio/awaitable.hpp>

#include "kobject_uevent/kobject_uevent.hpp"

namespace korvid::context {
class DaemonContext;
}

namespace korvid::event_pipeline {

boost::asio::awaitable<void> handle_and_publish(context::DaemonContext& context, kobject_uevent::KobjectUevent uevent);

// An event that will not be handled (korvid stops with it still queued):
// what its waiting caller needs is done all the same (its DM_COOKIE is
// completed), so no tool waits for its time limit.
void abandon(const kobject_uevent::KobjectUevent& uevent);

}  // namespace korvid::event_pipeline
