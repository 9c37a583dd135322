#pragma once
// How the engine runs commands: the shell that receives a command text, the
// time limit and the grace periods around a command's end (rule/command.hpp).
// Plain values, shared read-only between environments.

#include <chrono>
#include <string>
#include <vector>

namespace rule {

struct EngineSettings {
  std::vector<std::string> shell{"/bin/sh", "-c"};
  // For the whole command: its end and, for UseProvider, its output.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // How long a command's process group has after SIGTERM before SIGKILL,
  // and how long a provider's output is still read once its shell has ended.
  std::chrono::milliseconds grace{std::chrono::seconds(1)};
};

}  // namespace rule
