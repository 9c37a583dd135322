#pragma once
// Renaming a network interface over rtnetlink, for a rule that set NAME on
// the interface's "add".
//
// The rename is refused before the kernel is asked when the name could not
// be an interface's (empty, "." or "..", longer than 15 bytes, or holding a
// byte other than a printable ASCII letter, digit or sign other than "/",
// ":" and "%": the kernel would take "%" as a pattern to fill in), and when
// the interface is up or is no longer called what the event said. The
// kernel refuses a name that is taken. Each call opens a socket of its own
// and waits at most a second for each answer; it may block on the kernel's
// network configuration lock, so it runs on a blocking pool.

#include <optional>
#include <string>
#include <string_view>

namespace korvid::interface_rename {

// Why `name` cannot be an interface's name; nullopt when it can.
std::optional<std::string> name_problem(std::string_view name);

// Renames interface `index`, now called `current`, to `wanted`. Nullopt
// once it is renamed; otherwise why it keeps its name, for the log.
std::optional<std::string> rename(int index, std::string_view current, std::string_view wanted);

}  // namespace korvid::interface_rename
