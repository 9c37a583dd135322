// korvid_soak: runs the built daemon under sustained real load for a given
// time and checks that it comes out of it intact.
//
// Load: real kernel events (the mem devices' uevent files; loop devices made
// and removed through /dev/loop-control, with high numbers, and their uevent
// files), many concurrent IPC clients sending every method in valid and
// invalid forms, clients that vanish mid-frame, Monitor clients that come and
// go, and a rule reload every few seconds. Trigger only ever walks a fake
// sysfs tree (KORVID_SYSFS_ROOT): a walk of the real /sys would re-announce
// every device of the machine to every listener.
//
// Checks at the end, after Settle: the loop devices of this run that exist
// are registered with their node and links, the removed ones are not; every
// link and node below the device root belongs to a registered device; the
// daemon's descriptor count and RSS, measured while idle, are back to what
// they were after the first minute (fds within kFdMargin, RSS within 10 % +
// 2 MiB); every request was answered as its method says; no ERROR line, no
// output on stderr; exit status 0 on SIGINT.
//
// Other processes on the machine cause events at the same time (loop devices
// and mem-device announcements of their own): the checks look only at this
// run's loop devices, and tolerate foreign ones by checking again after a
// further Settle before they report a fault.
//
// Needs root. Run it in a network namespace of its own (scripts/soak.sh does),
// so its daemon's IPC socket name is private. Exit status: 0 all checks
// passed, 1 a check failed, 2 could not run, 130 interrupted (after cleanup).

#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "machine.hpp"
#include "mem_devices.hpp"
#include "soak.hpp"

namespace korvid::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

Soak::Soak(Options options, const volatile sig_atomic_t& signal)
    : options_(std::move(options)), signal_(signal), rng_seed_(options_.seed) {}

Soak::~Soak() {
  if (!cleaned_) cleanup_machine();
}

void Soak::prepare() {
  work_ = std::make_unique<korvid::testing::TempDir>();
  dev_root_ = *work_ / "dev";
  rule_dir_ = *work_ / "rules";
  marks_ = *work_ / "marks";
  fake_sys_ = *work_ / "sys";
  outside_ = *work_ / "outside";
  for (const auto& d : {dev_root_, rule_dir_, marks_, outside_}) fs::create_directories(d);

  // A rule set like the shipped one...
  if (!options_.shipped_rules.empty()) {
    for (const auto& entry : fs::directory_iterator(options_.shipped_rules))
      if (entry.path().extension() == ".rules") fs::copy_file(entry.path(), rule_dir_ / entry.path().filename());
  }
  // ...plus links checked at the end, and commands on a small share of
  // events: loop devices whose number ends in 3, two mem devices.
  write_file(rule_dir_ / "80-soak.rules", R"([
  Rule(
    when: All([Match("ACTION", "add"), Match("SUBSYSTEM", "block"), Match("DEVNAME", "loop[0-9]+")]),
    do: [Add("SYMLINKS", ["{DEVROOT}/soak/block/{DEVNAME}"])],
  ),
  Rule(
    when: All([Match("ACTION", "add"), Match("SUBSYSTEM", "mem")]),
    do: [Add("SYMLINKS", ["{DEVROOT}/soak/mem/{DEVNAME}"]), Set("OWNER", "root")],
  ),
  Rule(
    when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", "loop[0-9]*3")]),
    do: [Command(["echo {ACTION} >> \"$SOAK_MARK_DIR\"/{DEVNAME}"])],
  ),
  Rule(when: All([Match("SUBSYSTEM", "mem"), Match("DEVNAME", "zero")]), do: [Command("true")]),
  Rule(
    when: All([Match("SUBSYSTEM", "mem"), Match("DEVNAME", "full")]),
    do: [UseProvider("SOAK_PROVIDED", ["echo {DEVNAME} {ACTION}"])],
  ),
  // Fails on purpose: its warning is the one expected rule warning.
  Rule(
    when: All([Match("SUBSYSTEM", "mem"), Match("DEVNAME", "port"), Match("ACTION", "change")]),
    do: [Command("exit 3")],
    on_error: Log,
  ),
]
)");
  write_file(rule_dir_ / "90-churn.rules", "[]\n");

  // The fake sysfs tree that Trigger walks. Its devices are found through
  // their class, as in sysfs. A link leads out of it into a directory the
  // walk must never reach.
  fs::create_directories(fake_sys_ / "class/soak");
  for (int i = 0; i < 40; ++i) {
    const std::string name = fmt::format("dev{}", i);
    const fs::path dir = fake_sys_ / "devices/virtual/soak" / name;
    fs::create_directories(dir / "power");
    std::ofstream(dir / "uevent");
    fs::create_symlink("../../devices/virtual/soak/" + name, fake_sys_ / "class/soak" / name);
  }
  fs::create_directories(fake_sys_ / "kernel");
  std::ofstream(fake_sys_ / "kernel/uevent");
  std::ofstream(outside_ / "uevent") << "untouched";
  fs::create_directory_symlink(outside_, fake_sys_ / "devices/virtual/soak/escape");

  mem_names_ = korvid::testing::mem_devices();
  loop_base_ = 8000 + static_cast<int>(::getpid() % 60) * 16;
  for (int i = 0; i < options_.loops; ++i) loops_.push_back(LoopSlot{loop_base_ + i, nullptr});

  prepare_cases();
}

