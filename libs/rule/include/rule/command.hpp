#pragma once
// Running a rule's command text as a child process: the program and first
// arguments come from EngineSettings::shell, the command text is the last
// argument. The child inherits korvid's environment, working directory and
// standard streams (for output, standard output is a pipe instead), and no
// other descriptor.
//
// Both operations are coroutines for any multi-threaded Asio executor; they
// suspend while the child runs and never block a thread. The child leads a
// process group of its own, which holds everything it starts (unless that
// leaves the group). The time limit covers output collection and the
// child's exit; when it is reached, the group gets SIGTERM and, after the
// settings' grace, SIGKILL, and the child is reaped in the background, so
// no zombie is left behind. Processes a command leaves behind after it has
// ended normally are left alone, unless they hold a provider's output open
// (see run_command_for_output). The settings and the command text are copied
// when the operation is created.
//
// Every failure is RuleError::command_failed(command, message) with one of
// the messages: the OS error text of a start failure, "process exited with
// code {}" (-2147483648 when a signal ended the child), "Timed out",
// "wait() failure".

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rule/error.hpp"
#include "rule/settings.hpp"

namespace rule {

// Runs the command for its effect and waits for it.
boost::asio::awaitable<Result<void>> run_command(const EngineSettings& settings, std::string command);

// Runs the command and returns its standard output trimmed of leading and
// trailing Unicode white space. The output is complete when it has ended
// and the child has exited, or when the child has exited and the grace has
// passed with the output still open: a background child holding it must
// not hold up the caller. Then what was read is the output, and the group
// gets SIGKILL. Output that is not UTF-8 is "wait() failure"; so is output
// beyond 1 MiB, and then the group is killed (SIGKILL) and the child reaped
// in the background.
boost::asio::awaitable<Result<std::string>> run_command_for_output(const EngineSettings& settings,
                                                                   std::string command);

}  // namespace rule
