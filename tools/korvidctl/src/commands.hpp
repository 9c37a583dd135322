#pragma once
// Running korvidctl's commands: each talks to the daemon over one connection
// (verify and test need none) and returns the process's exit status; results go to
// `out`, diagnostics to `err`. One thread.

#include <ostream>

#include "options.hpp"

namespace korvidctl {

int run_command(const Command& command, std::ostream& out, std::ostream& err);

// One per command, each in a file of its own (trigger.cpp, ...); run_command
// picks the one for the command's type.
int run(const TriggerCommand& command, std::ostream& out, std::ostream& err);
int run(const SettleCommand& command, std::ostream& out, std::ostream& err);
int run(const ListCommand& command, std::ostream& out, std::ostream& err);
int run(const ReloadCommand& command, std::ostream& out, std::ostream& err);
int run(const InfoCommand& command, std::ostream& out, std::ostream& err);
int run(const LogLevelCommand& command, std::ostream& out, std::ostream& err);
int run(const MonitorCommand& command, std::ostream& out, std::ostream& err);
// The offline check of rule files.
int run(const VerifyCommand& command, std::ostream& out, std::ostream& err);
// The dry run of the rules over one device; needs no daemon either.
int run(const TestCommand& command, std::ostream& out, std::ostream& err);

}  // namespace korvidctl
