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

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon_process.hpp"
#include "daemon_requests.hpp"
#include "loop_device.hpp"
#include "mem_devices.hpp"
#include "temp_dir.hpp"
#include "test_client.hpp"

namespace korvid::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;
using korvid::ipc::testing::kBadRequestReply;
using korvid::testing::kIdle;
using korvid::testing::kList;
using korvid::testing::kReload;
using korvid::testing::kSettle;
using korvid::testing::kSocket;
using korvid::testing::kTrigger;
using korvid::testing::quoted;
using korvid::testing::request;
using Clock = std::chrono::steady_clock;

const std::string kGetDevice = "/quennetos/Korvid/GetDevice@KORVID_0.1.0";
const std::string kSetLogFilter = "/quennetos/Korvid/SetLogFilter@KORVID_0.1.0";
const std::string kMonitor = "/quennetos/Korvid/Monitor@KORVID_0.1.0";

// An idle daemon holds a fixed set of descriptors; a few may differ by
// timing (a connection whose close it has not yet noticed).
constexpr long kFdMargin = 2;
// RSS may settle a little higher (allocator caches, a larger registry).
constexpr double kRssFactor = 1.10;
constexpr long kRssSlackKiB = 2048;

volatile sig_atomic_t g_signal = 0;
void on_signal(int sig) { g_signal = sig; }

struct Options {
  int seconds = 600;
  int clients = 24;
  int loops = 12;
  int baseline_seconds = 60;
  int sample_seconds = 5;
  int pause_ms = 10;
  unsigned seed = 0;
  fs::path shipped_rules = KORVID_SHIPPED_RULES_DIR;
  std::string daemon = KORVID_DAEMON_PATH;  // e.g. a sanitizer build's korvid
  std::optional<std::string> max_in_flight;  // KORVID_MAX_EVENTS_IN_FLIGHT
};

// ---------------------------------------------------------------- results

std::mutex g_report_mutex;
std::vector<std::string> g_failures;

void fail(std::string what) {
  std::lock_guard lock(g_report_mutex);
  g_failures.push_back(std::move(what));
}

// Examples of a kind of fault, a few each, so a failing run shows them.
class Examples {
 public:
  void add(const std::string& text) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (kept_.size() < 8) kept_.push_back(text);
  }
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::vector<std::string> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t count_ = 0;
  std::vector<std::string> kept_;
};

// Requests of one kind: sent, answered as expected, answered otherwise,
// never answered; the slowest reply.
struct Tally {
  std::atomic<std::uint64_t> sent{0}, answered{0}, wrong{0}, unanswered{0};
  std::atomic<std::int64_t> slowest_us{0};
  void took(Clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    auto seen = slowest_us.load();
    while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
    }
  }
};

// Kinds are fixed before the threads start; the map is only read afterwards.
std::map<std::string, Tally> g_tallies;
Examples g_wrong_replies, g_unanswered;

struct EventCounts {
  std::atomic<std::uint64_t> mem_add{0}, mem_change{0}, mem_remove{0};
  std::atomic<std::uint64_t> loop_made{0}, loop_removed{0}, loop_taken{0}, loop_flashes{0};
  std::atomic<std::uint64_t> loop_add{0}, loop_change{0}, loop_remove{0};
  std::atomic<std::uint64_t> write_failures{0};
} g_events;

struct ClientCounts {
  std::atomic<std::uint64_t> sessions{0}, pipelined{0}, cut_in_length{0}, cut_in_body{0}, left_before_reply{0},
      connect_only{0}, stalled{0}, stalled_closed{0}, monitors{0}, monitor_frames{0}, monitor_lost{0},
      slow_monitors{0}, connect_failures{0}, user_sessions{0}, limit_rounds{0}, limit_served{0}, limit_refused{0};
} g_clients;

struct LogCounts {
  std::atomic<std::uint64_t> lines{0}, errors{0}, warns{0}, expected_warns{0}, others{0};
  Examples error_lines, unexpected_warns;
} g_log;

// ---------------------------------------------------------------- helpers

std::optional<long> descriptor_count(pid_t pid) {
  std::error_code ec;
  long count = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec))
    ++count;
  if (ec) return std::nullopt;
  return count;
}

std::optional<long> status_field_kib(pid_t pid, const std::string& field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream in(line.substr(field.size() + 1));
    long value = 0;
    in >> value;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> kernel_seqnum() {
  std::ifstream in("/sys/kernel/uevent_seqnum");
  std::uint64_t value = 0;
  if (!(in >> value)) return std::nullopt;
  return value;
}

bool write_uevent(const fs::path& device_dir, const std::string& action) {
  const int fd = ::open((device_dir / "uevent").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, action.data(), action.size()) == static_cast<ssize_t>(action.size());
  ::close(fd);
  return ok;
}

void write_file(const fs::path& path, const std::string& text) {
  // Written beside and renamed: a reload never reads half a file.
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  std::ofstream(tmp) << text;
  fs::rename(tmp, path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sleeps up to `d`, in steps, returning early when `stop` holds.
void nap(Clock::duration d, const std::function<bool()>& stop) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && !stop()) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

// ---------------------------------------------------------------- the gate

// Lets the load pause while the daemon is measured idle: every worker holds
// the gate for one operation at a time.
class Gate {
 public:
  bool enter(const std::function<bool()>& stop) {
    std::unique_lock lock(mutex_);
    while (paused_ && !stop()) changed_.wait_for(lock, 100ms);
    if (stop()) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --active_;
    changed_.notify_all();
  }
  bool pause(Clock::duration limit) {
    std::unique_lock lock(mutex_);
    paused_ = true;
    return changed_.wait_for(lock, limit, [&] { return active_ == 0; });
  }
  void resume() {
    std::lock_guard lock(mutex_);
    paused_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool paused_ = false;
  int active_ = 0;
};

// ---------------------------------------------------------------- requests

enum class Expect { Null, List, Object, BadRequest, ObjectOrBadRequest, PermissionDenied };

const std::string kPermissionDeniedReply = R"({"error":"/Tessaro/PermissionDenied@TESSARO_LITE_1"})";

struct Case {
  std::string kind;  // a tally name
  std::string body;
  Expect expect;
  int weight;
};

bool fits(Expect expect, const std::string& reply) {
  switch (expect) {
    case Expect::Null:
      return reply == "null";
    case Expect::BadRequest:
      return reply == kBadRequestReply;
    case Expect::PermissionDenied:
      return reply == kPermissionDeniedReply;
    case Expect::List: {
      const auto json = nlohmann::json::parse(reply, nullptr, false);
      return json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); });
    }
    case Expect::Object:
    case Expect::ObjectOrBadRequest: {
      if (expect == Expect::ObjectOrBadRequest && reply == kBadRequestReply) return true;
      const auto json = nlohmann::json::parse(reply, nullptr, false);
      return json.is_object() && json.contains("DEVPATH");
    }
  }
  return false;
}

