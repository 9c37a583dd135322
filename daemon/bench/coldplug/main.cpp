// Coldplug benchmark: how fast korvid registers N block devices, compared
// with the kernel's own event delivery to a trivial listener.
//
// Needs root. It creates loop devices with high numbers through
// /dev/loop-control, runs the daemon in a private tmpfs device root and
// removes everything again. Plain POSIX/Linux on purpose: it drives the
// built korvid and korvidctl as programs, and the figures must not depend on
// korvid's own libraries; of tests/support it uses only the header-only
// loop-device helpers.
//
// The parts: system (signals, errors, children, /proc), loops (the loop
// devices and the kernel's events of them), daemon (korvid and korvidctl),
// phases (the measurements), report (the table), bench (one whole run).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench.hpp"
#include "system.hpp"

namespace {

using namespace korvid::coldplug;

void usage(const char* argv0) {
  fmt::print(stderr,
             "usage: {} --korvid PATH --korvidctl PATH [--sizes N,N,...] [--rounds R]\n"
             "          [--timeout SECONDS] [--stall SECONDS] [--loop-threads T] [--remove-leftovers]\n"
             "          [--storage-rules PATH] [--watch] [--no-instructions] [--instruction-events K]\n"
             "Needs root. Creates loop devices loop{}.. (refusing numbers that exist), runs korvid\n"
             "in a private tmpfs device root and compares its coldplug with the kernel's event rate.\n"
             "--instructions (the default) also counts korvid's instructions per event under\n"
             "valgrind --tool=callgrind, with min(N, K) events (K = 1000 unless given).\n"
             "--watch adds UseBuiltin(\"watch\") to the benchmark's rule: every node is watched for writes.\n",
             argv0, kFirstLoop);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(argv[0]);
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--korvid") o.korvid = value();
      else if (arg == "--korvidctl") o.korvidctl = value();
      else if (arg == "--rounds") o.rounds = std::stoi(value());
      else if (arg == "--timeout") o.timeout = std::stod(value());
      else if (arg == "--stall") o.stall = std::stod(value());
      else if (arg == "--loop-threads") o.loop_threads = std::stoi(value());
      else if (arg == "--remove-leftovers") o.remove_leftovers = true;
      else if (arg == "--storage-rules") o.storage_rules = value();
      else if (arg == "--watch") o.watch = true;
      else if (arg == "--instructions") o.instructions = true;
      else if (arg == "--no-instructions") o.instructions = false;
      else if (arg == "--instruction-events") o.instruction_events = std::stoi(value());
      else if (arg == "--sizes") {
        o.sizes.clear();
        std::stringstream list(value());
        for (std::string item; std::getline(list, item, ',');) o.sizes.push_back(std::stoi(item));
      } else if (arg == "--help" || arg == "-h") {
        usage(argv[0]);
        std::exit(0);
      } else {
        usage(argv[0]);
        std::exit(2);
      }
    } catch (const std::logic_error&) {
      fmt::print(stderr, "bad value for {}\n", argv[i - 1]);
      std::exit(2);
    }
  }
  const bool sizes_ok = !o.sizes.empty() && std::all_of(o.sizes.begin(), o.sizes.end(), [](int n) {
    return n > 0 && n <= kMaxDevices;
  });
  if (o.korvid.empty() || o.korvidctl.empty() || !sizes_ok || o.rounds < 1 || o.timeout <= 0 ||
      o.loop_threads < 1 || o.instruction_events < 1) {
    if (!sizes_ok) fmt::print(stderr, "sizes must be between 1 and {}\n", kMaxDevices);
    usage(argv[0]);
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench(parse(argc, argv));
  catch_signals();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  int status = 0;
  try {
    bench.run();
  } catch (const Interrupted&) {
    fmt::print(stderr, "\ninterrupted; cleaning up\n");
    status = 130;
  } catch (const std::exception& e) {
    fmt::print(stderr, "\ncoldplug_bench: {}\n", e.what());
    status = 1;
  }
  bench.cleanup();
  return status;
}
