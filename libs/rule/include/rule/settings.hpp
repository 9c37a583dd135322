#pragma once
// How the engine runs commands: the shell that receives a command text, the
// time limit and what happens to a child that outlives it. Plain values,
// shared read-only between environments.

#include <chrono>
#include <string>
#include <vector>

namespace rule {

enum class TimeoutKill { Leave, Terminate, Kill };

struct EngineSettings {
  std::vector<std::string> shell{"/bin/sh", "-c"};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  TimeoutKill timeout_kill = TimeoutKill::Leave;
};

}  // namespace rule
