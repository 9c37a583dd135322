#pragma once
// The service manager's readiness protocol: one datagram with a state text
// ("READY=1", "STOPPING=1") to the Unix socket named by NOTIFY_SOCKET (an
// abstract name when it starts with "@"). Without the variable nothing
// happens. Sending never waits: when the datagram cannot be sent (a full or
// missing socket), korvid goes on, with one WARN line the first time.

#include <string_view>

namespace korvid::notify {

void notify_service_manager(std::string_view state);

}  // namespace korvid::notify
