#include "commands.hpp"
#include "session.hpp"

namespace korvidctl {

int run(const TriggerCommand& command, std::ostream&, std::ostream& err) {
  const auto deadline = Clock::now() + to_duration(command.timeout_seconds);
  // At boot `trigger --settle` runs right after the daemon was started and
  // may come before it has bound its socket.
  auto session = Session::open(err, command.settle ? Deadline(deadline) : std::nullopt);
  if (!session) return session.error().status;
  korvid::ipc::Trigger request{command.scope, command.action, std::nullopt};
  if (!command.subsystems.empty()) request.subsystems = command.subsystems;
  const int triggered =
      session->call_expecting_null(request, deadline,
                                   gave_up(command.timeout_seconds, "korvid has not finished the trigger walk"));
  if (triggered != kSuccess || !command.settle) return triggered;
  // The walk has ended, so the kernel has sent every event it caused.
  return settle(*session, deadline, command.timeout_seconds);
}

}  // namespace korvidctl
