// libFuzzer target: a log filter text (KORVID_LOG, or a client's
// SetLogFilter request) through the parser, the level choice for every
// target and a replacement of the installed filter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "korvid/log.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr korvid::log::Target kTargets[] = {
    korvid::log::Target::korvid,  korvid::log::Target::uevent, korvid::log::Target::device,
    korvid::log::Target::util,    korvid::log::Target::trigger, korvid::log::Target::ipc,
    korvid::log::Target::rule_engine,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    korvid::log::install_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(), "info");
    return true;
  }();
  (void)installed;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const korvid::log::ParsedFilter filter = korvid::log::parse_filter(text);
  require(!filter.directives.empty());
  for (const auto target : kTargets) {
    const auto level = korvid::log::level_for(filter.directives, korvid::log::target_name(target));
    bool given = level == spdlog::level::off;
    for (const auto& d : filter.directives) given = given || d.level == level;
    require(given);
  }

  // The installed filter changes only when the whole text is good; either
  // way every target still logs without failing.
  const auto complaints = korvid::log::set_filter(text);
  require(complaints == filter.complaints);
  for (const auto target : kTargets) {
    auto& logger = korvid::log::get(target);
    logger.debug("fuzz {}", text.size());
    logger.warn("fuzz");
  }
  return 0;
}
