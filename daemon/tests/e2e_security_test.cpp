// End-to-end: what the built daemon lets a local user other than root do and
// cost, and which links a real device owns.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "file_text.hpp"
#include "loop_device.hpp"
#include "mem_devices.hpp"
#include "test_client.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;
using korvid::ipc::testing::Client;
using Clock = std::chrono::steady_clock;

const std::string kDenied = R"({"error":"/Tessaro/PermissionDenied@TESSARO_LITE_1"})";

// A child process running as `uid` (and the same gid); `body` writes what
// it saw into the pipe it is given. fork is safe here: glibc's malloc
// survives it.
class AsUser {
 public:
  AsUser(uid_t uid, const std::function<void(int report)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
      body(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    report_ = fds[0];
  }
  ~AsUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  // The next line the child reported; empty once it is gone.
  std::string line() {
    std::string text;
    char c;
    while (::read(report_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// Whether a ListDevices reply is a list of DEVPATHs, each once.
::testing::AssertionResult is_device_list(const std::string& reply) {
  const auto listing = nlohmann::json::parse(reply, nullptr, false);
  if (!listing.is_array()) return ::testing::AssertionFailure() << "not a JSON list: " << reply;
  std::vector<std::string> seen;
  for (const auto& item : listing) {
    if (!item.is_string() || !item.get<std::string>().starts_with("/devices/"))
      return ::testing::AssertionFailure() << "not a DEVPATH: " << item.dump();
    if (std::find(seen.begin(), seen.end(), item.get<std::string>()) != seen.end())
      return ::testing::AssertionFailure() << "listed twice: " << item.dump();
    seen.push_back(item.get<std::string>());
  }
  return ::testing::AssertionSuccess();
}

void report(int fd, const std::string& text) {
  const std::string line = text + "\n";
  (void)::write(fd, line.data(), line.size());
}

class SecurityE2E : public DaemonFixture {
 protected:
  SecurityE2E()
      : DaemonFixture({.log_filter = "korvid::ipc=debug,rule::engine=debug", .reannounce_mem_devices = true}) {}

  TempDir sysfs_;
};

TEST_F(SecurityE2E, OnlyRootMayTriggerOrReload) {
  // A device of a class, with an empty uevent file as sysfs shows it: the
  // trigger writes into it and never truncates it.
  std::filesystem::create_directories(sysfs_ / "devices/fake");
  std::ofstream(sysfs_ / "devices/fake/uevent").flush();
  std::filesystem::create_directories(sysfs_ / "class/fake");
  std::filesystem::create_symlink("../../devices/fake", sysfs_ / "class/fake/fake");
  auto daemon = start({{"KORVID_SYSFS_ROOT", sysfs_.path().string()}});
  rule_file("50-late.rules", "[]");

  AsUser nobody(65534, [](int out) {
    Client client(kSocket);
    report(out, client.call(request(kTrigger, R"(["devices","add"])")));
    report(out, client.call(request(kReload)));
    report(out, client.call(request(kGetDevice, R"("/devices/virtual/mem/null")")));
    report(out, client.call(request(kSetLogFilter, R"("trace")")));
    report(out, client.call(request(kMonitor)));
    // Reading and waiting stay open to everybody, on the same connection.
    report(out, client.call(request(kIdle)));
    report(out, client.call(request(kList, R"("True")")));
  });
  for (const char* method : {"Trigger", "ReloadRules", "GetDevice", "SetLogFilter", "Monitor"})
    EXPECT_EQ(nobody.line(), kDenied) << method;
  EXPECT_EQ(nobody.line(), "null");
  EXPECT_TRUE(is_device_list(nobody.line()));
  EXPECT_EQ(read_text(sysfs_ / "devices/fake/uevent"), "");
  EXPECT_TRUE(daemon->wait_for_line("Refused \"" + kTrigger + "\" for uid 65534: only root may call it"));
  EXPECT_TRUE(daemon->wait_for_line("Refused \"" + kReload + "\" for uid 65534: only root may call it"));
  EXPECT_FALSE(daemon->wait_for_line("50-late.rules", 200ms));  // no reload happened

  // Root is served.
  EXPECT_EQ(call(request(kTrigger, R"(["devices","add"])")), "null");
  EXPECT_EQ(read_text(sysfs_ / "devices/fake/uevent"), "add");
  EXPECT_EQ(call(request(kReload)), "null");
  EXPECT_TRUE(daemon->wait_for_line("50-late.rules"));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// More hostile work from one user than the daemon has threads: heavy
// patterns, idle and half-sent connections, more connections than allowed.
// Root's requests and real events are still served promptly.
TEST_F(SecurityE2E, AHostileUserCannotStallRootOrEvents) {
  rule_file("50-mem.rules", R"([ Rule(when: Match("DEVNAME", "null"), actions: [Add("SYMLINKS", ["{DEVROOT}/hostile-test/null"])]) ])");
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return Client(kSocket).connected(); }));
  // Registered devices make every template pattern count once per device.
  for (const auto& name : mem_devices())
    if (name != "null") announce(kMem / name, "add");
  ASSERT_EQ(settle(), "null");

  AsUser nobody(65534, [](int out) {
    std::vector<std::unique_ptr<Client>> held;
    // Heavy ListDevices: thousands of distinct patterns that are expensive
    // to compile, on a few connections.
    std::string items;
    for (int i = 0; items.size() < 60000; ++i)
      items += (items.empty() ? "" : ",") + (i % 2 ? fmt::format(R"({{"Match":["DEVNAME","\\pL{{100}}x{}"]}})", i)
                                                     : fmt::format(R"({{"Match":["DEVNAME",["\\pL{{100}}y{}"]]}})", i));
    const std::string heavy = request(kList, R"({"Any":[)" + items + "]}");
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<Client>(kSocket));
      held.back()->send(heavy);
    }
    // Half-sent frames and idle connections, beyond the per-user limit.
    for (int i = 0; i < 30; ++i) {
      held.push_back(std::make_unique<Client>(kSocket));
      held.back()->send_raw(std::string(1, '\x10'));
    }
    for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<Client>(kSocket));
    report(out, "loaded");
    ::pause();
  });
  ASSERT_EQ(nobody.line(), "loaded");

