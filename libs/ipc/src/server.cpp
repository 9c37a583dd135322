#include "ipc/server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korvid/abstract_socket.hpp"
#include "korvid/task_failure.hpp"

namespace korvid::ipc {

namespace asio = boost::asio;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using namespace asio::experimental::awaitable_operators;

namespace {

std::error_code os_error(int errnum) { return {errnum, std::system_category()}; }

void report_escaped_exception(std::exception_ptr failure) { report_task_failure("IPC connection", failure); }

bool is_resource_shortage(int errnum) {
  return errnum == EMFILE || errnum == ENFILE || errnum == ENOBUFS || errnum == ENOMEM;
}

// Open connections per user other than root, of all of them together, and
// of root, shared by the accept loop and its connections; each connection
// gives its place back when it ends.
class ConnectionCounts {
 public:
  explicit ConnectionCounts(const ServerLimits& limits) : limits_(limits) {}

  // Accepted, or the limit that refuses the connection.
  ConnectionEvent try_add(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    if (uid == 0) {
      if (root_ >= limits_.max_root_connections) return ConnectionEvent::RefusedTooManyOfRoot;
      ++root_;
      return ConnectionEvent::Accepted;
    }
    const auto it = per_user_.find(uid);
    if ((it != per_user_.end() ? it->second : 0) >= limits_.max_connections_per_user)
      return ConnectionEvent::RefusedTooManyOfUser;
    if (others_ >= limits_.max_connections_of_others) return ConnectionEvent::RefusedTooManyOfOthers;
    ++per_user_[uid];
    ++others_;
    return ConnectionEvent::Accepted;
  }
  void remove(std::uint32_t uid) {
    std::lock_guard lock(mutex_);
    if (uid == 0) {
      --root_;
      return;
    }
    --others_;
    const auto it = per_user_.find(uid);
    if (it != per_user_.end() && --it->second == 0) per_user_.erase(it);
  }

 private:
  const ServerLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::size_t> per_user_;
  std::size_t others_ = 0;
  std::size_t root_ = 0;
};

asio::awaitable<void> expiry(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> counted_connection(Stream stream, RequestHandler handler, PeerCredentials peer,
                                         std::chrono::milliseconds frame_timeout,
                                         std::shared_ptr<ConnectionCounts> counts) {
  struct Release {
    ConnectionCounts& counts;
    std::uint32_t uid;
    ~Release() { counts.remove(uid); }
  } release{*counts, peer.uid};
  co_await serve_connection(std::move(stream), std::move(handler), peer, frame_timeout);
}

void start_connection(const asio::any_io_executor& executor, int fd, const RequestHandler& handler,
                      const ConnectionCallback& on_connection, const ServerLimits& limits,
                      const std::shared_ptr<ConnectionCounts>& counts) {
  Stream stream(executor);
  boost::system::error_code ec;
  stream.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials) {
    return;  // the stream closes the descriptor
  }
  const PeerCredentials peer{credentials.uid, credentials.gid, static_cast<std::uint32_t>(credentials.pid)};
  const ConnectionEvent admission = counts->try_add(peer.uid);
  if (admission != ConnectionEvent::Accepted) {
    if (on_connection) on_connection(peer, admission);
    return;  // the stream closes the descriptor
  }
  try {
    if (on_connection) on_connection(peer, ConnectionEvent::Accepted);
    asio::co_spawn(executor, counted_connection(std::move(stream), handler, peer, limits.frame_timeout, counts),
                   report_escaped_exception);
  } catch (...) {
    // The connection never started, so it gives its place back here.
    counts->remove(peer.uid);
    throw;
  }
}

}  // namespace

ServerLimits ServerLimits::for_descriptor_limit(std::uint64_t descriptors) {
  ServerLimits limits;
  limits.max_connections_of_others = static_cast<std::size_t>(descriptors / 2);
  limits.max_root_connections = static_cast<std::size_t>(descriptors / 4);
  return limits;
}

boost::system::result<Listener, std::error_code> bind_server(const asio::any_io_executor& executor,
                                                             std::string_view name) {
  const auto address = abstract_address(name);
  if (!address) return os_error(ENAMETOOLONG);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  if (::bind(fd, address->get(), address->length) != 0 ||
      ::listen(fd, -1) != 0) {
    const int errnum = errno;
    ::close(fd);
    return os_error(errnum);
  }

  Listener listener(executor);
  boost::system::error_code ec;
  listener.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::error_code(ec);
  }
  return listener;
}

asio::awaitable<void> run_accept_loop(Listener listener, RequestHandler handler,
                                      ConnectionCallback on_connection, ServerLimits limits) {
  const asio::any_io_executor executor = listener.get_executor();
  const auto counts = std::make_shared<ConnectionCounts>(limits);
  asio::steady_timer pause(executor);
  for (;;) {
    auto [wait_ec] = co_await listener.async_wait(Listener::wait_read, use_tuple);
    if (wait_ec == asio::error::operation_aborted) co_return;  // the listener was closed
    if (wait_ec) {
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // The reactor reports readiness once per change (edge-triggered), so
    // accept until the queue is empty before waiting again.
    for (;;) {
      const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int errnum = errno;
        if (errnum == EAGAIN || errnum == EWOULDBLOCK) break;
        if (is_resource_shortage(errnum)) {
          // Out of descriptors or memory: retrying at once would only spin
          // until some connection ends; give them a moment.
          pause.expires_after(std::chrono::milliseconds(100));
          co_await pause.async_wait(use_tuple);
        }
        continue;
      }
      try {
        start_connection(executor, fd, handler, on_connection, limits, counts);
      } catch (...) {
        // Only the callback or an allocation can throw here; the accept loop
        // must outlive any one connection.
        report_escaped_exception(std::current_exception());
      }
    }
  }
}

asio::awaitable<void> serve_connection(Stream stream, RequestHandler handler, PeerCredentials peer,
                                       std::chrono::milliseconds frame_timeout) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(128);
  for (;;) {
    // A client may stay quiet between requests; once a frame has begun, it
    // must arrive whole in time.
    auto [wait_ec] = co_await stream.async_wait(Stream::wait_read, use_tuple);
    if (wait_ec) co_return;
    // Named first (GCC bug 100611, see the README).
    auto frame = read_frame(stream, buffer);
    auto timeout = expiry(frame_timeout);
    auto outcome = co_await (std::move(frame) || std::move(timeout));
    if (outcome.index() != 0) co_return;  // the frame timed out
    const FrameRead read = std::get<0>(outcome);
    if (read != FrameRead::Body) co_return;
    // Named first (GCC bug 100611, see the README).
    const std::span<const std::uint8_t> body(buffer);
    auto method = handler(body, peer);
    const MethodResult result = co_await std::move(method);
    std::string reply = encode_result(result);
    // The 2-byte length cannot announce a longer body; never send a length
    // that differs from what follows.
    if (reply.size() > kMaxFrameBody) reply = kBadReplyFallback;
    if (co_await write_frame(stream, reply)) co_return;
    if (const auto& follow = result.follow_up()) {
      co_await follow->serve(stream);
      co_return;
    }
  }
}

}  // namespace korvid::ipc
