/*
 * Resolves a user or group name to its id, with getpwnam_r and getgrnam_r sharing one retry loop.
 * The buffer starts at 1024 bytes and doubles on each ERANGE while it is smaller than 16 MiB.
 * After that, ERANGE, any other error or a missing entry gives nullopt.
 */
#include "korvid/account.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace korvid {
namespace {

template <typename Entry, typename Id, typename Lookup, typename IdOf>
std::optional<Id> find(const std::string& name, Lookup lookup, IdOf id_of) {
  if (name.find('\0') != std::string::npos) return std::nullopt;
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return id_of(entry);
    return std::nullopt;
  }
}

}  // namespace

std::optional<uid_t> find_user(const std::string& name) {
  return find<passwd, uid_t>(name, ::getpwnam_r, [](const passwd& pw) { return pw.pw_uid; });
}

std::optional<gid_t> find_group(const std::string& name) {
  return find<group, gid_t>(name, ::getgrnam_r, [](const group& gr) { return gr.gr_gid; });
}

}  // namespace korvid
