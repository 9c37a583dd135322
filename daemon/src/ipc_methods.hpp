#pragma once
// The daemon's side of IPC: the methods behind the generic server, and the
// start-up step that binds the socket and starts accepting.

#include <cstdint>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "context.hpp"
#include "ipc/protocol.hpp"
#include "ipc/request.hpp"
#include "ipc/server.hpp"

namespace korvid::ipc_methods {

// Runs one request of `peer` to its result. Trigger, ReloadRules, GetDevice,
// SetLogFilter and Monitor are served only for root (uid 0); anybody else
// gets PermissionDenied. Methods keep no state of their own: they work on the
// context, whose scheduler tells WaitForIdle and Settle what is in flight.
boost::asio::awaitable<ipc::MethodResult> handle_request(context::DaemonContext& context, ipc::Request request,
                                                        const ipc::PeerCredentials& peer);

// The server's request handler: decodes a body (BadRequest when it is not a
// request), then handle_request. The context must outlive it.
ipc::RequestHandler request_handler(context::DaemonContext& context);

// Binds the IPC socket and spawns the accept loop. Fails with the ERROR line
// to log when binding fails.
boost::system::result<void, std::string> start_server(const boost::asio::any_io_executor& executor,
                                                      context::DaemonContext& context);

}  // namespace korvid::ipc_methods
