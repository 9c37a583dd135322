/*
 * Builds an abstract Unix socket address. Value-initialisation leaves sun_path's first byte as the
 * leading NUL, the name is copied after it, and the length counts the family, that NUL and the
 * name.
 */
#include "korvid/abstract_socket.hpp"

#include <cstddef>
#include <cstring>

namespace korvid {

std::optional<AbstractAddress> abstract_address(std::string_view name) {
  AbstractAddress result;
  result.address.sun_family = AF_UNIX;
  if (name.size() + 1 > sizeof result.address.sun_path) return std::nullopt;
  std::memcpy(result.address.sun_path + 1, name.data(), name.size());
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return result;
}

}  // namespace korvid
