// What a registered device costs: 10,000 loop devices go through the event
// pipeline ("add" with the kernel's properties, a rule that sets GROUP and
// MODE and adds a link), and the heap and resident memory they leave behind
// are reported per device. Run it under heaptrack to see which structures
// hold the bytes (scripts/bench.sh does not run it).
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "context.hpp"
#include "event_pipeline.hpp"
#include "resident_memory.hpp"
#include "temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using kobject_uevent::KobjectUevent;
using korvid::context::DaemonContext;

using korvid::testing::resident_bytes;

// Bytes handed out by malloc and not yet freed.
long heap_bytes() { return static_cast<long>(::mallinfo2().uordblks); }

// An "add" of loop device `i` as the kernel sends it.
KobjectUevent::Properties loop_add(int i) {
  const std::string n = std::to_string(i);
  return {{"ACTION", "add"},          {"DEVPATH", "/devices/virtual/block/loop" + n},
          {"SUBSYSTEM", "block"},     {"MAJOR", "7"},
          {"MINOR", n},               {"DEVNAME", "loop" + n},
          {"DEVTYPE", "disk"},        {"DISKSEQ", std::to_string(100 + i)},
          {"SEQNUM", std::to_string(5000 + i)}};
}

void BM_LoopDevicesThroughPipeline(benchmark::State& state) {
  constexpr int kDevices = 10000;
  for (auto _ : state) {
    korvid::testing::TempDir root, rules;
    std::ofstream(rules.path() / "50-bench.rules")
        << R"([ Rule(when: Match("SUBSYSTEM", "block"), actions: [Set("GROUP", "disk"), Set("MODE", "0o660"),)"
           R"( Add("SYMLINKS", ["{DEVROOT}/korvidbench/{DEVNAME}"])]) ])";
    asio::io_context io;
    DaemonContext context(io.get_executor(),
                          korvid::context::Settings({root.path().native(), std::nullopt, {{rules.path()}}}));
    context.rules.load(context.settings.rule_directories(), context.modules);
    // One device first, so that what every device shares (the rule set, the
    // group lookup, the pools) is in place before counting.
    auto run_one = [&](int i) {
      auto done = asio::co_spawn(io, korvid::event_pipeline::handle_and_publish(context, KobjectUevent(loop_add(i))),
                                 asio::use_future);
      io.restart();
      io.run();
      done.get();
    };
    run_one(kDevices);
    const long heap_before = heap_bytes();
    const long resident_before = resident_bytes();
    for (int i = 0; i < kDevices; ++i) run_one(i);
    state.counters["heap_bytes_per_device"] = static_cast<double>(heap_bytes() - heap_before) / kDevices;
    state.counters["rss_bytes_per_device"] = static_cast<double>(resident_bytes() - resident_before) / kDevices;
    state.counters["registered"] = static_cast<double>(context.registry.size());
  }
}
BENCHMARK(BM_LoopDevicesThroughPipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
