#include "kobject_uevent/uevent_socket.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>

#include "korvid/error_text.hpp"

namespace kobject_uevent {

std::string UeventError::text() const {
  if (kind_ == Kind::PermissionDenied) return "permission denied";
  return korvid::os_error_text(errnum_);
}

void throw_exception_from_error(const UeventError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.text()), loc);
}

UeventResult<UeventSocket> UeventSocket::open(const boost::asio::any_io_executor& executor,
                                              std::uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return UeventError::os(errno);

  // Bursts (coldplug) overflow the default buffer within microseconds; a
  // larger one is best effort and adds no failure.
  const int size = kReceiveBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_pid = 0;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    ::close(fd);
    return UeventError::os(err);
  }
  boost::system::error_code ec;
  boost::asio::posix::stream_descriptor descriptor(executor);
  descriptor.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return UeventError::os(ec.value());
  }
  return UeventSocket(std::move(descriptor));
}

std::uint32_t UeventSocket::port_id() const {
  sockaddr_nl address{};
  socklen_t length = sizeof address;
  auto& descriptor = const_cast<boost::asio::posix::stream_descriptor&>(descriptor_);
  if (::getsockname(descriptor.native_handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return address.nl_pid;
}

// The datagrams of one recvmmsg, handed out in order.
struct UeventSocket::Batch {
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_nl, kBatch> senders{};
  // Left uninitialised: only what the kernel writes is ever touched.
  std::unique_ptr<char[]> storage{new char[kBatch * kMaxDatagramBytes]};
  std::size_t count = 0, next = 0;

  // Points every header at its buffer and sender again (the kernel
  // overwrites the lengths and flags).
  void prepare() {
    for (std::size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {storage.get() + i * kMaxDatagramBytes, kMaxDatagramBytes};
      senders[i] = {};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &senders[i];
      headers[i].msg_hdr.msg_namelen = sizeof senders[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

UeventSocket::UeventSocket(boost::asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}
UeventSocket::~UeventSocket() = default;
UeventSocket::UeventSocket(UeventSocket&&) noexcept = default;
UeventSocket& UeventSocket::operator=(UeventSocket&&) noexcept = default;

boost::asio::awaitable<UeventResult<KobjectUevent>> UeventSocket::recv() {
  const int fd = descriptor_.native_handle();
  // Buffers for a burst, reused for every datagram: the kernel's are a few
  // KiB at most, and a larger one (which no sender can make: datagrams from
  // other senders are refused anyway) is reported rather than parsed in part.
  if (!batch_) batch_ = std::make_unique<Batch>();
  Batch& batch = *batch_;
  for (;;) {
    if (batch.next < batch.count) {
      const mmsghdr& header = batch.headers[batch.next];
      const sockaddr_nl& sender = batch.senders[batch.next];
      const char* data = batch.storage.get() + batch.next * kMaxDatagramBytes;
      ++batch.next;
      if (sender.nl_pid != 0) co_return UeventError::permission_denied();
      if (header.msg_hdr.msg_flags & MSG_TRUNC) co_return UeventError::os(EMSGSIZE);
      co_return KobjectUevent::parse(std::string_view(data, header.msg_len));
    }
    batch.prepare();
    const int received = ::recvmmsg(fd, batch.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (received < 0) {
      batch.count = batch.next = 0;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                        boost::asio::use_awaitable);
        continue;
      }
      co_return UeventError::os(errno);
    }
    batch.count = static_cast<std::size_t>(received);
    batch.next = 0;
  }
}

}  // namespace kobject_uevent
