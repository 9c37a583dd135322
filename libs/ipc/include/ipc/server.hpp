#pragma once
// korvid's IPC server: a listening local stream socket in the abstract
// namespace, an accept loop, and one coroutine per connection that reads a
// request frame, has it decoded and handled, and writes exactly one reply
// frame before it reads the next one (the n-th reply answers the n-th request).
//
// Threads: bind_server takes an executor of the io_context that will run the
// server; the accept loop and every connection run on that executor, on
// whichever of its threads picks them up, and connections are served in
// parallel. The server keeps no shared state of its own; the handler is called
// concurrently from several connections and guards what it shares itself.
//
// Lifetime: there is no stop operation. Destroying the io_context ends the
// accept loop and every connection and closes their sockets. Each connection
// holds its own copy of the handler; whatever the handler refers to must
// outlive the io_context's run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/result.hpp>

#include "ipc/frame.hpp"
#include "ipc/protocol.hpp"

namespace korvid::ipc {

// The daemon's name; tests bind names of their own.
inline constexpr std::string_view kSocketName = "verified:quennetos/korvid";

using Listener = boost::asio::local::stream_protocol::acceptor;

// socket(SOCK_NONBLOCK | SOCK_CLOEXEC), bind to the abstract `name`,
// listen(-1), register with the executor's reactor. Fails with the error of
// the first failing step; the socket is closed then.
boost::system::result<Listener, std::error_code> bind_server(
    const boost::asio::any_io_executor& executor, std::string_view name = kSocketName);

// What the kernel recorded for the peer (SO_PEERCRED); pid 0 when unknown.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t pid = 0;
};

// What it costs a client to talk to the server. Every connection holds one
// descriptor for as long as it lasts; these bounds keep the connections
// from taking the descriptors the rest of the process needs.
struct ServerLimits {
  // Connections that one user other than root may hold open at once; beyond
  // that, new ones are closed at accept.
  std::size_t max_connections_per_user = 64;
  // A frame that stays incomplete (header or body) this long closes its
  // connection. Waiting between frames has no limit.
  std::chrono::milliseconds frame_timeout{10000};
  // Connections that all users other than root hold together, and those
  // that root holds; beyond either, new ones are closed at accept. Neither
  // counts against the other, so a crowd of users (a subordinate uid range
  // gives one person thousands) cannot keep root out. Unbounded unless set;
  // the daemon derives both from its descriptor limit (for_descriptor_limit).
  std::size_t max_connections_of_others = SIZE_MAX;
  std::size_t max_root_connections = SIZE_MAX;

  // The limits for a process that may open `descriptors` descriptors (its
  // soft RLIMIT_NOFILE): users other than root together get half of them,
  // root a quarter, and the last quarter stays for everything else (events,
  // rule commands, rule files, the process's own sockets).
  static ServerLimits for_descriptor_limit(std::uint64_t descriptors);
};

enum class ConnectionEvent {
  Accepted,                // about to be served
  RefusedTooManyOfUser,    // closed at accept: the user holds too many
  RefusedTooManyOfOthers,  // closed at accept: users other than root hold too many together
  RefusedTooManyOfRoot,    // closed at accept: root holds too many
};

// Called on the accepting thread once per accepted connection, before the
// connection is served or closed; the daemon logs the credentials here.
using ConnectionCallback = std::function<void(const PeerCredentials&, ConnectionEvent)>;

// A method's conversation after its reply (a live feed of events, say): it
// writes frames of its own on the connection until it returns; the server
// then closes the connection. It must notice the peer closing, so it ends.
class FollowUp {
 public:
  virtual ~FollowUp() = default;
  virtual boost::asio::awaitable<void> serve(Stream& stream) = 0;
};

// Decodes one request body and runs its method for `peer`; answers
// RpcError::BadRequest for a body that is not a valid request. Called
// concurrently from every connection.
using RequestHandler = std::function<boost::asio::awaitable<MethodResult>(std::span<const std::uint8_t> body,
                                                                           const PeerCredentials& peer)>;

// Accepts for ever; spawn it with co_spawn and do not wait for it.
boost::asio::awaitable<void> run_accept_loop(Listener listener, RequestHandler handler,
                                             ConnectionCallback on_connection, ServerLimits limits = {});

// Serves one connected stream until the peer closes it, an I/O error, a
// frame that stays incomplete longer than `frame_timeout`, or the end of a
// method's follow-up.
boost::asio::awaitable<void> serve_connection(Stream stream, RequestHandler handler, PeerCredentials peer,
                                              std::chrono::milliseconds frame_timeout);

}  // namespace korvid::ipc