std::string nested_not(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"Not":)";
  text += R"("True")";
  text.append(static_cast<std::size_t>(depth), '}');
  return text;
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  if (text.size() > 160) out += fmt::format("...({} bytes)", text.size());
  return out;
}

std::vector<Case> request_cases(const fs::path& dev_root) {
  using korvid::testing::conditions::all;
  using korvid::testing::conditions::match;
  std::vector<Case> cases;
  auto valid = [&](const std::string& kind, std::string body, Expect expect, int weight) {
    cases.push_back({kind, std::move(body), expect, weight});
  };
  auto invalid = [&](const std::string& kind, std::string body, int weight = 1) {
    cases.push_back({kind, std::move(body), Expect::BadRequest, weight});
  };
  // Trigger walks only the fake sysfs tree (KORVID_SYSFS_ROOT).
  valid("Trigger", request(kTrigger, R"(["devices","change"])"), Expect::Null, 2);
  valid("Trigger", request(kTrigger, R"(["devices","add"])"), Expect::Null, 1);
  valid("Trigger", request(kTrigger, R"(["all","remove"])"), Expect::Null, 1);
  valid("Trigger", request(kTrigger, R"(["subsystem","change"])"), Expect::Null, 1);
  valid("ReloadRules", R"({"method":")" + kReload + R"("})", Expect::Null, 1);
  valid("ReloadRules", R"([")" + kReload + R"(",null])", Expect::Null, 1);
  valid("ListDevices", request(kList, R"("True")"), Expect::List, 4);
  valid("ListDevices", request(kList, match("SUBSYSTEM", "block")), Expect::List, 3);
  valid("ListDevices", request(kList, R"({"PartMatch":["DEVNAME","loop"]})"), Expect::List, 2);
  valid("ListDevices", request(kList, R"({"Match":["DEVNAME",["{DEVNAME}"]]})"), Expect::List, 1);
  valid("ListDevices", request(kList, R"({"Any":[{"Match":["DEVNAME","null"]},{"Not":"True"},{"All":[]}]})"),
        Expect::List, 1);
  valid("ListDevices", request(kList, nested_not(126)), Expect::List, 1);  // 127 levels with the request
  {
    // Close to the largest frame: two thousand conditions.
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back(match("DEVNAME", fmt::format("x{}", i)));
    valid("ListDevices", request(kList, all(many)), Expect::List, 1);
  }
  valid("WaitForIdle", request(kIdle), Expect::Null, 2);
  valid("WaitForIdle", R"({"params":null,"id":7,"method":")" + kIdle + R"("})", Expect::Null, 1);
  valid("Settle", request(kSettle), Expect::Null, 2);
  valid("GetDevice", request(kGetDevice, quoted("/devices/virtual/mem/null")), Expect::ObjectOrBadRequest, 2);
  valid("GetDevice", request(kGetDevice, quoted((dev_root / "zero").string())), Expect::ObjectOrBadRequest, 1);
  valid("GetDevice", request(kGetDevice, quoted("/devices/no/such/device")), Expect::BadRequest, 1);
  // The filter the run started with: every WARN and ERROR line stays visible.
  valid("SetLogFilter", request(kSetLogFilter, quoted("warn")), Expect::Null, 1);
  valid("SetLogFilter", request(kSetLogFilter, quoted("warn,korvid::ipc=warn")), Expect::Null, 1);

  invalid("invalid: empty body", "");
  invalid("invalid: not a request", "null");
  invalid("invalid: not a request", "42");
  invalid("invalid: not a request", "{}");
  invalid("invalid: not a request", "[]");
  invalid("invalid: bad JSON", R"({"method":)");
  invalid("invalid: bad JSON", R"({"method" "x"})");
  invalid("invalid: bad JSON", "[,]");
  invalid("invalid: unknown method", request("/quennetos/Korvid/Reboot@KORVID_0.1.0"));
  invalid("invalid: unknown method", request("/quennetos/Korvid/Settle@KORVID_0.2.0"));
  invalid("invalid: unknown method", request("/quennetos/korvid/settle@KORVID_0.1.0"));
  invalid("invalid: wrong params", request(kTrigger, R"("devices")"));
  invalid("invalid: wrong params", request(kTrigger, R"(["devices"])"));
  invalid("invalid: wrong params", request(kTrigger, R"(["devices",1])"));
  invalid("invalid: wrong params", request(kReload, "{}"));
  invalid("invalid: wrong params", request(kIdle, "[]"));
  invalid("invalid: wrong params", request(kList, "null"));
  invalid("invalid: wrong params", request(kList, R"({"Match":["a"]})"));
  invalid("invalid: wrong params", request(kList, R"("Maybe")"));
  invalid("invalid: wrong params", request(kGetDevice, "5"));
  invalid("invalid: wrong params", request(kSetLogFilter, R"(["warn"])"));
  invalid("invalid: wrong params", request(kMonitor, "3"));
  invalid("invalid: bad Trigger action", request(kTrigger, R"(["devices","Add"])"));
  invalid("invalid: bad Trigger action", request(kTrigger, R"(["devices","add "])"));
  invalid("invalid: bad log filter", request(kSetLogFilter, quoted("korvid=loud")));
  invalid("invalid: duplicate key", R"({"method":")" + kIdle + R"(","method":")" + kIdle + R"("})");
  invalid("invalid: trailing data", request(kIdle) + " {}");
  invalid("invalid: non-UTF-8", "{\"method\":\"" + kSettle + "\xff\"}");
  invalid("invalid: non-UTF-8", request(kGetDevice, "\"\xc3\x28\""));
  invalid("invalid: NUL byte", request(kIdle) + std::string(1, '\0'));
  invalid("invalid: too deep", request(kList, nested_not(127)));
  invalid("invalid: 64 KiB", std::string(65535, '['));
  invalid("invalid: 64 KiB", "\"" + std::string(65533, 'a') + "\"");
  return cases;
}

// What a user other than root may and may not ask.
std::vector<Case> user_cases() {
  return {
      {"user: ListDevices", request(kList, R"("True")"), Expect::List, 3},
      {"user: ListDevices", request(kList, R"j({"PartMatch":["DEVNAME","(loop|null)"]})j"), Expect::List, 2},
      {"user: WaitForIdle", request(kIdle), Expect::Null, 2},
      {"user: Settle", request(kSettle), Expect::Null, 1},
      {"user: refused", request(kTrigger, R"(["devices","change"])"), Expect::PermissionDenied, 1},
      {"user: refused", request(kReload), Expect::PermissionDenied, 1},
      {"user: refused", request(kGetDevice, quoted("/devices/virtual/mem/null")), Expect::PermissionDenied, 1},
      {"user: refused", request(kSetLogFilter, quoted("warn")), Expect::PermissionDenied, 1},
      {"user: refused", request(kMonitor), Expect::PermissionDenied, 1},
      {"user: invalid", R"({"method":)", Expect::BadRequest, 1},
  };
}

