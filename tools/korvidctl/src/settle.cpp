/*
 * Runs the settle command; the deadline is fixed before connecting, so the time spent connecting
 * counts against the timeout.
 */
#include "commands.hpp"
#include "session.hpp"

namespace korvidctl {

int run(const SettleCommand& command, std::ostream&, std::ostream& err) {
  const auto deadline = Clock::now() + to_duration(command.timeout_seconds);
  auto session = Session::open(err);
  if (!session) return session.error().status;
  return settle(*session, deadline, command.timeout_seconds);
}

}  // namespace korvidctl
