#include "ipc_methods.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "context.hpp"
#include "device_node.hpp"
#include "ipc/fair_queue.hpp"
#include "ipc/frame.hpp"
#include "ipc/server.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/number.hpp"
#include "korvid/unique_fd.hpp"
#include "rule/engine.hpp"
#include "runtime.hpp"
#include "trigger.hpp"

namespace korvid::ipc_methods {
namespace {

using context::DaemonContext;
using ipc::MethodResult;
using ipc::PeerCredentials;
using ipc::Request;
using ipc::RpcError;
using namespace boost::asio::experimental::awaitable_operators;

// The action words Trigger accepts, compared byte for byte.
constexpr std::string_view kValidActions[] = {"add", "remove", "change"};

constexpr std::chrono::milliseconds kSettleQuietPeriod{100};
constexpr std::chrono::milliseconds kSettlePollInterval{1};

boost::asio::awaitable<MethodResult> trigger(const DaemonContext& context, ipc::Trigger request) {
  if (std::find(std::begin(kValidActions), std::end(kValidActions), request.action) == std::end(kValidActions))
    co_return RpcError::BadRequest;
  // Any other scope names no part of sysfs: nothing is written.
  if (request.scope != "devices" && request.scope != "all") co_return nullptr;
  trigger::Request walk{context.settings.sysfs_root(), std::move(request.action),
                        request.scope == "all" ? trigger::Scope::all : trigger::Scope::devices,
                        std::move(request.subsystems)};
  co_await trigger::run(std::move(walk));
  co_return nullptr;
}

boost::asio::awaitable<MethodResult> reload_rules(DaemonContext& context) {
  // Reading rule files blocks; the pool keeps the worker free, and the reply
  // still waits until the new set is installed.
  auto job = [&context] { context.rules.load(context.settings.rule_directories(), context.modules); };
  co_await runtime::run_blocking(std::move(job));
  co_return nullptr;
}

// What one ListDevices of a user other than root may cost: 256 pattern
// compilations, or about a million conditions reached, or a mix (a few
// hundred milliseconds of the client thread at the most).
constexpr rule::WorkBudget kClientRequestBudget{256 * rule::WorkBudget::kCompileCost};

// Blocking: one condition over the whole registry. With a budget, a
// condition that needs more work than it allows is a bad request.
MethodResult matching_devices(const device_registry::DeviceRegistry& registry, rule::When condition,
                              std::optional<rule::WorkBudget> budget) {
  auto patterns = budget ? std::make_unique<rule::ClientPatterns>(*budget) : std::make_unique<rule::ClientPatterns>();
  // Literal patterns compile once per request rather than once per device.
  rule::precompile(condition, *patterns);
  nlohmann::json paths = nlohmann::json::array();
  for (auto& [devpath, device] : registry.snapshot()) {
    if (patterns->budget_spent()) return RpcError::BadRequest;
    const auto matched = rule::evaluate(condition, device->environment, *patterns);
    if (matched && *matched) paths.push_back(devpath);
  }
  if (patterns->budget_spent()) return RpcError::BadRequest;
  return paths;
}

// Users other than root take turns at the client thread.
ipc::FairQueue& client_turns() {
  // Never destroyed, like the pool it runs on.
  static ipc::FairQueue* const queue = new ipc::FairQueue(runtime::client_pool().get_executor());
  return *queue;
}

// Never on the threads that handle events: root's conditions go to the
// blocking pool, everybody else's to the one client thread, where the users
// take turns and each request has a work budget.
boost::asio::awaitable<MethodResult> list_devices(const DaemonContext& context, ipc::ListDevices request,
                                                  const PeerCredentials& peer) {
  const bool root = peer.uid == 0;
  auto job = [&registry = context.registry, condition = std::move(request.condition), root]() mutable {
    const std::optional<rule::WorkBudget> budget =
        root ? std::nullopt : std::optional<rule::WorkBudget>(kClientRequestBudget);
    return matching_devices(registry, std::move(condition), budget);
  };
  if (root) co_return co_await runtime::run_blocking(std::move(job));
  MethodResult result = co_await client_turns().run(peer.uid, std::move(job));
  if (result.error() == RpcError::BadRequest)
    log::get(log::Target::ipc).debug("Refused \"{}\" for uid {}: it needs more work than a request may cost",
                                     ipc::method_name(ipc::Request(ipc::ListDevices{})), peer.uid);
  co_return result;
}

// Waits until no registered device has an event queued or running, as seen
// in one pass over the registry.
boost::asio::awaitable<MethodResult> wait_for_idle(DaemonContext& context) {
  for (bool waited = true; waited;) {
    waited = false;
    for (auto& entry : context.registry.snapshot()) {
      if (!context.scheduler.busy(entry.first)) continue;
      waited = true;
      std::string devpath(entry.first);
      co_await context.scheduler.wait_until_idle(std::move(devpath));
    }
  }
  co_return nullptr;
}

// The kernel's counter of the uevents it made, always from the real /sys.
std::optional<std::uint64_t> kernel_seqnum() {
  UniqueFd fd(::open("/sys/kernel/uevent_seqnum", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[32];
  const ssize_t n = ::read(fd.get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  std::string_view value(text, static_cast<std::size_t>(n));
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return parse_unsigned(value, 10, UINT64_MAX / 10);
}

boost::asio::awaitable<MethodResult> settle(const event_scheduler::EventScheduler& scheduler,
                                            udev_export::UdevExport& clients) {
  using Clock = event_scheduler::EventScheduler::Clock;
  const auto target = kernel_seqnum();
  const auto asked = Clock::now();
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  for (;;) {
    const auto progress = scheduler.progress();
    if (target) {
      const bool received = progress.highest_received && *progress.highest_received >= *target;
      const bool handled = !progress.lowest_unfinished || *progress.lowest_unfinished > *target;
      if (received && handled) {
        // Settled means settled for libudev clients too.
        clients.sync_queue();
        co_return nullptr;
      }
    }
    // Some events go only to other network namespaces and never come here:
    // with nothing in flight and nothing new for a while, all that could
    // come has come.
    const auto quiet_since = std::max(asked, progress.last_received);
    if (progress.in_flight == 0 && Clock::now() - quiet_since >= kSettleQuietPeriod) {
      clients.sync_queue();
      co_return nullptr;
    }
    tick.expires_after(kSettlePollInterval);
    co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void log_connection(const ipc::ServerLimits& limits, const PeerCredentials& peer, ipc::ConnectionEvent event) {
  auto& logger = log::get(log::Target::ipc);
  switch (event) {
    case ipc::ConnectionEvent::Accepted:
      logger.debug("Established connection with {{ uid={}, gid={}, pid={} }}", peer.uid, peer.gid, peer.pid);
      return;
    case ipc::ConnectionEvent::RefusedTooManyOfUser:
      logger.debug("Refused connection with {{ uid={}, gid={}, pid={} }}: the user has {} connections open",
                   peer.uid, peer.gid, peer.pid, limits.max_connections_per_user);
      return;
    case ipc::ConnectionEvent::RefusedTooManyOfOthers:
      logger.debug("Refused connection with {{ uid={}, gid={}, pid={} }}: users other than root have {} "
                   "connections open",
                   peer.uid, peer.gid, peer.pid, limits.max_connections_of_others);
      return;
    case ipc::ConnectionEvent::RefusedTooManyOfRoot:
      logger.debug("Refused connection with {{ uid={}, gid={}, pid={} }}: root has {} connections open", peer.uid,
                   peer.gid, peer.pid, limits.max_root_connections);
      return;
  }
}

// The connection limits for the descriptor limit korvid starts with.
ipc::ServerLimits connection_limits() {
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY)
    return ipc::ServerLimits{};
  return ipc::ServerLimits::for_descriptor_limit(descriptors.rlim_cur);
}

// The device named by its DEVPATH, or else by its node path.
std::shared_ptr<const device_registry::Device> find_device(const device_registry::DeviceRegistry& registry,
                                                           const std::string& name) {
  if (auto device = registry.lookup(name)) return device;
  for (auto& [devpath, device] : registry.snapshot()) {
    const auto devnode = device->environment.get("DEVNODE");
    if (devnode && device_node::same_path(*devnode, name)) return device;
  }
  return nullptr;
}

boost::asio::awaitable<MethodResult> get_device(const DaemonContext& context, ipc::GetDevice request) {
  // The registry scan for a node path is unbounded: off the event threads.
  auto job = [&registry = context.registry, name = std::move(request.device)]() -> MethodResult {
    const auto device = find_device(registry, name);
    if (!device) return RpcError::BadRequest;
    nlohmann::json properties = nlohmann::json::object();  // keys sorted
    for (const auto& [key, value] : device->environment.properties()) properties[key] = value;
    return properties;
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

// A handled event as one frame of the live feed.
nlohmann::json feed_frame(const handled_feed::HandledEvent& event, std::uint64_t lost) {
  nlohmann::json frame = nlohmann::json::object();
  frame["SEQNUM"] = event.seqnum;
  frame["ACTION"] = event.action;
  frame["DEVPATH"] = event.devpath;
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& [key, value] : event.properties) properties[key] = value;
  frame["properties"] = std::move(properties);
  const auto& applied = event.applied;
  nlohmann::json done = nlohmann::json::object();
  done["owner"] = applied.owner ? nlohmann::json(*applied.owner) : nlohmann::json();
  done["group"] = applied.group ? nlohmann::json(*applied.group) : nlohmann::json();
  done["mode"] = applied.mode ? nlohmann::json(fmt::format("0o{:o}", *applied.mode)) : nlohmann::json();
  done["links_made"] = applied.links_made;
  done["links_removed"] = applied.links_removed;
  done["failures"] = applied.failures;
  frame["applied"] = std::move(done);
  if (lost > 0) frame["lost"] = lost;
  return frame;
}

// After its null reply, a Monitor connection carries one frame per handled
// event (that satisfies the condition) until the client closes it. The
// subscription is made before the reply, so a client that acts on the reply
// sees every event its action causes.
class MonitorFeed final : public ipc::FollowUp {
 public:
  MonitorFeed(handled_feed::HandledFeed& feed, std::shared_ptr<handled_feed::Subscription> subscription,
              std::optional<rule::When> condition)
      : feed_(feed), subscription_(std::move(subscription)), condition_(std::move(condition)) {}
  ~MonitorFeed() override { feed_.unsubscribe(subscription_); }

  boost::asio::awaitable<void> serve(ipc::Stream& stream) override {
    rule::ClientPatterns patterns;
    if (condition_) rule::precompile(*condition_, patterns);
    std::uint64_t lost = 0;
    for (;;) {
      // Named first (GCC bug 100611, see the README).
      auto bell = subscription_->wait();
      auto spoken = stream.async_wait(ipc::Stream::wait_read, boost::asio::as_tuple(boost::asio::use_awaitable));
      const auto woken = co_await (std::move(bell) || std::move(spoken));
      if (woken.index() != 0) co_return;  // the client closed (or spoke): the feed ends
      auto batch = subscription_->take();
      lost += batch.lost;
      for (const auto& event : batch.events) {
        if (!wanted(*event, patterns)) continue;
        std::string body = feed_frame(*event, lost).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (body.size() > ipc::kMaxFrameBody) {
          nlohmann::json small = {{"SEQNUM", event->seqnum}, {"ACTION", event->action}, {"DEVPATH", event->devpath},
                                  {"error", "the event does not fit in one frame"}};
          if (lost > 0) small["lost"] = lost;
          body = small.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        lost = 0;
        if (co_await ipc::write_frame(stream, body)) co_return;
      }
    }
  }

 private:
  bool wanted(const handled_feed::HandledEvent& event, rule::ClientPatterns& patterns) const {
    if (!condition_) return true;
    rule::Environment env;
    for (const auto& [key, value] : event.properties) env.set(key, value);
    const auto matched = rule::evaluate(*condition_, env, patterns);
    return matched && *matched;
  }

  handled_feed::HandledFeed& feed_;
  const std::shared_ptr<handled_feed::Subscription> subscription_;
  std::optional<rule::When> condition_;
};

boost::asio::awaitable<MethodResult> monitor(DaemonContext& context, ipc::Monitor request) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto subscription = context.feed.subscribe(executor);
  auto feed = std::make_shared<MonitorFeed>(context.feed, std::move(subscription), std::move(request.condition));
  co_return MethodResult(nullptr).then(std::move(feed));
}

boost::asio::awaitable<MethodResult> set_log_filter(ipc::SetLogFilter request) {
  const auto complaints = log::set_filter(request.filter);
  if (!complaints.empty()) co_return RpcError::BadRequest;
  log::get(log::Target::ipc).info("Log filter set to \"{}\"", request.filter);
  co_return nullptr;
}

template <class... Methods>
struct Overloaded : Methods... {
  using Methods::operator()...;
};

}  // namespace

boost::asio::awaitable<MethodResult> handle_request(DaemonContext& context, Request request,
                                                   const PeerCredentials& peer) {
  if (ipc::root_only(request) && peer.uid != 0) {
    log::get(log::Target::ipc)
        .debug("Refused \"{}\" for uid {}: only root may call it", ipc::method_name(request), peer.uid);
    co_return RpcError::PermissionDenied;
  }
  // Exhaustive: a request type without a method here does not compile.
  const Overloaded dispatch{
      [&context](ipc::Trigger& r) { return trigger(context, std::move(r)); },
      [&context](ipc::ReloadRules&) { return reload_rules(context); },
      [&context, &peer](ipc::ListDevices& r) { return list_devices(context, std::move(r), peer); },
      [&context](ipc::WaitForIdle&) { return wait_for_idle(context); },
      [&context](ipc::Settle&) { return settle(context.scheduler, context.udev); },
      [&context](ipc::GetDevice& r) { return get_device(context, std::move(r)); },
      [](ipc::SetLogFilter& r) { return set_log_filter(std::move(r)); },
      [&context](ipc::Monitor& r) { return monitor(context, std::move(r)); },
  };
  auto method = std::visit(dispatch, request);
  co_return co_await std::move(method);
}

ipc::RequestHandler request_handler(DaemonContext& context) {
  return [&context](std::span<const std::uint8_t> body,
                    const PeerCredentials& peer) -> boost::asio::awaitable<MethodResult> {
    std::optional<Request> request = ipc::decode_request(body);
    if (!request) co_return RpcError::BadRequest;
    co_return co_await handle_request(context, std::move(*request), peer);
  };
}

boost::system::result<void, std::string> start_server(const boost::asio::any_io_executor& executor,
                                                      DaemonContext& context) {
  auto listener = ipc::bind_server(executor);
  if (!listener) return fmt::format("Failed to start IPC server: {}", error_text(listener.error()));
  const ipc::ServerLimits limits = connection_limits();
  log::get(log::Target::ipc)
      .debug("Connections limited to {} for users other than root together and {} for root",
             limits.max_connections_of_others, limits.max_root_connections);
  auto on_connection = [limits](const PeerCredentials& peer, ipc::ConnectionEvent event) {
    log_connection(limits, peer, event);
  };
  runtime::spawn_task(
      executor, ipc::run_accept_loop(std::move(*listener), request_handler(context), std::move(on_connection), limits),
      "ipc server");
  return {};
}

}  // namespace korvid::ipc_methods
