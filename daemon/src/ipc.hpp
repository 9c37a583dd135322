#pragma once
// The daemon's side of IPC: the methods behind the generic server, and
// the start-up step that binds the socket and starts accepting.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ipc/protocol.hpp"
#include "ipc/request.hpp"
#include "event_scheduler.hpp"
#include "ipc/server.hpp"

namespace korvid::ipc {

// The action words Trigger accepts, compared byte for byte.
inline constexpr std::string_view VALID_ACTIONS[] = {"add", "remove", "change"};

// Runs one request of `peer` to its result. Trigger and ReloadRules are
// served only for root (uid 0); anybody else gets PermissionDenied. Methods
// keep no state of their own; the scheduler tells WaitForIdle and Settle what
// is in flight.
boost::asio::awaitable<MethodResult> handle_request(Request request, const PeerCredentials& peer,
                                                   events::EventScheduler& scheduler);

// The server's request handler: decodes a body (BadRequest when it is not a
// request), then handle_request. The scheduler must outlive it.
RequestHandler request_handler(events::EventScheduler& scheduler);

// Binds the IPC socket and spawns the accept loop. Returns the ERROR line to
// log when binding fails.
std::optional<std::string> start_ipc_server(const boost::asio::any_io_executor& executor,
                                            events::EventScheduler& scheduler);

}  // namespace korvid::ipc