// The cases and their weights; every kind gets its tally before the workers
// start.
void Soak::prepare_cases() {
  auto& requests = tallies_.requests;
  cases_ = request_cases(dev_root_);
  std::vector<double> weights;
  for (const auto& c : cases_) {
    weights.push_back(c.weight);
    requests[c.kind];
  }
  for (const char* kind : {"Monitor", "ReloadRules", "Settle", "ListDevices", "GetDevice"}) requests[kind];
  pick_case_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  user_cases_ = user_cases();
  weights.clear();
  for (const auto& c : user_cases_) {
    weights.push_back(c.weight);
    requests[c.kind];
  }
  pick_user_case_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
}

void Soak::on_line(const std::string& line) {
  auto& log = tallies_.log;
  ++log.lines;
  // "<timestamp>  WARN korvid::device: message"
  std::istringstream in(line);
  std::string stamp, level;
  in >> stamp >> level;
  if (level == "ERROR") {
    ++log.errors;
    log.error_lines.add(line);
  } else if (level == "WARN") {
    ++log.warns;
    const bool churn = line.find("Failed to parse rule file") != std::string::npos &&
                       line.find("90-churn.rules") != std::string::npos;
    const bool failing_command = line.find("80-soak.rules\" failed") != std::string::npos;
    if (churn || failing_command) ++log.expected_warns;
    else log.unexpected_warns.add(line);
  } else {
    ++log.others;
  }
}

void Soak::start_daemon() {
  korvid::testing::DaemonProcess::LineHandler handler = [this](const std::string& line) { on_line(line); };
  daemon_ = std::make_unique<korvid::testing::DaemonProcess>(
      std::map<std::string, std::optional<std::string>>{
          {"KORVID_DEV_ROOT", dev_root_.string()},
          {"KORVID_UDEV_ROOT", (*work_ / "udev").string()},
          {"KORVID_EXTRA_RULE_DIRS", rule_dir_.string()},
          {"KORVID_SYSFS_ROOT", fake_sys_.string()},
          {"KORVID_HAS_DEVTMPFS", std::nullopt},
          {"KORVID_REBROADCAST_GROUP", std::nullopt},
          {"KORVID_MAX_EVENTS_IN_FLIGHT", options_.max_in_flight},
          {"KORVID_LOG", "warn"},
          {"SOAK_MARK_DIR", marks_.string()},
      },
      std::move(handler), options_.daemon);
  if (!korvid::testing::eventually([&] { return daemon_->catches_sigint(); }, 20s) ||
      !korvid::testing::eventually([&] { return Client(kSocket).connected(); }, 20s))
    throw std::runtime_error("the daemon did not start: " + daemon_->stderr_text());
}

