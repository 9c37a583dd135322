#include <fmt/format.h>

#include "commands.hpp"
#include "korvid/log.hpp"
#include "session.hpp"

namespace korvidctl {

int run(const LogLevelCommand& command, std::ostream&, std::ostream& err) {
  // Checked here first, so the message names what is wrong; the daemon
  // refuses a bad filter too.
  const auto parsed = korvid::log::parse_filter(*command.filter);
  if (!parsed.complaints.empty()) {
    for (const auto& complaint : parsed.complaints) say(err, fmt::format("invalid filter: {}", complaint));
    return kUsage;
  }
  auto session = Session::open(err);
  if (!session) return session.error().status;
  return session->call_expecting_null(korvid::ipc::SetLogFilter{*command.filter});
}

}  // namespace korvidctl