  auto timed = [](const std::string& body) {
    const auto started = Clock::now();
    const std::string reply = call(body);
    return std::make_pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
  };
  const auto [idle, idle_time] = timed(request(kIdle));
  const auto [listed, list_time] = timed(request(kList, R"("True")"));
  EXPECT_EQ(idle, "null");
  EXPECT_TRUE(is_device_list(listed));
  const auto announced = Clock::now();
  announce(kMem / "null", "add");
  ASSERT_TRUE(eventually([&] { return std::filesystem::is_symlink(root_ / "hostile-test/null"); }, 20s));
  const auto event_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - announced);
  std::printf("under hostile load: WaitForIdle %lld ms, ListDevices \"True\" %lld ms, real event handled in %lld ms\n",
              static_cast<long long>(idle_time.count()), static_cast<long long>(list_time.count()),
              static_cast<long long>(event_time.count()));
  // Generous bounds: they catch a stalled daemon (seconds to minutes), not
  // a slow machine.
  EXPECT_LT(idle_time, 2s);
  EXPECT_LT(list_time, 2s);
  EXPECT_LT(event_time, 5s);
  EXPECT_TRUE(daemon->wait_for_line("Refused connection with { uid=65534"));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// Lowers this process's soft descriptor limit while it lives, so that a