// Leaves the machine as it was: no loop device of this run, every mem
// device announced ("add") to every listener.
void Soak::cleanup_machine() {
  cleaned_ = true;
  std::lock_guard lock(loops_mutex_);
  for (auto& slot : loops_) {
    for (int i = 0; slot.device && i < 100; ++i) {
      if (slot.device->remove()) {
        slot.device.reset();
        ++slot.removes;
        ++tallies_.events.loop_removed;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (slot.device) fmt::print(stderr, "korvid_soak: could not remove {}\n", slot.name());
  }
  announce_mem();
}

// Every mem device announced ("add") to every listener.
void Soak::announce_mem() {
  for (const auto& name : mem_names_) write_uevent(korvid::testing::kMem / name, "add");
}

int Soak::run() {
  if (rng_seed_ == 0) rng_seed_ = std::random_device{}();
  prepare();
  seqnum_start_ = kernel_seqnum();
  start_daemon();
  started_ = Clock::now();
  fmt::print("korvid soak: {} s, {} clients, loop devices loop{}..loop{}, seed {}, work dir {}\n", options_.seconds,
             options_.clients, loop_base_, loop_base_ + options_.loops - 1, rng_seed_, work_->path().native());
  std::fflush(stdout);
  announce_mem();

  std::vector<std::thread> threads;
  threads.push_back(guarded("sampler", [this] { sampler(); }));
  threads.push_back(guarded("mem events", [this] { mem_worker(rng_seed_ + 1); }));
  threads.push_back(guarded("loop events", [this] { loop_worker(rng_seed_ + 2); }));
  threads.push_back(guarded("reloader", [this] { reload_worker(); }));
  threads.push_back(guarded("user client", [this] { user_worker(rng_seed_ + 3); }));
  for (int i = 0; i < options_.clients; ++i)
    threads.push_back(guarded(fmt::format("client {}", i),
                              [this, i] { client_worker(rng_seed_ + 100 + static_cast<unsigned>(i)); }));

  const auto baseline_at = started_ + std::chrono::seconds(std::min(options_.baseline_seconds, options_.seconds / 2));
  const auto end_at = started_ + std::chrono::seconds(options_.seconds);
  std::optional<Sample> baseline, last;
  auto next_progress = Clock::now() + 60s;
  while (Clock::now() < end_at && !stopping()) {
    std::this_thread::sleep_for(200ms);
    if (!baseline && Clock::now() >= baseline_at) {
      baseline = measure_idle("baseline");
      gate_.resume();
    }
    if (Clock::now() >= next_progress) {
      next_progress += 60s;
      print_progress();
    }
  }
  loading_ = false;
  gate_.resume();
  for (auto& t : threads) t.join();

  if (signal_ != 0) {
    fmt::print("interrupted: cleaning up\n");
    cleanup_machine();
    daemon_->interrupt(20s);
    return 130;
  }
  if (daemon_died_ || aborted_) {
    cleanup_machine();
    daemon_->wait_exit(5s);  // its output drained to the end
    report(baseline, last);
    print_stderr(daemon_->stderr_text());
    return 1;
  }

  fmt::print("[{:7.1f}s] load stopped; checking\n", elapsed());
  std::fflush(stdout);
  // Whatever the last synthetic event was, announce every device of this
  // run once more, then check what the daemon made of it all.
  announce_mem();
  {
    std::lock_guard lock(loops_mutex_);
    for (auto& slot : loops_)
      if (slot.device && write_uevent(slot.sys_dir(), "add")) ++slot.adds;
  }
  last = measure_idle("end");
  check_until_clean("loop devices, nodes and links after the load", false);
  check_fake_sysfs();
  check_commands();
  cleanup_machine();
  check_until_clean("loop devices gone after their removal", true);
  seqnum_end_ = kernel_seqnum();
  check_figures(baseline, last);
  const auto err = check_exit();
  report(baseline, last);
  print_stderr(err);
  return tallies_.failures.empty() ? 0 : 1;
}

}  // namespace korvid::soak