// ---------------------------------------------------------------- the run

// A sanitizer report, say: shown whole (up to 64 KiB), it is the finding.
void print_stderr(const std::string& text) {
  if (text.empty()) return;
  std::printf("\nThe daemon's stderr:\n%s\n", text.substr(0, 65536).c_str());
  std::fflush(stdout);
}

struct LoopSlot {
  int number;
  std::unique_ptr<korvid::testing::LoopDevice> device;  // set while it exists
  bool foreign = false;                                 // another process holds the number
  bool ever_made = false;
  // Events this run caused for it, for the command check.
  std::uint64_t adds = 0, changes = 0, removes = 0;
  fs::path sys_dir() const { return fmt::format("/sys/devices/virtual/block/loop{}", number); }
  std::string name() const { return fmt::format("loop{}", number); }
  std::string devpath() const { return fmt::format("/devices/virtual/block/loop{}", number); }
};

struct Sample {
  double seconds;
  long fds, rss_kib, threads;
};

class Soak {
 public:
  explicit Soak(Options options) : options_(std::move(options)), rng_seed_(options_.seed) {}
  // However the run ended, the machine is left as it was.
  ~Soak() {
    if (!cleaned_) cleanup_machine();
  }

  int run();

 private:
  bool stopping() const { return g_signal != 0 || daemon_died_.load() || aborted_.load(); }
  // A worker whose body throws fails the run and stops it, rather than
  // ending the process with loop devices left behind.
  template <class Body>
  std::thread guarded(std::string name, Body body) {
    return std::thread([this, name = std::move(name), body = std::move(body)]() mutable {
      try {
        body();
      } catch (const std::exception& e) {
        fail(fmt::format("{}: {}", name, e.what()));
        aborted_ = true;
      }
    });
  }
  bool load_over() const { return stopping() || !loading_.load(); }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  void prepare();
  void start_daemon();
  void on_line(const std::string& line);

  void mem_worker(unsigned seed);
  void loop_worker(unsigned seed);
  void reload_worker();
  void client_worker(unsigned seed);
  void user_worker(unsigned seed);
  void user_connection_limit();
  void sampler();

  void client_session(std::mt19937& rng);
  void client_cut(std::mt19937& rng);
  void client_monitor(std::mt19937& rng, bool slow);
  void client_stall();
  void send_case(Client& client, const Case& c);
  void expect_reply(const Case& c, const std::optional<std::string>& reply, Clock::time_point sent_at);

  std::optional<Sample> measure_idle(const std::string& label);
  std::string call(const std::string& body, std::chrono::milliseconds limit = 120s);
  std::vector<std::string> registered();
  std::optional<nlohmann::json> properties(const std::string& devpath);
  std::vector<std::string> check_devices(bool after_cleanup);
  void check_until_clean(const std::string& what, bool after_cleanup);
  void check_fake_sysfs();
  void check_commands();
  void cleanup_machine();
  void report(const std::optional<Sample>& baseline, const std::optional<Sample>& last);

  Options options_;
  unsigned rng_seed_;
  std::unique_ptr<korvid::testing::TempDir> work_;
  fs::path dev_root_, rule_dir_, marks_, fake_sys_, outside_;
  std::unique_ptr<korvid::testing::DaemonProcess> daemon_;
  std::vector<Case> cases_, user_cases_;
  std::discrete_distribution<std::size_t> pick_case_, pick_user_case_;
  std::vector<std::string> mem_names_;
  std::mutex loops_mutex_;
  std::vector<LoopSlot> loops_;
  Gate gate_;
  std::atomic<bool> loading_{true}, daemon_died_{false}, aborted_{false};
  bool cleaned_ = false;
  std::atomic<std::uint64_t> reload_generation_{0};
  Clock::time_point started_;
  std::mutex samples_mutex_;
  std::vector<Sample> samples_;
  std::optional<std::uint64_t> seqnum_start_, seqnum_end_;
  int loop_base_ = 0;
};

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

  // The fake sysfs tree that Trigger walks. A link leads out of it into a
  // directory the walk must never reach.
  for (int i = 0; i < 40; ++i) {
    const fs::path dir = fake_sys_ / "devices/virtual/soak" / fmt::format("dev{}", i);
    fs::create_directories(dir / "power");
    std::ofstream(dir / "uevent");
  }
  fs::create_directories(fake_sys_ / "kernel");
  std::ofstream(fake_sys_ / "kernel/uevent");
  std::ofstream(outside_ / "uevent") << "untouched";
  fs::create_directory_symlink(outside_, fake_sys_ / "devices/virtual/soak/escape");

  mem_names_ = korvid::testing::mem_devices();
  loop_base_ = 8000 + static_cast<int>(::getpid() % 60) * 16;
  for (int i = 0; i < options_.loops; ++i) loops_.push_back(LoopSlot{loop_base_ + i, nullptr});

  cases_ = request_cases(dev_root_);
  std::vector<double> weights;
  for (const auto& c : cases_) {
    weights.push_back(c.weight);
    g_tallies[c.kind];
  }
  for (const char* kind : {"Monitor", "ReloadRules", "Settle", "ListDevices", "GetDevice"}) g_tallies[kind];
  pick_case_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  user_cases_ = user_cases();
  weights.clear();
  for (const auto& c : user_cases_) {
    weights.push_back(c.weight);
    g_tallies[c.kind];
  }
  pick_user_case_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
}

void Soak::on_line(const std::string& line) {
  ++g_log.lines;
  // "<timestamp>  WARN korvid::device: message"
  std::istringstream in(line);
  std::string stamp, level;
  in >> stamp >> level;
  if (level == "ERROR") {
    ++g_log.errors;
    g_log.error_lines.add(line);
  } else if (level == "WARN") {
    ++g_log.warns;
    const bool churn = line.find("Failed to parse rule file") != std::string::npos &&
                       line.find("90-churn.rules") != std::string::npos;
    const bool failing_command = line.find("80-soak.rules\" failed") != std::string::npos;
    if (churn || failing_command) ++g_log.expected_warns;
    else g_log.unexpected_warns.add(line);
  } else {
    ++g_log.others;
  }
}

