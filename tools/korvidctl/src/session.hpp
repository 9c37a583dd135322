#pragma once
// The commands' side of a conversation with the daemon: one connection, and
// every way a request can fail (no daemon, a broken connection, the deadline,
// an error reply, a reply of the wrong shape) reported on `err` in one
// wording. Callers get either the reply's value or the exit status for the
// failure, whose message is already printed. One thread.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <nlohmann/json_fwd.hpp>

#include "client.hpp"
#include "ipc/request.hpp"

namespace korvidctl {

// Prints "korvidctl: message" on its own line.
void say(std::ostream& err, std::string_view message);

// The message for a deadline that passed: "gave up after N seconds: what".
std::string gave_up(double timeout_seconds, std::string_view what);

// The exit status for a failure that has been reported.
struct CallFailed {
  int status;
};

template <typename T>
using SessionResult = boost::system::result<T, CallFailed>;

class Session {
 public:
  // Connects, retrying until `retry_until` while nobody listens yet.
  static SessionResult<Session> open(std::ostream& err, Deadline retry_until = std::nullopt);

  // Sends a request that is answered with null; kSuccess or the failure's
  // exit status. The deadline passing is reported as `timeout_message`.
  int call_expecting_null(const korvid::ipc::Request& request, Deadline deadline = std::nullopt,
                          std::string_view timeout_message = {});

  // The connection itself, for a conversation beyond request and reply.
  Connection& connection() { return connection_; }

  // The same for a request answered with an object.
  SessionResult<nlohmann::json> call_expecting_object(const korvid::ipc::Request& request, Deadline deadline = std::nullopt,
                                                      std::string_view timeout_message = {});

  // The same for a request answered with an array of strings.
  SessionResult<std::vector<std::string>> call_expecting_strings(const korvid::ipc::Request& request,
                                                                 Deadline deadline = std::nullopt,
                                                                 std::string_view timeout_message = {});

 private:
  Session(std::ostream& err, Connection connection) : err_(err), connection_(std::move(connection)) {}

  // The reply's value, unless it is an error reply.
  SessionResult<nlohmann::json> call(const korvid::ipc::Request& request, Deadline deadline,
                                     std::string_view timeout_message);
  // Both print the reply, shortened, and return kFailure.
  int unexpected_body(std::string_view body);
  int unexpected_value(const nlohmann::json& value);

  std::ostream& err_;
  Connection connection_;
};

// Waits until the daemon has handled every event the kernel had sent when it
// asked: the settle command, and the last step of trigger --settle.
int settle(Session& session, Clock::time_point deadline, double timeout_seconds);

}  // namespace korvidctl