// daemon started meanwhile inherits the lower limit.
class LoweredDescriptorLimit {
 public:
  explicit LoweredDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const rlimit lowered{soft, saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Opens up to `count` connections and asks WaitForIdle on each, keeping
// them open; reports how many were answered, then waits to be killed. It
// stops at the first unanswered one: the rest would be refused too.
void hold_connections(int out, int count) {
  std::vector<std::unique_ptr<Client>> held;
  int served = 0;
  for (int i = 0; i < count; ++i) {
    held.push_back(std::make_unique<Client>(kSocket));
    if (held.back()->call(request(kIdle)) != "null") break;
    ++served;
  }
  report(out, std::to_string(served));
  ::pause();
}

// A user with a range of subordinate uids can connect as many users. With
// the daemon's descriptor limit at 256, all users other than root together
// hold at most 128 connections and root at most 64; what is left serves
// root's requests and real events, whose rule commands need descriptors too.
TEST_F(SecurityE2E, ManyUsersTogetherCannotTakeTheDescriptorsOfRootAndEvents) {
  TempDir out;
  const auto marker = out / "provided";
  rule_file("50-provider.rules", R"([
    Rule(when: All([Match("ACTION", "change"), Match("DEVNAME", "null")]),
         actions: [UseProvider("PROVIDED", ["echo provided"]), Command(["echo {PROVIDED} >> )" + marker.string() +
                                                                          R"("])]),
  ])");
  std::unique_ptr<DaemonProcess> daemon;
  {
    LoweredDescriptorLimit lowered(256);
    daemon = start();
  }
  announce(kMem / "null", "add");
  ASSERT_EQ(settle(), "null");

  // Four users with 64 connections each, one after another: the first two
  // fill the 128 places.
  std::vector<std::unique_ptr<AsUser>> users;
  int served = 0;
  for (uid_t uid = 20001; uid <= 20004; ++uid) {
    users.push_back(std::make_unique<AsUser>(uid, [](int out) { hold_connections(out, 64); }));
    const std::string count = users.back()->line();
    ASSERT_FALSE(count.empty()) << "uid " << uid;
    served += std::stoi(count);
  }
  EXPECT_EQ(served, 128);
  EXPECT_TRUE(daemon->wait_for_line("Refused connection with { uid=20003"));
  EXPECT_TRUE(daemon->wait_for_line("users other than root have 128 connections open"));

  // Root is served, and a real event runs its rule's commands.
  auto timed = [](const std::string& body) {
    const auto started = Clock::now();
    const std::string reply = call(body);
    return std::make_pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
  };
  const auto [settled, settle_time] = timed(request(kSettle));
  const auto [listed, list_time] = timed(request(kList, R"("True")"));
  EXPECT_EQ(settled, "null");
  EXPECT_TRUE(is_device_list(listed));
  std::printf("users other than root at their limit: Settle %lld ms, ListDevices \"True\" %lld ms\n",
              static_cast<long long>(settle_time.count()), static_cast<long long>(list_time.count()));
  auto provided = [&] {
    const auto lines = read_lines(marker);
    return std::find(lines.begin(), lines.end(), "provided") != lines.end();
  };
  announce(kMem / "null", "change");
  EXPECT_TRUE(eventually(provided, 20s));

  // Root at its own limit too: its next connection is refused, and events
  // still find the descriptors they need.
  std::vector<std::unique_ptr<Client>> root_held;
  for (int i = 0; i < 64; ++i) {
    root_held.push_back(std::make_unique<Client>(kSocket));
    ASSERT_EQ(root_held.back()->call(request(kIdle)), "null") << "root connection " << i;
  }
  Client one_too_many(kSocket);
  EXPECT_TRUE(one_too_many.sees_end_of_stream());
  EXPECT_TRUE(daemon->wait_for_line("root has 64 connections open"));
  std::filesystem::remove(marker);
  announce(kMem / "null", "change");
  EXPECT_TRUE(eventually(provided, 20s));
  EXPECT_EQ(root_held.front()->call(request(kSettle)), "null");

  // Places come back as connections end.
  root_held.pop_back();
  users.clear();
  EXPECT_TRUE(eventually([] { return call(request(kSettle)) == "null"; }));
  EXPECT_TRUE(eventually([] { return AsUser(20005, [](int out) { hold_connections(out, 1); }).line() == "1"; }));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

// One user floods the client thread with requests that need far more work
// than a request may cost (distinct template patterns, each costly to
// compile, more than the pattern cache keeps): each is refused with
// BadRequest once its budget is spent. Another user who asks meanwhile takes
// the next turn: it waits for the flood's running request and at most one
// more, not for the whole flood.
TEST_F(SecurityE2E, AHeavyRequestStopsAtItsBudgetAndUsersTakeTurns) {
  auto daemon = start();
  for (const auto& name : mem_devices()) announce(kMem / name, "add");
  ASSERT_EQ(settle(), "null");

  std::string items;
  for (int i = 0; items.size() < 60000; ++i)
    items += (items.empty() ? "" : ",") + fmt::format(R"({{"Match":["DEVNAME",["\\pL\\pL\\pLx{}"]]}})", i);
  const std::string heavy = request(kList, R"({"Any":[)" + items + "]}");
  // Each request on a connection (and a process) of its own; each reports
  // its reply and when it came.
  auto ask = [](const std::string& body) {
    return [body](int out) {
      Client client(kSocket);
      client.send(body);
      report(out, "sent");
      report(out, client.receive().value_or("<no reply>"));
      report(out, std::to_string(Clock::now().time_since_epoch().count()));
    };
  };
  constexpr int kFlood = 8;
  std::vector<std::unique_ptr<AsUser>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<AsUser>(20011, ask(heavy)));
    ASSERT_EQ(flood.back()->line(), "sent");
  }
  struct Answer {
    std::string reply;
    long long time = 0;
  };
  auto answer_of = [](AsUser& asker) {
    Answer answer;
    answer.reply = asker.line();
    answer.time = std::strtoll(asker.line().c_str(), nullptr, 10);
    return answer;
  };
  // The first of the flood is answered: the rest are waiting their turns.
  std::vector<Answer> flood_answers;
  flood_answers.push_back(answer_of(*flood.front()));
  AsUser other(20012, ask(request(kList, R"("True")")));
  ASSERT_EQ(other.line(), "sent");
  const Answer other_answer = answer_of(other);
  for (int i = 1; i < kFlood; ++i) flood_answers.push_back(answer_of(*flood[i]));

