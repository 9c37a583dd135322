/*
 * Sends each parsed command to the run overload for its alternative type.
 */
#include "commands.hpp"

#include <variant>

namespace korvidctl {

int run_command(const Command& command, std::ostream& out, std::ostream& err) {
  return std::visit([&](const auto& alternative) { return run(alternative, out, err); }, command);
}

}  // namespace korvidctl
