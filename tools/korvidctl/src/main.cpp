// korvidctl: the command-line client of the korvid device manager. Run
// under the name "udevadm", it takes the classic tool's command line
// instead (udevadm_options.hpp).

#include <iostream>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "options.hpp"
#include "udevadm_options.hpp"

namespace {

// Only the last path component counts: "/usr/bin/udevadm" matches, "udevadm-x" does not.
bool named_udevadm(const char* argv0) {
  if (argv0 == nullptr) return false;
  std::string_view name = argv0;
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return name == "udevadm";
}

template <typename Parsed, typename Run>
int finish(const Parsed& parsed, Run run) {
  if (const auto* help = std::get_if<korvidctl::HelpRequest>(&parsed)) {
    std::cout << help->text << std::flush;
    return korvidctl::kSuccess;
  }
  if (const auto* usage = std::get_if<korvidctl::UsageError>(&parsed)) {
    std::cerr << usage->text << std::flush;
    return korvidctl::kUsage;
  }
  return run();
}

}  // namespace

int main(int argc, char** argv) {
  // With argc of 0 the range is empty, and argv[0] is not read.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (argc > 0 && named_udevadm(argv[0])) {
    const auto parsed = korvidctl::udevadm::parse_arguments(arguments);
    return finish(parsed, [&] {
      // Reached only after finish has ruled out help and usage errors, so `parsed` holds the
      // command.
      return korvidctl::udevadm::run_command(std::get<korvidctl::udevadm::Command>(parsed), std::cout, std::cerr);
    });
  }
  const auto parsed = korvidctl::parse_arguments(arguments);
  return finish(parsed,
                [&] { return korvidctl::run_command(std::get<korvidctl::Command>(parsed), std::cout, std::cerr); });
}
