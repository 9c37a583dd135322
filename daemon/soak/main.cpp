// korvid_soak's entry: its options, the root check and the signals that stop
// a run early (after cleanup). The run itself is Soak (soak.hpp).

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "soak.hpp"

namespace {

using korvid::soak::Options;

// Set by SIGINT and SIGTERM; the run reads it through a reference.
volatile sig_atomic_t g_signal = 0;
// Only stores the number, which is all a handler may safely do with a volatile sig_atomic_t.
void on_signal(int sig) { g_signal = sig; }

int usage() {
  fmt::print(stderr,
             "usage: korvid_soak [--seconds N] [--clients N] [--loops N] [--baseline-seconds N]\n"
             "                   [--sample-seconds N] [--pause-ms N] [--seed N] [--shipped-rules DIR]\n"
             "                   [--daemon PATH] [--max-in-flight N]\n");
  // Status 2, the same as a missing root and a failed setup.
  return 2;
}

// The options, or nothing when the command line is not one.
std::optional<Options> parse(int argc, char** argv) {
  // Every option takes a value. A flag at the end without one, an unknown flag or a number
  // std::stoi rejects makes the whole command line invalid.
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    try {
      if (arg == "--seconds") options.seconds = std::stoi(value);
      else if (arg == "--clients") options.clients = std::stoi(value);
      else if (arg == "--loops") options.loops = std::stoi(value);
      else if (arg == "--baseline-seconds") options.baseline_seconds = std::stoi(value);
      else if (arg == "--sample-seconds") options.sample_seconds = std::stoi(value);
      else if (arg == "--pause-ms") options.pause_ms = std::stoi(value);
      else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value));
      else if (arg == "--shipped-rules") options.shipped_rules = value;
      else if (arg == "--daemon") options.daemon = value;
      else if (arg == "--max-in-flight") options.max_in_flight = value;
      else return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // The run needs at least 10 seconds, one client, one sample second and between 1 and 16 loop
  // devices.
  if (options.seconds < 10 || options.clients < 1 || options.loops < 1 || options.loops > 16 ||
      options.sample_seconds < 1)
    return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return usage();
  if (::geteuid() != 0) {
    fmt::print(stderr, "korvid_soak: needs root (loop devices, uevent files)\n");
    return 2;
  }
  // sa_flags stays zero, so SA_RESTART is not set and a blocking call interrupted by SIGINT or
  // SIGTERM can return EINTR.
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    korvid::soak::Soak soak(*options, g_signal);
    return soak.run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "korvid_soak: {}\n", e.what());
    return 2;
  }
}
