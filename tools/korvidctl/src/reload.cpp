/*
 * Runs reload: opens a session and sends ReloadRules, expecting a null reply.
 */
#include "commands.hpp"
#include "session.hpp"

namespace korvidctl {

int run(const ReloadCommand&, std::ostream&, std::ostream& err) {
  auto session = Session::open(err);
  if (!session) return session.error().status;
  return session->call_expecting_null(korvid::ipc::ReloadRules{});
}

}  // namespace korvidctl
