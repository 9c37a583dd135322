// libFuzzer target: the bytes a local client writes on its connection,
// through the frame reader, the request decoder and the reply encoder.
// Every decoded request must survive the client's encoding unchanged.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ipc/frame.hpp"
#include "ipc/protocol.hpp"
#include "ipc/request.hpp"
#include "korvid/utf8.hpp"

namespace {

namespace ipc = korvid::ipc;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_reply(const ipc::MethodResult& result) {
  const std::string reply = ipc::encode_result(result);
  require(ipc::frame_header(reply.size()).has_value() == (reply.size() <= ipc::kMaxFrameBody));
  if (reply == ipc::kBadReplyFallback) return;
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  require(!parsed.is_discarded());
  if (!result.has_error()) require(parsed == result.value());
}

void handle_body(const std::vector<std::uint8_t>& body) {
  const auto request = ipc::decode_request(body);
  if (!request) {
    check_reply(ipc::RpcError::BadRequest);
    return;
  }
  const std::string encoded = ipc::encode_request(*request);
  const auto again = ipc::decode_request(encoded);
  require(again && *again == *request);
  require(ipc::method_name(*again) == ipc::method_name(*request));

  // A reply that echoes the request, and one built from the raw body, which
  // need not be UTF-8 and must then fall back to BadReply.
  check_reply(nlohmann::json::parse(encoded));
  const std::string raw(body.begin(), body.end());
  const std::string reply = ipc::encode_result(nlohmann::json(raw));
  require((reply == ipc::kBadReplyFallback) == !korvid::is_valid_utf8(raw));
}

boost::asio::awaitable<void> serve(ipc::Stream& stream) {
  std::vector<std::uint8_t> buffer;
  while (true) {
    const ipc::FrameRead read = co_await ipc::read_frame(stream, buffer);
    if (read != ipc::FrameRead::Body) break;
    handle_body(buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  // More than one largest frame plus its header fits, and still no more than
  // a socket buffer takes without a reader.
  if (size > 128 * 1024) return 0;
  int fds[2];
  require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fds[1], data + done, size - done);
    require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);

  ipc::Stream stream(io);
  stream.assign(boost::asio::local::stream_protocol(), fds[0]);
  bool finished = false;
  boost::asio::co_spawn(io, serve(stream), [&](std::exception_ptr failure) {
    require(!failure);
    finished = true;
  });
  io.restart();
  io.run();
  require(finished);
  close(fds[1]);
  return 0;
}
