/*
 * Implements the blocking IPC client on a non-blocking Unix socket. Connection::open calls
 * connect_once until it succeeds or retrying stops, then checks with SO_PEERCRED that the peer
 * runs as root. A request goes through send, which puts the frame header in front of the body and
 * hands the bytes to send_all. A reply comes back through receive, which reads the two-byte length
 * and then the body with receive_exactly. Both loops call wait_for whenever the socket would
 * block, so one deadline bounds every wait, and each failure comes back as a ClientError rather
 * than an exception.
 */
#include "client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "ipc/protocol.hpp"
#include "ipc/server.hpp"
#include "korvid/abstract_socket.hpp"
#include "korvid/env.hpp"

namespace korvidctl {
namespace {

// A daemon that is starting has not bound its name yet (refused), or has a
// full backlog for a moment (EAGAIN on a non-blocking connect).
bool worth_retrying(int errnum) { return errnum == ECONNREFUSED || errnum == EAGAIN || errnum == ENOENT; }

// One attempt; the connected descriptor.
ClientResult<int> connect_once(std::string_view name) {
  const auto connect_error = [](int errnum) { return ClientError{ClientError::Kind::Connect, errnum}; };
  const auto address = korvid::abstract_address(name);
  if (!address) return connect_error(ENAMETOOLONG);
  // The socket is non-blocking from the start: connect reports EAGAIN instead of waiting on a full
  // backlog, and later sends and receives report EAGAIN, which the loops below turn into polls
  // bounded by the deadline.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return connect_error(errno);
  int result;
  do {
    result = ::connect(fd, address->get(), address->length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is saved first because close may overwrite it.
    const int errnum = errno;
    ::close(fd);
    return connect_error(errnum);
  }
  return fd;
}

}  // namespace

// boost::system::result calls this when value() is taken from a result that holds an error. The
// message carries the kind as a number and the errno.
void throw_exception_from_error(const ClientError& error, const boost::source_location&) {
  throw std::runtime_error("korvidctl client error " + std::to_string(static_cast<int>(error.kind)) + " " +
                           std::to_string(error.errnum));
}

std::string socket_name() {
  if (auto name = korvid::env_text("KORVIDCTL_SOCKET")) return *name;
  return std::string(korvid::ipc::kSocketName);
}

ClientResult<Connection> Connection::open(std::string_view name, Deadline retry_until) {
  for (;;) {
    auto fd = connect_once(name);
    if (fd) {
      // The descriptor is wrapped at once, so the destructor closes it if the credential check
      // below returns early.
      Connection connection(*fd);
      ucred server{};
      socklen_t length = sizeof server;
      if (::getsockopt(*fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0)
        return ClientError{ClientError::Kind::Connect, errno};
      if (server.uid != 0) return ClientError{ClientError::Kind::NotRoot, 0, server.uid};
      return connection;
    }
    const auto now = Clock::now();
    // Gives up on the first failure when no retry deadline is given, when the errno is not one
    // that a starting daemon causes, or when the deadline has passed.
    if (!retry_until || !worth_retrying(fd.error().errnum) || now >= *retry_until) return fd.error();
    // Sleeps 100 ms, or less when the deadline is nearer. With 40 ms left it sleeps 40 ms and
    // tries once more; if that attempt fails too, its error is returned.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), *retry_until - now));
  }
}

// The moved-from object keeps -1, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

ClientResult<void> Connection::wait_for(short events, Deadline deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up keeps a remainder of 0.3 ms at 1 ms instead of 0, which would make poll return
      // at once. The cap keeps the value inside an int. When poll times out with 0 the loop
      // recomputes the time left and reports TimedOut once it is gone.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return ClientError{ClientError::Kind::TimedOut, 0};
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
    }
    pollfd entry{fd_, events, 0};
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready > 0) return {};  // errors and hang-ups show in the next call
    if (ready < 0 && errno != EINTR) return ClientError{ClientError::Kind::Io, errno};
  }
}

ClientResult<void> Connection::send_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto waited = wait_for(POLLOUT, deadline); !waited) return waited;
      continue;
    }
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return ClientError{ClientError::Kind::Closed, errno};
    // A send that returns 0 has no errno, so EIO stands in for it.
    return ClientError{ClientError::Kind::Io, n < 0 ? errno : EIO};
  }
  return {};
}

ClientResult<void> Connection::receive_exactly(char* data, std::size_t size, Deadline deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // An orderly end of stream in the middle of a frame, with no errno.
    if (n == 0) return ClientError{ClientError::Kind::Closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto waited = wait_for(POLLIN, deadline); !waited) return waited;
      continue;
    }
    if (errno == ECONNRESET) return ClientError{ClientError::Kind::Closed, errno};
    return ClientError{ClientError::Kind::Io, errno};
  }
  return {};
}

ClientResult<std::string> Connection::call(std::string_view body, Deadline deadline) {
  // The same deadline bounds both the send and the wait for the reply.
  if (auto sent = send(body, deadline); !sent) return sent.error();
  return receive(deadline);
}

ClientResult<void> Connection::send(std::string_view body, Deadline deadline) {
  const auto header = korvid::ipc::frame_header(body.size());
  // A body too long for the header is refused before any byte is written.
  if (!header) return ClientError{ClientError::Kind::TooLarge, 0};
  std::string frame(reinterpret_cast<const char*>(header->data()), header->size());
  frame.append(body);
  return send_all(frame, deadline);
}

ClientResult<std::string> Connection::receive(Deadline deadline) {
  unsigned char length[2];
  if (auto got = receive_exactly(reinterpret_cast<char*>(length), 2, deadline); !got) return got.error();
  std::string reply(korvid::ipc::frame_length(length[0], length[1]), '\0');
  if (auto got = receive_exactly(reply.data(), reply.size(), deadline); !got) return got.error();
  return reply;
}

}  // namespace korvidctl
