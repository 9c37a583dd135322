/*
 * Renames a network interface over rtnetlink, using a fresh route socket for each call. rename()
 * first checks the wanted name, then sends RTM_GETLINK to read the interface's present name and
 * flags. It refuses when that name differs from the caller's or the interface is up; otherwise it
 * sends RTM_NEWLINK with an IFLA_IFNAME attribute and NLM_F_ACK and reads the acknowledgement.
 * link_request() and append_name() build requests in zeroed byte vectors. RouteSocket::ask()
 * stamps each request with the next sequence number and returns the first answer carrying it.
 * Every failure comes back as a short text for the log, with well-known errno values given plain
 * wording.
 */
#include "interface_rename.hpp"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/unique_fd.hpp"

namespace korvid::interface_rename {
namespace {

// IFNAMSIZ counts the terminating NUL, so a name may have at most IFNAMSIZ - 1 bytes (15 on
// Linux).
constexpr std::size_t kMaxNameBytes = IFNAMSIZ - 1;

class RouteSocket {
 public:
  RouteSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    if (!fd_) return;
    // The one-second receive timeout makes recv in ask() fail instead of blocking forever when no
    // answer comes. A failed setsockopt is ignored.
    const timeval timeout{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  bool opened() const { return static_cast<bool>(fd_); }

  // Sends `request` (its header's length set) and returns the kernel's
  // answer to it: the first message carrying its sequence number. Empty
  // with errno set when none came.
  std::vector<char> ask(std::vector<char> request) {
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    // Pre-increment makes the first request 1 and the second 2, so an answer to an earlier request
    // never matches.
    header->nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return {};
    std::vector<char> answer(32 * 1024);
    // The loop ends only on a matching message or a recv error, including the timeout. A datagram
    // holding no matching message is skipped, and another is read.
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), answer.data(), answer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      std::size_t left = static_cast<std::size_t>(got);
      // NLMSG_OK and NLMSG_NEXT walk the messages in one datagram, shrinking `left`, so a
      // truncated tail is never read.
      for (auto* message = reinterpret_cast<nlmsghdr*>(answer.data()); NLMSG_OK(message, left);
           message = NLMSG_NEXT(message, left)) {
        if (message->nlmsg_seq != sequence_) continue;
        const char* begin = reinterpret_cast<const char*>(message);
        // Exactly the matched message is copied, by its own nlmsg_len, so the parsers below see
        // one message.
        return std::vector<char>(begin, begin + message->nlmsg_len);
      }
    }
  }

 private:
  UniqueFd fd_;
  std::uint32_t sequence_ = 0;
};

std::vector<char> link_request(std::uint16_t type, std::uint16_t flags, int index) {
  // NLMSG_SPACE gives the aligned header plus ifinfomsg, zero-filled, so the port id, change mask
  // and ifi_flags are all 0.
  std::vector<char> request(NLMSG_SPACE(sizeof(ifinfomsg)), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(request.data());
  header->nlmsg_len = static_cast<std::uint32_t>(request.size());
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = index;
  return request;
}

void append_name(std::vector<char>& request, std::string_view name) {
  // The payload counts a terminating NUL. resize zero-fills, so that NUL and the alignment padding
  // are zeros, and memcpy writes only the name. For "eth0": payload 5, rta_len 9, 12 bytes
  // appended.
  const std::size_t payload = name.size() + 1;
  const std::size_t offset = request.size();
  request.resize(offset + RTA_SPACE(payload), 0);
  // The pointer is taken after resize, because resize may move the buffer.
  auto* attribute = reinterpret_cast<rtattr*>(request.data() + offset);
  attribute->rta_type = IFLA_IFNAME;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(payload));
  std::memcpy(RTA_DATA(attribute), name.data(), name.size());
  // The header length is raised last so it covers the new attribute.
  reinterpret_cast<nlmsghdr*>(request.data())->nlmsg_len = static_cast<std::uint32_t>(request.size());
}

// The error number of an NLMSG_ERROR answer (0: acknowledged); nullopt for
// any other answer.
std::optional<int> error_of(const std::vector<char>& answer) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  // The size check comes before nlmsgerr is read. The kernel reports a negative errno, so -EEXIST
  // becomes EEXIST, and 0 stays 0 for an acknowledgement.
  if (answer.size() < NLMSG_LENGTH(sizeof(nlmsgerr)) || header->nlmsg_type != NLMSG_ERROR) return std::nullopt;
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
}

