#pragma once
// Looking up users and groups by name in this machine's databases, the way
// korvid does everywhere: reentrant calls whose buffer grows while they say
// ERANGE (never a fallback for that reason). Any thread.

#include <sys/types.h>

#include <optional>
#include <string>

namespace korvid {

// nullopt when there is no such entry (or the name holds a NUL, which the C
// lookup would cut short).
std::optional<uid_t> find_user(const std::string& name);
std::optional<gid_t> find_group(const std::string& name);

}  // namespace korvid