void Soak::start_daemon() {
  korvid::testing::DaemonProcess::LineHandler handler = [this](const std::string& line) { on_line(line); };
  daemon_ = std::make_unique<korvid::testing::DaemonProcess>(
      std::map<std::string, std::optional<std::string>>{
          {"KORVID_DEV_ROOT", dev_root_.string()},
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

// ---------------------------------------------------------------- event load

void Soak::mem_worker(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> which(0, mem_names_.size() - 1);
  auto next_burst = Clock::now() + 15s;
  while (!load_over()) {
    if (!gate_.enter([&] { return load_over(); })) break;
    if (Clock::now() >= next_burst) {
      // Now and then a burst: many events in flight at once.
      next_burst = Clock::now() + 15s;
      for (int i = 0; i < 400; ++i) {
        if (write_uevent(korvid::testing::kMem / mem_names_[which(rng)], "change")) ++g_events.mem_change;
        else ++g_events.write_failures;
      }
    }
    const fs::path dir = korvid::testing::kMem / mem_names_[which(rng)];
    const int p = percent(rng);
    auto announce = [&](const char* action, std::atomic<std::uint64_t>& count) {
      if (write_uevent(dir, action)) ++count;
      else ++g_events.write_failures;
    };
    if (p < 60) {
      announce("change", g_events.mem_change);
    } else if (p < 80) {
      announce("add", g_events.mem_add);
    } else {
      // Gone only for a moment: every listener on the machine hears it.
      announce("remove", g_events.mem_remove);
      announce("add", g_events.mem_add);
    }
    gate_.leave();
    nap(25ms, [&] { return load_over(); });
  }
}

void Soak::loop_worker(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> which(0, loops_.size() - 1);
  while (!load_over()) {
    if (!gate_.enter([&] { return load_over(); })) break;
    {
      std::lock_guard lock(loops_mutex_);
      auto& slot = loops_[which(rng)];
      const int p = percent(rng);
      if (slot.foreign) {
      } else if (!slot.device) {
        auto device = std::make_unique<korvid::testing::LoopDevice>(slot.number);
        if (device->made()) {
          slot.ever_made = true;
          ++slot.adds;
          ++g_events.loop_made;
          // Sometimes gone at once: its "remove" follows its "add" closely.
          if (p < 15 && device->remove()) {
            ++slot.removes;
            ++g_events.loop_removed;
            ++g_events.loop_flashes;
          } else {
            slot.device = std::move(device);
          }
        } else if (device->error() == EEXIST) {
          slot.foreign = true;
          ++g_events.loop_taken;
        }
      } else if (p < 25) {
        if (slot.device->remove()) {
          slot.device.reset();
          ++slot.removes;
          ++g_events.loop_removed;
        }
      } else if (p < 80) {
        if (write_uevent(slot.sys_dir(), "change")) {
          ++slot.changes;
          ++g_events.loop_change;
        } else {
          ++g_events.write_failures;
        }
      } else {
        if (write_uevent(slot.sys_dir(), "remove")) {
          ++slot.removes;
          ++g_events.loop_remove;
        }
        if (write_uevent(slot.sys_dir(), "add")) {
          ++slot.adds;
          ++g_events.loop_add;
        } else {
          ++g_events.write_failures;
        }
      }
    }
    gate_.leave();
    nap(60ms, [&] { return load_over(); });
  }
}

void Soak::reload_worker() {
  while (!load_over()) {
    nap(3s, [&] { return load_over(); });
    if (!gate_.enter([&] { return load_over(); })) break;
    const auto generation = ++reload_generation_;
    // Every fifth file does not parse: the reload skips it with a warning.
    write_file(rule_dir_ / "90-churn.rules",
               generation % 5 == 0 ? std::string("[ Rule(when: Match(\"SUBSYSTEM\"\n")
                                   : fmt::format("[ Rule(when: Match(\"SUBSYSTEM\", \"mem\"), "
                                                 "do: [Set(\"SOAK_GENERATION\", \"{}\")]) ]\n",
                                                 generation));
    Client client(kSocket);
    if (!client.connected()) {
      ++g_clients.connect_failures;
    } else {
      client.set_receive_timeout(120s);
      send_case(client, Case{"ReloadRules", request(kReload), Expect::Null, 0});
    }
    gate_.leave();
  }
}

// ---------------------------------------------------------------- IPC load

void Soak::expect_reply(const Case& c, const std::optional<std::string>& reply, Clock::time_point sent_at) {
  auto& tally = g_tallies.at(c.kind);
  if (!reply) {
    ++tally.unanswered;
    g_unanswered.add(fmt::format("{}: {}", c.kind, printable(c.body)));
    return;
  }
  tally.took(Clock::now() - sent_at);
  if (fits(c.expect, *reply)) {
    ++tally.answered;
  } else {
    ++tally.wrong;
    g_wrong_replies.add(fmt::format("{}: {} -> {}", c.kind, printable(c.body), printable(*reply)));
  }
}

void Soak::send_case(Client& client, const Case& c) {
  ++g_tallies.at(c.kind).sent;
  const auto sent_at = Clock::now();
  const bool sent = client.send(c.body);
  expect_reply(c, sent ? client.receive() : std::nullopt, sent_at);
}

void Soak::client_session(std::mt19937& rng) {
  Client client(kSocket);
  if (!client.connected()) {
    ++g_clients.connect_failures;
    return;
  }
  ++g_clients.sessions;
  client.set_receive_timeout(120s);
  const int requests = std::uniform_int_distribution<int>(1, 12)(rng);
  if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
    // Back to back: the replies come in the order of the requests.
    ++g_clients.pipelined;
    std::vector<const Case*> batch;
    std::string bytes;
    for (int i = 0; i < std::min(requests, 4); ++i) {
      batch.push_back(&cases_[pick_case_(rng)]);
      bytes += korvid::ipc::testing::frame(batch.back()->body);
      ++g_tallies.at(batch.back()->kind).sent;
    }
    const auto sent_at = Clock::now();
    const bool sent = client.send_raw(bytes);
    for (const auto* c : batch) expect_reply(*c, sent ? client.receive() : std::nullopt, sent_at);
    return;
  }
  for (int i = 0; i < requests && !stopping(); ++i) send_case(client, cases_[pick_case_(rng)]);
}

void Soak::client_cut(std::mt19937& rng) {
  Client client(kSocket);
  if (!client.connected()) {
    ++g_clients.connect_failures;
    return;
  }
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      client.send_raw(std::string(1, '\x40'));  // one of the two length bytes
      ++g_clients.cut_in_length;
      break;
    case 1: {
      const auto& body = cases_[pick_case_(rng)].body;
      const auto whole = korvid::ipc::testing::frame(body.empty() ? std::string("null") : body);
      client.send_raw(whole.substr(0, 2 + (whole.size() - 2) / 2));
      ++g_clients.cut_in_body;
      break;
    }
    case 2:
      client.send(request(kList, R"("True")"));  // the reply goes to a closed socket
      ++g_clients.left_before_reply;
      break;
    default:
      ++g_clients.connect_only;
      break;
  }
}

void Soak::client_monitor(std::mt19937& rng, bool slow) {
  Client client(kSocket);
  if (!client.connected()) {
    ++g_clients.connect_failures;
    return;
  }
  ++g_clients.monitors;
  static const std::vector<std::string> params = {"null", R"j({"Match":["SUBSYSTEM","(mem|block)"]})j",
                                                  R"({"PartMatch":["DEVNAME","loop"]})"};
  const Case c{"Monitor", request(kMonitor, params[std::uniform_int_distribution<std::size_t>(0, 2)(rng)]),
               Expect::Null, 0};
  client.set_receive_timeout(30s);
  send_case(client, c);
  if (slow) {
    // Reads nothing for a while: the daemon must drop, not queue without end.
    ++g_clients.slow_monitors;
    nap(std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 12000)(rng)), [&] { return stopping(); });
  }
  client.set_receive_timeout(200ms);
  const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(rng));
  while (Clock::now() < until) {
    const auto frame = client.receive();
    if (!frame) continue;
    ++g_clients.monitor_frames;
    const auto json = nlohmann::json::parse(*frame, nullptr, false);
    if (!json.is_object() || !json.contains("DEVPATH") || !json.contains("ACTION")) {
      g_wrong_replies.add("Monitor frame: " + printable(*frame));
      ++g_tallies.at("Monitor").wrong;
    } else if (json.contains("lost")) {
      g_clients.monitor_lost += json["lost"].get<std::uint64_t>();
    }
  }
}

