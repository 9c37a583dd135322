#pragma once
// A blocking client for korvid's IPC socket: one connection, one request at
// a time, each reply read completely before the next request is sent. Every
// wait can be bounded by a deadline. One thread per Connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace korvidctl {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // nullopt: wait without limit

struct ClientError {
  enum class Kind {
    Connect,   // connecting failed (errnum); after retrying, if asked to
    TimedOut,  // the deadline passed first
    Closed,    // the daemon closed the connection before a whole reply
    Io,        // send or receive failed (errnum)
    TooLarge,  // the request body does not fit in one frame
    NotRoot,   // the server's process does not run as root (server_uid)
  };
  Kind kind = Kind::Io;
  int errnum = 0;
  std::uint32_t server_uid = 0;
};

[[noreturn]] void throw_exception_from_error(const ClientError& error, const boost::source_location& location);

template <typename T>
using ClientResult = boost::system::result<T, ClientError>;

// The daemon's socket name. KORVIDCTL_SOCKET replaces it; that variable
// exists for tests, which run fake servers on names of their own.
std::string socket_name();

class Connection {
 public:
  // Connects to the abstract socket `name`. While nobody listens there yet,
  // retries every 100 ms until `retry_until`; without it, fails at once.
  // Abstract names are first come, first served: a server whose process is
  // not root (SO_PEERCRED) is refused, so no user can pose as korvid.
  static ClientResult<Connection> open(std::string_view name, Deadline retry_until);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Sends one request body and returns the reply body.
  ClientResult<std::string> call(std::string_view body, Deadline deadline);
  // Sends one request body without waiting for the reply, which receive()
  // then reads: for a caller that has more to watch while it waits.
  ClientResult<void> send(std::string_view body, Deadline deadline);
  // The next frame the daemon sends on its own (after a Monitor reply).
  ClientResult<std::string> receive(Deadline deadline);
  int fd() const { return fd_; }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  ClientResult<void> send_all(std::string_view bytes, Deadline deadline);
  ClientResult<void> receive_exactly(char* data, std::size_t size, Deadline deadline);
  ClientResult<void> wait_for(short events, Deadline deadline);

  int fd_ = -1;
};

}  // namespace korvidctl