  EXPECT_TRUE(is_device_list(other_answer.reply));
  ASSERT_GT(other_answer.time, 0);
  int answered_later = 0;
  for (const Answer& answer : flood_answers) {
    EXPECT_EQ(answer.reply, korvid::ipc::testing::kBadRequestReply);
    EXPECT_GT(answer.time, 0);
    if (answer.time > other_answer.time) ++answered_later;
  }
  // Of the seven still waiting, one may be running and one may hold the
  // same turn; the others come after.
  EXPECT_GE(answered_later, kFlood - 3);
  EXPECT_TRUE(
      daemon->wait_for_line("Refused \"" + kList + "\" for uid 20011: it needs more work than a request may cost"));
  EXPECT_FALSE(daemon->wait_for_line("for uid 20012", 100ms));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(SecurityE2E, TwoRealDevicesClaimingOneLink) {
  rule_file("50-shared.rules", R"([
    Rule(when: All([Match("ACTION", "add"), Match("DEVNAME", "loop98[0-9][0-9]")]),
         actions: [Add("SYMLINKS", ["{DEVROOT}/by-test/shared"]), Add("SYMLINKS", ["{DEVROOT}/by-test/a-file"])]),
  ])");
  std::filesystem::create_directories(root_ / "by-test");
  std::ofstream(root_ / "by-test/a-file") << "not a link";
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return Client(kSocket).connected(); }));
  const int base = 9800 + (::getpid() % 50) * 2;
  auto link = [&] {
    std::error_code ec;
    return std::filesystem::read_symlink(root_ / "by-test/shared", ec).filename().string();
  };

  auto first = std::make_unique<LoopDevice>(base);
  if (!first->made()) GTEST_SKIP() << "no loop device could be made here";
  ASSERT_EQ(settle(), "null");
  auto second = std::make_unique<LoopDevice>(base + 1);
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(link(), first->name());

  second->remove();  // the waiting device goes: the holder keeps the link
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(link(), first->name());

  second = std::make_unique<LoopDevice>(base + 1);
  ASSERT_EQ(settle(), "null");
  const std::string second_name = second->name();
  first->remove();  // the holder goes: the link passes on
  ASSERT_EQ(settle(), "null");
  EXPECT_EQ(link(), second_name);

  second->remove();  // none left
  ASSERT_EQ(settle(), "null");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ / "by-test/shared")));
  EXPECT_EQ(read_text(root_ / "by-test/a-file"), "not a link");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

}  // namespace
}  // namespace korvid::testing
