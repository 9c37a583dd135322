/*
 * Sends the state text as one datagram to the Unix socket that NOTIFY_SOCKET names, never
 * blocking, and logs only the first failed send of the process.
 */
#include "notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "korvid/abstract_socket.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/unique_fd.hpp"

namespace korvid::notify {

void notify_service_manager(std::string_view state) {
  const auto name = env_text("NOTIFY_SOCKET");
  if (!name || name->empty()) return;
  std::optional<AbstractAddress> address;
  if (name->front() == '@') {
    // The name without its leading "@" is handed to abstract_address.
    address = abstract_address(std::string_view(*name).substr(1));
  } else if (name->front() == '/' && name->size() < sizeof(sockaddr_un::sun_path)) {
    AbstractAddress path;
    path.address.sun_family = AF_UNIX;
    std::memcpy(path.address.sun_path, name->data(), name->size());
    // The length covers the family, the path and one byte past it; the size check above keeps that
    // byte inside sun_path.
    path.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name->size() + 1);
    address = path;
  }
  // A relative or overlong path gets no datagram.
  if (!address) return;
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  // Never waits: a full or squatted socket must not hold up start or stop.
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, address->get(),
               address->length) >= 0)
    return;
  // Saved at once, before other calls can change errno.
  const int error = errno;
  static std::atomic<bool> warned{false};
  // exchange lets only one caller, across threads, see false and warn.
  if (!warned.exchange(true))
    log::get(log::Target::korvid).warn("Failed to notify the service manager at \"{}\": {}", *name, os_error_text(error));
}

}  // namespace korvid::notify
