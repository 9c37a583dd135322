#pragma once
// The address of a local socket in the abstract namespace: a leading NUL,
// then the name, with an explicit length and no terminator. An address built
// from a C string would have length 0 and make the kernel autobind a random
// name instead.

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string_view>

namespace korvid {

struct AbstractAddress {
  sockaddr_un address{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// nullopt when the name does not fit (the caller reports ENAMETOOLONG).
std::optional<AbstractAddress> abstract_address(std::string_view name);

}  // namespace korvid
