// udevadm settle and control, and the dispatch of the front end's commands.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/request.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/utf8.hpp"
#include "session.hpp"
#include "udevadm_options.hpp"

namespace korvidctl::udevadm {
namespace {

bool exists(const std::string& path) {
  struct stat status{};
  return ::stat(path.c_str(), &status) == 0;
}

// The root of korvid's libudev database, as the daemon reads it; empty when
// the export is off.
std::string udev_root() { return korvid::env_text("KORVID_UDEV_ROOT").value_or("/run/udev"); }

// --timeout=0: korvid keeps the "queue" flag of its libudev database while
// events are in hand. With the export off, a Settle of at most a second.
int queue_is_empty(Session& session, std::ostream& err) {
  const std::string root = udev_root();
  if (root.empty()) return settle(session, Clock::now() + std::chrono::seconds(1), 1);
  if (!exists(root + "/queue")) return kSuccess;
  say(err, "korvid's queue is not empty");
  return kFailure;
}

// A Settle that ends early once `file` exists: the reply is awaited in
// slices of 100 ms, the file checked between them.
int settle_unless_exists(Session& session, const std::string& file, double timeout_seconds, std::ostream& err) {
  const auto deadline = Clock::now() + to_duration(timeout_seconds);
  const std::string what = gave_up(timeout_seconds, "korvid is still busy");
  auto failed = [&](const ClientError& error) {
    switch (error.kind) {
      case ClientError::Kind::TimedOut: say(err, what); break;
      case ClientError::Kind::Closed: say(err, "korvid closed the connection without answering"); break;
      default: say(err, fmt::format("lost the connection to korvid: {}", korvid::os_error_text(error.errnum)));
    }
    return kFailure;
  };
  auto& connection = session.connection();
  if (auto sent = connection.send(korvid::ipc::encode_request(korvid::ipc::Settle{}), deadline); !sent)
    return failed(sent.error());
  for (;;) {
    if (exists(file)) return kSuccess;
    const auto now = Clock::now();
    if (now >= deadline) {
      say(err, what);
      return kFailure;
    }
    const auto slice = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    pollfd entry{connection.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (ready <= 0) continue;
    const auto reply = connection.receive(deadline);
    if (!reply) return failed(reply.error());
    if (nlohmann::json::parse(*reply, nullptr, false).is_null()) return kSuccess;
    say(err, fmt::format("the daemon answered {}", korvid::utf8_lossy(*reply)));
    return kFailure;
  }
}

// A request answered with null, under the control command's time-out.
int control_call(Session& session, const korvid::ipc::Request& request, double timeout_seconds) {
  return session.call_expecting_null(request, Clock::now() + to_duration(timeout_seconds),
                                     gave_up(timeout_seconds, "korvid did not answer"));
}

}  // namespace

int run(const SettleCommand& command, std::ostream&, std::ostream& err) {
  if (command.exit_if_exists && exists(*command.exit_if_exists)) return kSuccess;
  auto session = Session::open(err);
  if (!session) return session.error().status;
  if (command.timeout_seconds == 0) return queue_is_empty(*session, err);
  if (!command.exit_if_exists)
    return settle(*session, Clock::now() + to_duration(command.timeout_seconds), command.timeout_seconds);
  return settle_unless_exists(*session, *command.exit_if_exists, command.timeout_seconds, err);
}

int run(const ControlCommand& command, std::ostream&, std::ostream& err) {
  if (command.exit) {
    say(err, "korvid does not stop on request over its socket; stop it through its service manager");
    return kFailure;
  }
  if (!command.reload && !command.ping && !command.log_filter) return kSuccess;  // only the queue switches
  auto session = Session::open(err);
  if (!session) return session.error().status;
  if (command.log_filter) {
    if (const int status = control_call(*session, korvid::ipc::SetLogFilter{*command.log_filter},
                                        command.timeout_seconds);
        status != kSuccess)
      return status;
  }
  if (command.reload) {
    if (const int status = control_call(*session, korvid::ipc::ReloadRules{}, command.timeout_seconds);
        status != kSuccess)
      return status;
  }
  if (command.ping) {
    // The cheapest question korvid answers: the devices that satisfy False.
    const auto deadline = Clock::now() + to_duration(command.timeout_seconds);
    const auto listed = session->call_expecting_strings(korvid::ipc::ListDevices{rule::When{rule::False{}}}, deadline,
                                                        gave_up(command.timeout_seconds, "korvid did not answer"));
    if (!listed) return listed.error().status;
  }
  return kSuccess;
}

int run_command(const Command& command, std::ostream& out, std::ostream& err) {
  return std::visit([&](const auto& alternative) { return run(alternative, out, err); }, command);
}

}  // namespace korvidctl::udevadm
