#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "korvid/abstract_socket.hpp"
#include "korvid/env.hpp"
#include "korvid/unique_fd.hpp"

namespace korvid::notify {

void notify_service_manager(std::string_view state) {
  const auto name = env_text("NOTIFY_SOCKET");
  if (!name || name->empty()) return;
  std::optional<AbstractAddress> address;
  if (name->front() == '@') {
    address = abstract_address(std::string_view(*name).substr(1));
  } else if (name->front() == '/' && name->size() < sizeof(sockaddr_un::sun_path)) {
    AbstractAddress path;
    path.address.sun_family = AF_UNIX;
    std::memcpy(path.address.sun_path, name->data(), name->size());
    path.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + 1);
    address = path;
  }
  if (!address) return;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  (void)::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, address->get(), address->length);
}

}  // namespace korvid::notify
