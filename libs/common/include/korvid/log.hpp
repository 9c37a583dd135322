#pragma once
// korvid's log: one line per event on standard output, from any thread.
// Whatever sink is installed, a message reaches it with its control
// characters escaped ("\n" as `\n`, other C0 bytes and DEL as `\xNN`), so a
// value a message quotes can never make a line of its own.
//
// Every module logs through the logger of its target (`korvid::uevent`,
// `rule::engine`, ...). Until logging is installed every target is silent.
// Each target gets the level of the directive with the longest matching
// prefix, or `off` when none matches, so a disabled line costs one comparison
// and its arguments are never formatted. The filter is set at installation
// and may be replaced later (set_filter).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>
#include <spdlog/logger.h>

namespace korvid::log {

enum class Target { korvid, uevent, device, util, trigger, ipc, rule_engine, builtin };

std::string_view target_name(Target target);

// The logger of a target; valid for the life of the process.
spdlog::logger& get(Target target);

// One filter directive: a level alone (no target) or "target=level".
struct Directive {
  std::optional<std::string> target;
  spdlog::level::level_enum level;
  bool operator==(const Directive&) const = default;
};

struct ParsedFilter {
  std::vector<Directive> directives;    // never empty: falls back to `error`
  std::vector<std::string> complaints;  // "ignoring `{}`: {}" lines, no line end
};

ParsedFilter parse_filter(std::string_view text);

// The level the directives give a target: the longest matching prefix wins,
// a level alone matches everything; `off` when nothing matches.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target);

enum class InstallError { already_installed };

// Reads KORVID_LOG and NO_COLOR, prints filter complaints on stderr and
// installs the stdout sink. When JOURNAL_STREAM names standard output (the
// journal's "device:inode"), each line starts with its syslog priority ("<3>"
// error, "<4>" warning, "<6>" info, "<7>" debug and trace) and colours are
// off. Fails only when logging is already installed, and then changes
// nothing.
boost::system::result<void, InstallError> install();

// Replaces the filter of the installed log at run time, from any thread.
// A text with a bad directive changes nothing: its complaints come back.
std::vector<std::string> set_filter(std::string_view text);

// Installs `sink` instead of stdout with the given filter text, for tools
// that show the libraries' lines in a place and form of their own (korvidctl
// test shows the rule loader's warnings on stderr). The sink's formatter is
// left as it is.
void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter);

// Installs `sink` instead of stdout, with the given filter text and korvid's
// line format; for tests that read log lines. Replaces any earlier test sink.
// Whether a line is coloured is the sink's business, as for stdout.
void install_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter);

// Formats lines as korvid does: UTC time, level field, "target:" message.
std::unique_ptr<spdlog::formatter> make_formatter();

void flush();

}  // namespace korvid::log