// A frame that stays incomplete: the daemon closes the connection after its
// frame time limit (10 s).
void Soak::client_stall() {
  Client client(kSocket);
  if (!client.connected()) {
    ++g_clients.connect_failures;
    return;
  }
  ++g_clients.stalled;
  const auto whole = korvid::ipc::testing::frame(request(kSettle));
  client.send_raw(whole.substr(0, 5));
  client.set_receive_timeout(25s);
  if (client.sees_end_of_stream()) ++g_clients.stalled_closed;
  else fail("a connection with an incomplete frame stayed open for 25 s");
}

void Soak::client_worker(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 999);
  std::uniform_int_distribution<int> pause(0, 2 * options_.pause_ms);
  while (!load_over()) {
    if (!gate_.enter([&] { return load_over(); })) break;
    const int p = percent(rng);
    if (p < 750) client_session(rng);
    else if (p < 900) client_cut(rng);
    else if (p < 985) client_monitor(rng, false);
    else if (p < 997) client_monitor(rng, true);
    else client_stall();
    gate_.leave();
    nap(std::chrono::milliseconds(pause(rng)), [&] { return load_over(); });
  }
}

// A client that is not root, on this thread only: the raw system calls
// change the credentials of the calling thread, where glibc's wrappers would
// change every thread's. The kernel records them at connect.
void Soak::user_worker(unsigned seed) {
  constexpr long kNobody = 65534;
  if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
      ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
    fail(fmt::format("could not become uid {} on the user client thread: {}", kNobody, std::strerror(errno)));
    return;
  }
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> percent(0, 99);
  auto next_limit_round = Clock::now() + 20s;
  while (!load_over()) {
    if (!gate_.enter([&] { return load_over(); })) break;
    if (Clock::now() >= next_limit_round) {
      next_limit_round = Clock::now() + 20s;
      user_connection_limit();
    } else {
      Client client(kSocket);
      if (!client.connected()) {
        ++g_clients.connect_failures;
      } else {
        ++g_clients.user_sessions;
        client.set_receive_timeout(120s);
        const int requests = std::uniform_int_distribution<int>(1, 8)(rng);
        for (int i = 0; i < requests && !stopping(); ++i) send_case(client, user_cases_[pick_user_case_(rng)]);
      }
    }
    gate_.leave();
    nap(std::chrono::milliseconds(percent(rng)), [&] { return load_over(); });
  }
}

// A user other than root holds at most 64 connections; further ones are
// closed at accept. Connections of this user that the daemon has not yet
// seen closing still count, so fewer may be served, never more.
void Soak::user_connection_limit() {
  constexpr int kTried = 70, kLimit = 64;
  ++g_clients.limit_rounds;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTried; ++i) clients.push_back(std::make_unique<Client>(kSocket));
  int served = 0, refused = 0;
  for (auto& client : clients) {
    client->set_receive_timeout(60s);
    const auto reply = client->connected() ? client->call(request(kIdle)) : std::string("<no connection>");
    if (reply == "null") ++served;
    else if (reply == "<no reply>" || reply == "<send failed>" || reply == "<no connection>") ++refused;
    else g_wrong_replies.add("connection limit: " + printable(reply));
  }
  g_clients.limit_served += static_cast<std::uint64_t>(served);
  g_clients.limit_refused += static_cast<std::uint64_t>(refused);
  if (served > kLimit || served + refused != kTried)
    fail(fmt::format("connection limit: {} of {} connections of one user served, {} refused", served, kTried,
                     refused));
  // The daemon counts a connection until it has seen it close: wait until it
  // serves this user again, or the sessions that follow would be refused.
  clients.clear();
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until && !stopping()) {
    Client probe(kSocket);
    probe.set_receive_timeout(10s);
    if (probe.connected() && probe.call(request(kIdle)) == "null") return;
    std::this_thread::sleep_for(100ms);
  }
  fail("connection limit: a user's connections still counted 30 s after they closed");
}

void Soak::sampler() {
  auto next = Clock::now();
  while (!stopping() && loading_.load()) {
    int status;
    if (::waitpid(daemon_->pid(), &status, WNOHANG) == daemon_->pid()) {
      fail(fmt::format("the daemon ended during the run (wait status {:#x})", status));
      daemon_died_ = true;
      break;
    }
    const auto fds = descriptor_count(daemon_->pid());
    const auto rss = status_field_kib(daemon_->pid(), "VmRSS");
    const auto threads = status_field_kib(daemon_->pid(), "Threads");
    if (fds && rss) {
      std::lock_guard lock(samples_mutex_);
      samples_.push_back({elapsed(), *fds, *rss, threads.value_or(0)});
    }
    next += std::chrono::seconds(options_.sample_seconds);
    while (Clock::now() < next && !stopping() && loading_.load()) std::this_thread::sleep_for(50ms);
  }
}

// ---------------------------------------------------------------- checks

std::string Soak::call(const std::string& body, std::chrono::milliseconds limit) {
  Client client(kSocket);
  if (!client.connected()) return "<no connection>";
  client.set_receive_timeout(limit);
  return client.call(body);
}

std::vector<std::string> Soak::registered() {
  const auto json = nlohmann::json::parse(call(request(kList, R"("True")")), nullptr, false);
  if (!json.is_array()) throw std::runtime_error("ListDevices gave no list");
  return json.get<std::vector<std::string>>();
}

