/*
 * Answers IPC requests. start_ipc_server() binds the listener and spawns an accept loop that
 * passes each message body to handle_body(). handle_body() decodes it into a Request variant, and
 * handle_request() sends each alternative to its own coroutine, whose MethodResult is the reply.
 * Bodies that do not decode, and trigger actions outside VALID_ACTIONS, get BadRequest.
 */
#include "ipc.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "device_registry.hpp"
#include "ipc/server.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "rule/engine.hpp"
#include "rules.hpp"
#include "runtime.hpp"
#include "trigger.hpp"

namespace korvid::ipc {
namespace {

using device::DeviceRegistry;

boost::asio::awaitable<MethodResult> trigger(Trigger request) {
  if (std::find(std::begin(VALID_ACTIONS), std::end(VALID_ACTIONS), request.action) == std::end(VALID_ACTIONS))
    co_return RpcError::BadRequest;
  std::vector<std::string> start_dirs;
  // "devices" walks sysfs_root()/devices and "all" the whole root, one after the other. Any other
  // scope walks nothing and still answers null.
  if (request.scope == "devices") {
    start_dirs.push_back((std::filesystem::path(sysfs_root()) / "devices").string());
  } else if (request.scope == "all") {
    start_dirs.push_back(sysfs_root());
  }
  for (auto& dir : start_dirs) co_await trigger::trigger_walk(std::move(dir), request.action);
  co_return nullptr;
}

boost::asio::awaitable<MethodResult> reload_rules() {
  // Reading rule files blocks; the pool keeps the worker free, and the reply
  // still waits until the new set is installed.
  co_await run_blocking(&rules::load_rules);
  co_return nullptr;
}

boost::asio::awaitable<MethodResult> list_devices(ListDevices request) {
  // Literal patterns compile once per request rather than once per device.
  rule::precompile(request.condition);
  nlohmann::json paths = nlohmann::json::array();
  auto& registry = DeviceRegistry::instance();
  for (auto& key : registry.keys()) {
    const auto device = registry.lookup(key);
    // A key whose lookup yields nothing is skipped.
    if (!device) continue;
    const auto matched = rule::evaluate(request.condition, device->environment);
    // A path is listed only when evaluation produced a value and that value is true; an evaluation
    // without a result counts as no match.
    if (matched && *matched) paths.push_back(std::move(key));
  }
  co_return paths;
}

boost::asio::awaitable<MethodResult> wait_for_idle() {
  auto& registry = DeviceRegistry::instance();
  // One pass takes and releases each registered device's lock in turn. If any lock had to be
  // awaited, the whole pass repeats, since devices already passed may have started new work
  // meanwhile. The loop ends on a pass that found every lock free at once.
  for (bool waited = true; waited;) {
    waited = false;
    for (const auto& key : registry.keys()) {
      const auto device = registry.lookup(key);
      if (!device) continue;
      if (!device->lock.try_lock()) {
        waited = true;
        co_await device->lock.lock();
      }
      device->lock.unlock();
    }
  }
  co_return nullptr;
}

void log_connection(const PeerCredentials& peer) {
  log::get(log::Target::ipc).debug("Established connection with {{ uid={}, gid={}, pid={} }}", peer.uid, peer.gid,
                                   peer.pid);
}

template <class... Methods>
struct Overloaded : Methods... {
  using Methods::operator()...;
};

}  // namespace

boost::asio::awaitable<MethodResult> handle_request(Request request) {
  // Exhaustive: a request type without a method here does not compile.
  const Overloaded dispatch{
      [](Trigger& r) { return trigger(std::move(r)); },
      [](ReloadRules&) { return reload_rules(); },
      [](ListDevices& r) { return list_devices(std::move(r)); },
      [](WaitForIdle&) { return wait_for_idle(); },
  };
  // std::visit only creates the method's awaitable; nothing runs until the co_await below.
  auto method = std::visit(dispatch, request);
  co_return co_await std::move(method);
}

// The peer's credentials are not used in deciding a request.
boost::asio::awaitable<MethodResult> handle_body(std::span<const std::uint8_t> body, const PeerCredentials&) {
  std::optional<Request> request = decode_request(body);
  if (!request) co_return RpcError::BadRequest;
  co_return co_await handle_request(std::move(*request));
}

std::optional<std::string> start_ipc_server(const boost::asio::any_io_executor& executor) {
  auto listener = bind_server(executor);
  if (!listener) return fmt::format("Failed to start IPC server: {}", error_text(listener.error()));
  // The accept loop takes ownership of the listener, gets handle_body for every body, and calls
  // log_connection for each accepted peer.
  spawn_task(executor, run_accept_loop(std::move(*listener), &handle_body, &log_connection), "ipc server");
  return std::nullopt;
}

}  // namespace korvid::ipc