struct LinkState {
  std::string name;
  unsigned flags = 0;
};

// The interface's name and flags from an RTM_NEWLINK answer.
std::optional<LinkState> link_state(const std::vector<char>& answer) {
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (answer.size() < NLMSG_LENGTH(sizeof(ifinfomsg)) || header->nlmsg_type != RTM_NEWLINK) return std::nullopt;
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  LinkState state{{}, info->ifi_flags};
  // The attributes fill what follows ifinfomsg. ask() returned exactly nlmsg_len bytes, so this
  // bound matches the buffer. strnlen keeps a name without a NUL within its payload, and with no
  // IFLA_IFNAME the name stays empty.
  int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const auto* attribute = IFLA_RTA(info); RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type != IFLA_IFNAME) continue;
    const char* text = static_cast<const char*>(RTA_DATA(attribute));
    state.name.assign(text, ::strnlen(text, RTA_PAYLOAD(attribute)));
  }
  return state;
}

std::string os_error(int error) { return os_error_text(error); }

// EBUSY can still arrive when the interface comes up between the state check and the rename.
std::string refusal_of(int error) {
  switch (error) {
    case EEXIST:
      return "the name is taken";
    case EBUSY:
      return "the interface is up";
    case EINVAL:
      return "the kernel refuses the name";
    default:
      return os_error(error);
  }
}

}  // namespace

std::optional<std::string> name_problem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameBytes) return fmt::format("the name is longer than {} bytes", kMaxNameBytes);
  if (name == "." || name == "..") return "the name is invalid";
  for (const char c : name) {
    // Bytes of 0x80 and above fail one test or the other, whichever signedness char has. Space and
    // control bytes fail c <= ' '. So "eth0" passes while "wl%d", "eth 0" and "a/b" fail.
    if (c <= ' ' || c >= 0x7f || c == '/' || c == ':' || c == '%') return "the name is invalid";
  }
  return std::nullopt;
}

std::optional<std::string> rename(int index, std::string_view current, std::string_view wanted) {
  if (auto problem = name_problem(wanted)) return problem;
  if (index <= 0) return "the interface has no index";
  RouteSocket socket;
  // The constructor calls nothing after a failed socket(), so errno still holds socket's error.
  if (!socket.opened()) return os_error(errno);

  const std::vector<char> state_answer = socket.ask(link_request(RTM_GETLINK, 0, index));
  if (state_answer.empty()) return os_error(errno);
  if (const auto error = error_of(state_answer)) return *error == ENODEV ? "the interface is gone" : os_error(*error);
  const auto state = link_state(state_answer);
  if (!state) return "the kernel's answer about the interface is unreadable";
  // This catches an interface renamed since the event was made: its index now names something
  // else.
  if (state->name != current) return fmt::format("the interface is called \"{}\" now", state->name);
  if (state->flags & IFF_UP) return "the interface is up";

  std::vector<char> request = link_request(RTM_NEWLINK, NLM_F_ACK, index);
  append_name(request, wanted);
  // This is the second request on the socket, sequence 2, so a late reply to the RTM_GETLINK
  // cannot be taken for the acknowledgement.
  const std::vector<char> answer = socket.ask(std::move(request));
  if (answer.empty()) return os_error(errno);
  const auto error = error_of(answer);
  // Only an NLMSG_ERROR answers a request sent with NLM_F_ACK; any other type is reported as
  // unreadable.
  if (!error) return "the kernel's answer to the rename is unreadable";
  if (*error != 0) return refusal_of(*error);
  return std::nullopt;
}

}  // namespace korvid::interface_rename