std::optional<nlohmann::json> Soak::properties(const std::string& devpath) {
  auto json = nlohmann::json::parse(call(request(kGetDevice, quoted(devpath))), nullptr, false);
  if (!json.is_object() || json.contains("error")) return std::nullopt;
  return json;
}

std::vector<std::string> split_list(const std::string& value) {
  std::vector<std::string> items;
  std::string item;
  for (char c : value) {
    if (c == '\0') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

std::string prop(const nlohmann::json& properties, const std::string& key) {
  const auto it = properties.find(key);
  return it != properties.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One pass of the device checks; the faults found.
std::vector<std::string> Soak::check_devices(bool after_cleanup) {
  std::vector<std::string> faults;
  const auto paths = registered();
  const std::set<std::string> known(paths.begin(), paths.end());
  std::set<std::string> listed_links, nodes;
  for (const auto& path : paths) {
    const auto props = properties(path);
    if (!props) continue;  // removed meanwhile
    for (auto& link : split_list(prop(*props, "SYMLINKS"))) listed_links.insert(fs::path(link).lexically_normal().string());
    const auto node = prop(*props, "DEVNODE");
    if (!node.empty()) nodes.insert(fs::path(node).lexically_normal().string());
  }

  std::lock_guard lock(loops_mutex_);
  for (const auto& slot : loops_) {
    if (slot.foreign || !slot.ever_made) continue;
    const fs::path node = dev_root_ / slot.name();
    const fs::path own_link = dev_root_ / "soak/block" / slot.name();
    struct stat st{};
    if (slot.device) {
      if (!known.contains(slot.devpath())) {
        faults.push_back(slot.name() + " exists but is not registered");
        continue;
      }
      const auto props = properties(slot.devpath());
      if (!props) {
        faults.push_back(slot.name() + ": GetDevice gave no properties");
        continue;
      }
      if (::lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) faults.push_back(slot.name() + ": no block node");
      const auto links = split_list(prop(*props, "SYMLINKS"));
      std::set<std::string> wanted = {own_link.string()};
      if (const auto seq = prop(*props, "DISKSEQ"); !seq.empty())
        wanted.insert((dev_root_ / "disk/by-diskseq" / seq).string());
      for (const auto& w : wanted)
        if (std::find(links.begin(), links.end(), w) == links.end())
          faults.push_back(slot.name() + ": SYMLINKS lacks " + w);
      for (const auto& link : links) {
        struct stat target{}, ls{};
        if (::lstat(link.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode) || ::stat(link.c_str(), &target) != 0 ||
            ::stat(node.c_str(), &st) != 0 || target.st_rdev != st.st_rdev || !S_ISBLK(target.st_mode))
          faults.push_back(slot.name() + ": link " + link + " does not lead to its node");
      }
    } else {
      if (known.contains(slot.devpath())) faults.push_back(slot.name() + " was removed but is still registered");
      if (::lstat(node.c_str(), &st) == 0) faults.push_back(slot.name() + " was removed but its node is left");
      if (::lstat(own_link.c_str(), &st) == 0) faults.push_back(slot.name() + " was removed but its link is left");
    }
  }
  if (after_cleanup) return faults;

  // Every link and node below the device root belongs to a registered device.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dev_root_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto path = it->path().lexically_normal();
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      if (!listed_links.contains(path.string())) faults.push_back("link without a device: " + path.string());
      else if (!fs::exists(path, ec)) faults.push_back("dangling link: " + path.string());
    } else if (fs::is_block_file(status) || fs::is_character_file(status)) {
      if (!nodes.contains(path.string())) faults.push_back("node without a device: " + path.string());
    }
  }
  return faults;
}

// Foreign events may be in flight at any moment: a fault counts only if it
// is still there after a further Settle.
void Soak::check_until_clean(const std::string& what, bool after_cleanup) {
  std::vector<std::string> faults;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(1s);
    if (call(request(kSettle)) != "null") {
      faults = {"Settle did not answer null"};
      continue;
    }
    try {
      faults = check_devices(after_cleanup);
    } catch (const std::exception& e) {
      faults = {e.what()};
    }
    if (faults.empty()) break;
  }
  std::printf("check %-44s %s\n", what.c_str(), faults.empty() ? "ok" : "FAILED");
  for (std::size_t i = 0; i < faults.size() && i < 12; ++i) std::printf("    %s\n", faults[i].c_str());
  if (!faults.empty()) fail(fmt::format("{}: {} faults, first: {}", what, faults.size(), faults.front()));
}

void Soak::check_fake_sysfs() {
  std::vector<std::string> faults;
  if (read_file(outside_ / "uevent") != "untouched") faults.push_back("the walk followed a link out of the tree");
  if (g_tallies.at("Trigger").answered > 0) {
    for (int i = 0; i < 40; ++i) {
      const auto text = read_file(fake_sys_ / "devices/virtual/soak" / fmt::format("dev{}/uevent", i));
      if (text != "add" && text != "change" && text != "remove")
        faults.push_back(fmt::format("dev{}/uevent holds \"{}\"", i, printable(text)));
    }
  }
  std::printf("check %-44s %s\n", "Trigger walks of the fake sysfs tree", faults.empty() ? "ok" : "FAILED");
  for (const auto& f : faults) std::printf("    %s\n", f.c_str());
  if (!faults.empty()) fail("Trigger: " + faults.front());
}

// Each event of a loop device numbered ...3 runs a command that appends its
// action to a file: at least as many lines as events this run caused
// (other processes may cause more).
void Soak::check_commands() {
  std::vector<std::string> faults;
  std::uint64_t lines_seen = 0;
  std::lock_guard lock(loops_mutex_);
  for (const auto& slot : loops_) {
    if (slot.foreign || slot.number % 10 != 3) continue;
    std::map<std::string, std::uint64_t> seen;
    std::ifstream in(marks_ / slot.name());
    for (std::string line; std::getline(in, line);) ++seen[line], ++lines_seen;
    if (seen["add"] < slot.adds || seen["change"] < slot.changes || seen["remove"] < slot.removes)
      faults.push_back(fmt::format("{}: commands ran add {} change {} remove {}, events caused add {} change {} remove {}",
                                   slot.name(), seen["add"], seen["change"], seen["remove"], slot.adds, slot.changes,
                                   slot.removes));
  }
  std::printf("check %-44s %s (%llu command lines)\n", "rule commands ran for every event", faults.empty() ? "ok" : "FAILED",
              static_cast<unsigned long long>(lines_seen));
  for (const auto& f : faults) std::printf("    %s\n", f.c_str());
  if (!faults.empty()) fail("commands: " + faults.front());
}

