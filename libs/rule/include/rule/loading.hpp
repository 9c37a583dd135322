#pragma once
// Finding and reading rule files. Every function here blocks on the file
// system and holds no lock; they may run on any thread, also concurrently.
//
// load_rule_set skips what cannot be read: each missing or unreadable
// directory, entry or file is logged on target rule::engine and skipped, and
// what could be read is returned in directory order, then in byte order of
// the file names within a directory. Only a shortage of resources (EMFILE,
// ENFILE, ENOMEM) fails the load as a whole, since the set would then lack
// files by accident.
//
// A rule file is a regular file (symbolic links followed) of at most 16 MiB.
// Devices, FIFOs and sockets are never opened, and what is read is bounded by
// the limit even when a file grows or is swapped after its type was checked.

#include <filesystem>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "rule/error.hpp"
#include "rule/model.hpp"
#include "rule/notation.hpp"

namespace rule {

// Reads one file as UTF-8 and parses it. Io errors carry the OS text
// ("Is a directory (os error 21)"), "invalid data" for text that is not
// UTF-8, "not a regular file" for a device, FIFO or socket, or "larger than
// 16 MiB"; Parse errors carry the reader's position and description.
Result<RuleFile> read_rule_file(const std::filesystem::path& path);
// The same with the reader's extra checks (see rule/notation.hpp).
Result<RuleFile> read_rule_file(const std::filesystem::path& path, const ReadOptions& options);

// Why a load was abandoned: `path` could not be opened or read for lack of
// resources; `error` is Io with the OS text.
struct LoadFailure {
  std::filesystem::path path;
  RuleError error;
};
using LoadResult = boost::system::result<RuleSet, LoadFailure>;

// Lets LoadResult::value() throw; korvid code checks results instead.
[[noreturn]] void throw_exception_from_error(const LoadFailure& e, const boost::source_location& loc);

// The rule directories in load order: the installation prefix's
// share/device/rules (when the executable's prefix can be found), each piece
// of KORVID_EXTRA_RULE_DIRS split at every ":", then the four fixed system
// directories. Duplicates are kept.
std::vector<std::filesystem::path> rule_directories();

// Reads every non-hidden entry of each directory as a rule file. Devices,
// FIFOs, sockets and files over 16 MiB are skipped with a WARN line
// `Skipping "{path}": {reason}`; other failures are WARN lines `Failed to
// parse rule file "{path}": {error}`.
LoadResult load_rule_set(const std::vector<std::filesystem::path>& directories);

// load_rule_set, then precompile (rule/engine.hpp) over the whole set: the
// set as the daemon runs it.
LoadResult load_precompiled_rule_set(const std::vector<std::filesystem::path>& directories);

}  // namespace rule
