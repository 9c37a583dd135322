// Daemon-level figures: one "add" through an empty rule set, resident memory
// per registered device, ListDevices over 10,000 devices, and WaitForIdle
// round trips over a real socket.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "context.hpp"
#include "event_pipeline.hpp"
#include "ipc/server.hpp"
#include "ipc_methods.hpp"
#include "ipc/request.hpp"
#include "daemon_requests.hpp"
#include "resident_memory.hpp"
#include "test_client.hpp"

namespace {

namespace asio = boost::asio;
using kobject_uevent::KobjectUevent;
using korvid::context::DaemonContext;
using korvid::device_registry::Device;

using korvid::testing::resident_bytes;

// Builds the uevent properties of a USB disk whose index i sets DEVNAME, MINOR, DISKSEQ, the
// serial and the DEVPATH tail, with SEQNUM offset by 4000; for example, i = 12 gives DEVNAME
// "sd12" and SEQNUM "4012".
KobjectUevent::Properties typical_properties(int i) {
  const std::string n = std::to_string(i);
  return {{"ACTION", "add"},
          {"DEVPATH", "/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sd" + n},
          {"SUBSYSTEM", "block"}, {"DEVNAME", "sd" + n}, {"DEVTYPE", "disk"}, {"MAJOR", "8"},
          {"MINOR", n}, {"SEQNUM", std::to_string(4000 + i)}, {"DISKSEQ", n}, {"DEVMODE", "0660"},
          {"ID_BUS", "usb"}, {"ID_MODEL", "Flash_Disk"}, {"ID_SERIAL", "Generic_Flash_Disk_" + n},
          {"ID_TYPE", "disk"}, {"USEC_INITIALIZED", "123456789"}};
}

// A device as "add" registers it after an empty rule set.
std::shared_ptr<Device> registered_device(int i) {
  auto device = std::make_shared<Device>();
  device->environment.set("DEVROOT", "/dev");
  for (auto& [key, value] : typical_properties(i)) device->environment.set(key, value);
  // DEVNAME is only present once the loop above has copied the properties in, so this line must
  // stay after it; for example, i = 3 yields DEVNODE "/dev/sd3".
  device->environment.set("DEVNODE", "/dev/" + *device->environment.get("DEVNAME"));
  return device;
}

// Keys each device by its DEVPATH, which ends in "sd<i>", so no two indices share a key.
void fill_registry(DaemonContext& context, int count) {
  for (int i = 0; i < count; ++i) {
    auto device = registered_device(i);
    // The key is copied out before the device is moved into the registry.
    std::string key = *device->environment.get("DEVPATH");
    context.registry.insert(std::move(key), std::move(device));
  }
}

// Runs io until the spawned task finishes. restart() is needed because a previous run() that ran
// out of work leaves the context stopped, and get() rethrows anything the task threw.
void run(asio::io_context& io, asio::awaitable<void> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  done.get();
}

// One "add" through an empty rule set, node attributes and registration.
void BM_AddEvent(benchmark::State& state) {
  // The directory name carries the process id so that concurrent benchmark processes do not share
  // files. The empty sd1 file matches the DEVNAME of typical_properties(1).
  const std::string root = "/tmp/korvid-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(root);
  std::ofstream(root + "/sd1") << "";
  asio::io_context io;
  DaemonContext context(io.get_executor(), korvid::context::Settings({root, std::nullopt, {{}}}));
  auto properties = typical_properties(1);
  // Every iteration replays the same "add" against the same context, building a fresh
  // KobjectUevent from the saved properties.
  for (auto _ : state) run(io, korvid::event_pipeline::handle_and_publish(context, KobjectUevent(properties)));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_AddEvent)->Unit(benchmark::kMicrosecond);

// Registers 10,000 devices the way "add" does and reports bytes per device.
void BM_RegistryMemory(benchmark::State& state) {
  constexpr int kDevices = 10000;
  asio::io_context io;
  for (auto _ : state) {
    DaemonContext context(io.get_executor(), korvid::context::Settings({"/dev", std::nullopt, {{}}}));
    // Growth is measured per device; for example, 40,000,000 extra resident bytes over 10,000
    // devices reports 4,000.
    const long before = resident_bytes();
    fill_registry(context, kDevices);
    state.counters["bytes_per_device"] = static_cast<double>(resident_bytes() - before) / kDevices;
  }
}
// Only one iteration runs, because memory freed when the context is destroyed may stay resident
// and skew the growth measured by a later iteration.
BENCHMARK(BM_RegistryMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

asio::awaitable<std::size_t> count_listed(DaemonContext& context, rule::When condition) {
  korvid::ipc::Request request = korvid::ipc::ListDevices{std::move(condition)};
  const korvid::ipc::PeerCredentials root;
  const auto result = co_await korvid::ipc_methods::handle_request(context, std::move(request), root);
  // Yields the number of devices the ListDevices reply contains.
  co_return result.value().size();
}

void list_devices(benchmark::State& state, const std::string& condition_json) {
  asio::io_context io;
  DaemonContext context(io.get_executor(), korvid::context::Settings({"/dev", std::nullopt, {{}}}));
  fill_registry(context, 10000);
  // The condition is decoded once, outside the timed loop, so parsing is not measured; each
  // iteration hands count_listed a copy.
  const auto condition = korvid::ipc::decode_condition(condition_json);
  std::size_t matched = 0;
  for (auto _ : state) {
    auto done = asio::co_spawn(io, count_listed(context, *condition), asio::use_future);
    io.restart();
    io.run();
    matched = done.get();
  }
  state.counters["matched"] = static_cast<double>(matched);
}
void BM_ListDevicesTrue(benchmark::State& state) { list_devices(state, R"("True")"); }
void BM_ListDevicesLiteralMatch(benchmark::State& state) {
  list_devices(state, R"({"Match":["DEVNAME","sd1[0-9]+"]})");
}
BENCHMARK(BM_ListDevicesTrue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDevicesLiteralMatch)->Unit(benchmark::kMillisecond);

// WaitForIdle round trips on one connection to a real server socket.
void BM_WaitForIdleRoundTrip(benchmark::State& state) {
  asio::io_context io;
  DaemonContext context(io.get_executor(), korvid::context::Settings({"/dev", std::nullopt, {{}}}));
  fill_registry(context, 100);
  const std::string name = "korvid-bench/" + std::to_string(::getpid());
  // The socket name includes the process id so that parallel runs bind distinct names.
  auto listener = korvid::ipc::bind_server(io.get_executor(), name);
  if (!listener) {
    state.SkipWithError("bind failed");
    return;
  }
  asio::co_spawn(io,
                 korvid::ipc::run_accept_loop(std::move(*listener), korvid::ipc_methods::request_handler(context), {}),
                 asio::detached);
  // The server runs io on its own thread so that the client's blocking calls on this thread are
  // answered; the accept loop was spawned first, so io has work when it starts.
  std::thread server([&] { io.run(); });

  korvid::ipc::testing::Client client(name);
  const std::string body = korvid::testing::request(korvid::testing::kIdle);
  for (auto _ : state) {
    // A WaitForIdle reply is expected to be exactly "null"; any other reply ends the run with an
    // error.
    if (client.call(body) != "null") {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  // kIsRate divides the iteration count by elapsed time. Real time is used because the work
  // happens on the server thread, not in this thread's CPU time.
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  client.close();
  // The accept loop never runs out of work, so io has to be stopped before the server thread can
  // be joined.
  io.stop();
  server.join();
}
BENCHMARK(BM_WaitForIdleRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