// The daemon idle: no load, every event handled, its connections closed
// (its descriptor count unchanged for 3 s).
std::optional<Sample> Soak::measure_idle(const std::string& label) {
  if (!gate_.pause(180s)) fail(label + ": the load did not pause within 180 s");
  if (call(request(kSettle)) != "null") fail(label + ": Settle did not answer null");
  const auto pid = daemon_->pid();
  auto last = descriptor_count(pid);
  auto steady_since = Clock::now();
  const auto limit = Clock::now() + 60s;
  while (Clock::now() - steady_since < 3s && Clock::now() < limit && !stopping()) {
    std::this_thread::sleep_for(200ms);
    const auto now = descriptor_count(pid);
    if (now != last) steady_since = Clock::now();
    last = now;
  }
  const auto rss = status_field_kib(pid, "VmRSS");
  const auto threads = status_field_kib(pid, "Threads");
  if (!last || !rss) return std::nullopt;
  Sample s{elapsed(), *last, *rss, threads.value_or(0)};
  std::printf("[%7.1fs] idle %-8s fds %ld  RSS %ld KiB  threads %ld\n", s.seconds, label.c_str(), s.fds, s.rss_kib,
              s.threads);
  std::fflush(stdout);
  return s;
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
        ++g_events.loop_removed;
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    if (slot.device) std::fprintf(stderr, "korvid_soak: could not remove %s\n", slot.name().c_str());
  }
  for (const auto& name : mem_names_) write_uevent(korvid::testing::kMem / name, "add");
}

void print_curve(const std::vector<Sample>& samples) {
  std::printf("\nDescriptors and RSS under load (every sample = one reading of /proc):\n");
  std::printf("  %9s %6s %10s %8s\n", "time", "fds", "RSS KiB", "threads");
  const std::size_t shown = 16;
  const std::size_t step = std::max<std::size_t>(1, samples.size() / shown);
  for (std::size_t i = 0; i < samples.size(); i += step) {
    const auto& s = samples[i];
    std::printf("  %8.0fs %6ld %10ld %8ld\n", s.seconds, s.fds, s.rss_kib, s.threads);
  }
  if (!samples.empty() && (samples.size() - 1) % step != 0) {
    const auto& s = samples.back();
    std::printf("  %8.0fs %6ld %10ld %8ld\n", s.seconds, s.fds, s.rss_kib, s.threads);
  }
  if (!samples.empty()) {
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end(),
                                              [](const Sample& a, const Sample& b) { return a.rss_kib < b.rss_kib; });
    const auto [flo, fhi] = std::minmax_element(samples.begin(), samples.end(),
                                                [](const Sample& a, const Sample& b) { return a.fds < b.fds; });
    std::printf("  range: fds %ld..%ld, RSS %ld..%ld KiB over %zu samples\n", flo->fds, fhi->fds, lo->rss_kib,
                hi->rss_kib, samples.size());
  }
}

void Soak::report(const std::optional<Sample>& baseline, const std::optional<Sample>& last) {
  const double seconds = elapsed();
  std::printf("\n==== korvid soak: %.0f s (load %d s), %d clients, seed %u ====\n", seconds, options_.seconds,
              options_.clients, rng_seed_);
  std::printf("\nEvents caused:\n");
  std::printf("  mem uevent writes: add %llu, change %llu, remove %llu\n",
              static_cast<unsigned long long>(g_events.mem_add.load()),
              static_cast<unsigned long long>(g_events.mem_change.load()),
              static_cast<unsigned long long>(g_events.mem_remove.load()));
  std::printf("  loop devices (loop%d..loop%d): made %llu, removed %llu (%llu of them at once), numbers held by "
              "others %llu\n",
              loop_base_, loop_base_ + options_.loops - 1, static_cast<unsigned long long>(g_events.loop_made.load()),
              static_cast<unsigned long long>(g_events.loop_removed.load()),
              static_cast<unsigned long long>(g_events.loop_flashes.load()),
              static_cast<unsigned long long>(g_events.loop_taken.load()));
  std::printf("  loop uevent writes: add %llu, change %llu, remove %llu; failed writes %llu\n",
              static_cast<unsigned long long>(g_events.loop_add.load()),
              static_cast<unsigned long long>(g_events.loop_change.load()),
              static_cast<unsigned long long>(g_events.loop_remove.load()),
              static_cast<unsigned long long>(g_events.write_failures.load()));
  if (seqnum_start_ && seqnum_end_)
    std::printf("  kernel uevents meanwhile (all processes): %llu\n",
                static_cast<unsigned long long>(*seqnum_end_ - *seqnum_start_));
  std::printf("  rule reloads by the reloader: %llu\n", static_cast<unsigned long long>(reload_generation_.load()));

  std::printf("\nRequests (answered = the reply the method promises):\n");
  std::printf("  %-30s %9s %9s %6s %11s %11s\n", "kind", "sent", "answered", "wrong", "unanswered", "slowest ms");
  for (const auto& [kind, t] : g_tallies) {
    if (t.sent == 0) continue;
    std::printf("  %-30s %9llu %9llu %6llu %11llu %11.1f\n", kind.c_str(),
                static_cast<unsigned long long>(t.sent.load()), static_cast<unsigned long long>(t.answered.load()),
                static_cast<unsigned long long>(t.wrong.load()), static_cast<unsigned long long>(t.unanswered.load()),
                t.slowest_us.load() / 1000.0);
  }
  std::printf("  connections: sessions %llu (pipelined %llu), cut in length %llu, cut in body %llu, left before "
              "reply %llu, connect only %llu,\n    stalled frames %llu (closed by the daemon %llu), monitors %llu "
              "(slow readers %llu, frames %llu, lost %llu), connect failures %llu\n",
              static_cast<unsigned long long>(g_clients.sessions.load()),
              static_cast<unsigned long long>(g_clients.pipelined.load()),
              static_cast<unsigned long long>(g_clients.cut_in_length.load()),
              static_cast<unsigned long long>(g_clients.cut_in_body.load()),
              static_cast<unsigned long long>(g_clients.left_before_reply.load()),
              static_cast<unsigned long long>(g_clients.connect_only.load()),
              static_cast<unsigned long long>(g_clients.stalled.load()),
              static_cast<unsigned long long>(g_clients.stalled_closed.load()),
              static_cast<unsigned long long>(g_clients.monitors.load()),
              static_cast<unsigned long long>(g_clients.slow_monitors.load()),
              static_cast<unsigned long long>(g_clients.monitor_frames.load()),
              static_cast<unsigned long long>(g_clients.monitor_lost.load()),
              static_cast<unsigned long long>(g_clients.connect_failures.load()));
  std::printf("  as uid 65534: sessions %llu; 70 connections at once %llu times: served %llu, closed at accept %llu\n",
              static_cast<unsigned long long>(g_clients.user_sessions.load()),
              static_cast<unsigned long long>(g_clients.limit_rounds.load()),
              static_cast<unsigned long long>(g_clients.limit_served.load()),
              static_cast<unsigned long long>(g_clients.limit_refused.load()));
  for (const auto& e : g_wrong_replies.kept()) std::printf("    wrong: %s\n", e.c_str());
  for (const auto& e : g_unanswered.kept()) std::printf("    unanswered: %s\n", e.c_str());

  std::printf("\nDaemon log: %llu lines, ERROR %llu, WARN %llu (expected %llu)\n",
              static_cast<unsigned long long>(g_log.lines.load()), static_cast<unsigned long long>(g_log.errors.load()),
              static_cast<unsigned long long>(g_log.warns.load()),
              static_cast<unsigned long long>(g_log.expected_warns.load()));
  for (const auto& l : g_log.error_lines.kept()) std::printf("    %s\n", l.c_str());
  for (const auto& l : g_log.unexpected_warns.kept()) std::printf("    unexpected: %s\n", l.c_str());

  {
    std::lock_guard lock(samples_mutex_);
    print_curve(samples_);
  }
  if (baseline && last)
    std::printf("  idle after the first minute: fds %ld, RSS %ld KiB; idle at the end: fds %ld, RSS %ld KiB "
                "(allowed: fds +-%ld, RSS <= %ld KiB)\n",
                baseline->fds, baseline->rss_kib, last->fds, last->rss_kib, kFdMargin,
                static_cast<long>(baseline->rss_kib * kRssFactor) + kRssSlackKiB);

  std::printf("\n");
  if (g_failures.empty()) {
    std::printf("RESULT: all checks passed\n");
  } else {
    std::printf("RESULT: %zu checks FAILED\n", g_failures.size());
    for (const auto& f : g_failures) std::printf("  - %s\n", f.c_str());
  }
  std::fflush(stdout);
}

