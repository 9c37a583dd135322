/*
 * Wraps a Connection to korvid in a Session that sends one encoded request at a time. Each reply
 * or failure becomes either a value or an exit status. open maps connection failures to kFailure
 * or kNoDaemon. call parses the reply as JSON and treats a one-member object {"error": name} as a
 * daemon error. The call_expecting_* methods then check the reply's shape. Every failure is
 * printed on the error stream with the "korvidctl: " prefix before its status is returned, so
 * callers only pass the status on.
 */
#include "session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/protocol.hpp"
#include "korvid/error_text.hpp"
#include "korvid/utf8.hpp"
#include "options.hpp"

namespace korvidctl {
namespace {

using nlohmann::json;

// The caller supplies the time-out text, since only it knows how long it waited. Any other kind of
// failure is described from the error's errnum.
std::string client_error_text(const ClientError& error, std::string_view timeout_message) {
  switch (error.kind) {
    case ClientError::Kind::TimedOut: return std::string(timeout_message);
    case ClientError::Kind::Closed: return "korvid closed the connection without answering";
    case ClientError::Kind::TooLarge:
      return fmt::format("the request does not fit in one message (at most {} bytes)", korvid::ipc::kMaxFrameBody);
    default: return fmt::format("lost the connection to korvid: {}", korvid::os_error_text(error.errnum));
  }
}

// The korvidctl command that sends a request, for messages.
std::string_view command_of(const korvid::ipc::Request& request) {
  // std::visit requires an overload for every Request alternative, so a new request type cannot be
  // added without naming its command here.
  struct Name {
    std::string_view operator()(const korvid::ipc::Trigger&) const { return "trigger"; }
    std::string_view operator()(const korvid::ipc::ReloadRules&) const { return "reload"; }
    std::string_view operator()(const korvid::ipc::ListDevices&) const { return "list"; }
    std::string_view operator()(const korvid::ipc::WaitForIdle&) const { return "settle"; }
    std::string_view operator()(const korvid::ipc::Settle&) const { return "settle"; }
    std::string_view operator()(const korvid::ipc::GetDevice&) const { return "info"; }
    std::string_view operator()(const korvid::ipc::SetLogFilter&) const { return "log-level"; }
    std::string_view operator()(const korvid::ipc::Monitor&) const { return "monitor"; }
  };
  return std::visit(Name{}, request);
}

// All or nothing: one non-string element rejects the whole array. An empty array gives an empty
// vector.
std::optional<std::vector<std::string>> string_array(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace

void say(std::ostream& err, std::string_view message) { err << "korvidctl: " << message << '\n'; }

// Example: gave_up(120, "korvid is still busy") yields "gave up after 120 seconds: korvid is still
// busy".
std::string gave_up(double timeout_seconds, std::string_view what) {
  return fmt::format("gave up after {} seconds: {}", timeout_seconds, what);
}

SessionResult<Session> Session::open(std::ostream& err, Deadline retry_until) {
  const std::string name = socket_name();
  auto opened = Connection::open(name, retry_until);
  // Tested before the general failure so that a server on the socket that is not running as root
  // gets its own message and status 1 rather than 3.
  if (!opened && opened.error().kind == ClientError::Kind::NotRoot) {
    say(err, fmt::format("refusing to talk to the server on \"{}\": it runs as uid {}, not as root, so it is not "
                         "korvid",
                         korvid::utf8_lossy(name), opened.error().server_uid));
    return CallFailed{kFailure};
  }
  if (!opened) {
    say(err, fmt::format("cannot connect to korvid (is the daemon running?): {}",
                         korvid::os_error_text(opened.error().errnum)));
    // Any other failure to connect means no daemon is listening, which is exit status 3.
    return CallFailed{kNoDaemon};
  }
  return Session(err, std::move(*opened));
}

int Session::call_expecting_null(const korvid::ipc::Request& request, Deadline deadline,
                                 std::string_view timeout_message) {
  const auto reply = call(request, deadline, timeout_message);
  if (!reply) return reply.error().status;
  // Only a JSON null counts as success; any other value is printed as unexpected.
  if (!reply->is_null()) return unexpected_value(*reply);
  return kSuccess;
}

SessionResult<json> Session::call_expecting_object(const korvid::ipc::Request& request, Deadline deadline,
                                                   std::string_view timeout_message) {
  auto reply = call(request, deadline, timeout_message);
  if (!reply) return reply.error();
  // The error has already been printed by unexpected_value; only its status is carried in
  // CallFailed.
  if (!reply->is_object()) return CallFailed{unexpected_value(*reply)};
  return reply;
}

SessionResult<std::vector<std::string>> Session::call_expecting_strings(const korvid::ipc::Request& request,
                                                                        Deadline deadline,
                                                                        std::string_view timeout_message) {
  const auto reply = call(request, deadline, timeout_message);
  if (!reply) return reply.error();
  // Succeeds only when the reply is an array made entirely of strings.
  if (auto items = string_array(*reply)) return std::move(*items);
  return CallFailed{unexpected_value(*reply)};
}

SessionResult<json> Session::call(const korvid::ipc::Request& request, Deadline deadline,
                                  std::string_view timeout_message) {
  // The connection applies the deadline to this whole exchange; its failures are printed here and
  // mapped to status 1.
  auto reply = connection_.call(korvid::ipc::encode_request(request), deadline);
  if (!reply) {
    say(err_, client_error_text(reply.error(), timeout_message));
    return CallFailed{kFailure};
  }
  // Parses without exceptions: a body that is not valid JSON yields a discarded value, which is
  // then reported with its first bytes.
  json value = json::parse(*reply, nullptr, false);
  if (value.is_discarded()) return CallFailed{unexpected_body(*reply)};
  // Only an object with exactly one member "error" holding a string counts as a daemon error.
  // Example: {"error":"x","n":1} is returned as an ordinary value for the caller to check.
  if (value.is_object() && value.size() == 1 && value.contains("error") && value["error"].is_string()) {
    const std::string name = value["error"].get<std::string>();
    const auto error = korvid::ipc::rpc_error_from_name(name);
    const auto* get = std::get_if<korvid::ipc::GetDevice>(&request);
    // For info, BadRequest is reported as an unknown device rather than as a generic error.
    if (get != nullptr && error == korvid::ipc::RpcError::BadRequest) {
      say(err_, fmt::format("no registered device is named \"{}\"", korvid::utf8_lossy(get->device)));
    } else if (error == korvid::ipc::RpcError::PermissionDenied) {
      say(err_, fmt::format("permission denied: {} needs root (the daemon answered {})", command_of(request), name));
    } else if (error == korvid::ipc::RpcError::BadReply && std::holds_alternative<korvid::ipc::ListDevices>(request)) {
      say(err_, fmt::format("the daemon answered {}: the reply was too large to send; narrow the condition", name));
    } else {
      say(err_, fmt::format("the daemon answered {}", korvid::utf8_lossy(name)));
    }
    return CallFailed{kFailure};
  }
  return SessionResult<json>(boost::system::in_place_value, std::move(value));
}

int Session::unexpected_body(std::string_view body) {
  // Example: a 500-byte body is shown as its first 200 bytes followed by "...".
  constexpr std::size_t kShown = 200;
  std::string shown = korvid::utf8_lossy(body.substr(0, kShown));
  if (body.size() > kShown) shown += "...";
  say(err_, fmt::format("unexpected reply from korvid: {}", shown));
  return kFailure;
}

// Replaces what is not UTF-8 rather than throwing: the text is for a person.
int Session::unexpected_value(const json& value) {
  // An indent of -1 dumps the value on one line.
  return unexpected_body(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

int settle(Session& session, Clock::time_point deadline, double timeout_seconds) {
  // The time-out message names the caller's own timeout_seconds, so the text matches the time the
  // caller allowed.
  return session.call_expecting_null(korvid::ipc::Settle{}, deadline, gave_up(timeout_seconds, "korvid is still busy"));
}

}  // namespace korvidctl