int Soak::run() {
  if (rng_seed_ == 0) rng_seed_ = std::random_device{}();
  prepare();
  seqnum_start_ = kernel_seqnum();
  start_daemon();
  started_ = Clock::now();
  std::printf("korvid soak: %d s, %d clients, loop devices loop%d..loop%d, seed %u, work dir %s\n", options_.seconds,
              options_.clients, loop_base_, loop_base_ + options_.loops - 1, rng_seed_, work_->path().c_str());
  std::fflush(stdout);
  for (const auto& name : mem_names_) write_uevent(korvid::testing::kMem / name, "add");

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
      std::uint64_t sent = 0;
      for (const auto& [kind, t] : g_tallies) sent += t.sent;
      std::lock_guard lock(samples_mutex_);
      std::printf("[%7.1fs] requests %llu, mem writes %llu, loops made %llu, fds %ld, RSS %ld KiB\n", elapsed(),
                  static_cast<unsigned long long>(sent),
                  static_cast<unsigned long long>(g_events.mem_add + g_events.mem_change + g_events.mem_remove),
                  static_cast<unsigned long long>(g_events.loop_made.load()),
                  samples_.empty() ? -1 : samples_.back().fds, samples_.empty() ? -1 : samples_.back().rss_kib);
      std::fflush(stdout);
    }
  }
  loading_ = false;
  gate_.resume();
  for (auto& t : threads) t.join();

  if (g_signal != 0) {
    std::printf("interrupted: cleaning up\n");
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

  std::printf("[%7.1fs] load stopped; checking\n", elapsed());
  std::fflush(stdout);
  // Whatever the last synthetic event was, announce every device of this
  // run once more, then check what the daemon made of it all.
  for (const auto& name : mem_names_) write_uevent(korvid::testing::kMem / name, "add");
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

  if (baseline && last) {
    if (std::labs(last->fds - baseline->fds) > kFdMargin)
      fail(fmt::format("descriptors: {} idle after the first minute, {} at the end", baseline->fds, last->fds));
    if (last->rss_kib > static_cast<long>(baseline->rss_kib * kRssFactor) + kRssSlackKiB)
      fail(fmt::format("RSS: {} KiB idle after the first minute, {} KiB at the end", baseline->rss_kib,
                       last->rss_kib));
  } else {
    fail("the daemon's descriptors and RSS could not be measured");
  }
  for (const auto& [kind, t] : g_tallies) {
    if (t.wrong > 0) fail(fmt::format("{}: {} unexpected replies", kind, t.wrong.load()));
    if (t.unanswered > 0) fail(fmt::format("{}: {} requests never answered", kind, t.unanswered.load()));
  }
  if (g_log.errors > 0) fail(fmt::format("the daemon logged {} ERROR lines", g_log.errors.load()));

  const auto status = daemon_->interrupt(20s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    fail(fmt::format("the daemon did not exit with status 0 on SIGINT (wait status {})",
                     status ? fmt::format("{:#x}", *status) : std::string("none")));
  const auto err = daemon_->stderr_text();
  if (!err.empty()) fail("the daemon wrote to stderr: " + printable(err));
  report(baseline, last);
  print_stderr(err);
  return g_failures.empty() ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: korvid_soak [--seconds N] [--clients N] [--loops N] [--baseline-seconds N]\n"
               "                   [--sample-seconds N] [--pause-ms N] [--seed N] [--shipped-rules DIR]\n"
               "                   [--daemon PATH] [--max-in-flight N]\n");
  return 2;
}

}  // namespace
}  // namespace korvid::soak

int main(int argc, char** argv) {
  using namespace korvid::soak;
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    try {
      if (arg == "--seconds") options.seconds = std::stoi(value);
      else if (arg == "--clients") options.clients = std::stoi(value);
      else if (arg == "--loops") options.loops = std::stoi(value);
      else if (arg == "--baseline-seconds") options.baseline_seconds = std::stoi(value);
      else if (arg == "--sample-seconds") options.sample_seconds = std::stoi(value);
      else if (arg == "--pause-ms") options.pause_ms = std::stoi(value);
      else if (arg == "--seed") options.seed = static_cast<unsigned>(std::stoul(value));
      else if (arg == "--shipped-rules") options.shipped_rules = value;
      else if (arg == "--daemon") options.daemon = value;
      else if (arg == "--max-in-flight") options.max_in_flight = value;
      else return usage();
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (options.seconds < 10 || options.clients < 1 || options.loops < 1 || options.loops > 16 ||
      options.sample_seconds < 1)
    return usage();
  if (::geteuid() != 0) {
    std::fprintf(stderr, "korvid_soak: needs root (loop devices, uevent files)\n");
    return 2;
  }
  struct sigaction action{};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Soak soak(options);
    return soak.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvid_soak: %s\n", e.what());
    return 2;
  }
}
