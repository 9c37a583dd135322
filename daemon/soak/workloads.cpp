// The soak's load: real kernel events (mem devices' uevent files, loop
// devices made and removed, their uevent files), rule reloads, and IPC
// clients of every kind, as root and as another user. Each worker runs on a
// thread of its own until the load is over, entering the gate for one
// operation at a time.

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "machine.hpp"
#include "mem_devices.hpp"
#include "soak.hpp"

namespace korvid::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

void Soak::mem_worker(unsigned seed) {
  auto& events = tallies_.events;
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
        if (write_uevent(korvid::testing::kMem / mem_names_[which(rng)], "change")) ++events.mem_change;
        else ++events.write_failures;
      }
    }
    const fs::path dir = korvid::testing::kMem / mem_names_[which(rng)];
    const int p = percent(rng);
    auto announce = [&](const char* action, std::atomic<std::uint64_t>& count) {
      if (write_uevent(dir, action)) ++count;
      else ++events.write_failures;
    };
    if (p < 60) {
      announce("change", events.mem_change);
    } else if (p < 80) {
      announce("add", events.mem_add);
    } else {
      // Gone only for a moment: every listener on the machine hears it.
      announce("remove", events.mem_remove);
      announce("add", events.mem_add);
    }
    gate_.leave();
    nap(25ms, [&] { return load_over(); });
  }
}

void Soak::loop_worker(unsigned seed) {
  auto& events = tallies_.events;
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
          ++events.loop_made;
          // Sometimes gone at once: its "remove" follows its "add" closely.
          if (p < 15 && device->remove()) {
            ++slot.removes;
            ++events.loop_removed;
            ++events.loop_flashes;
          } else {
            slot.device = std::move(device);
          }
        } else if (device->error() == EEXIST) {
          slot.foreign = true;
          ++events.loop_taken;
        }
      } else if (p < 25) {
        if (slot.device->remove()) {
          slot.device.reset();
          ++slot.removes;
          ++events.loop_removed;
        }
      } else if (p < 80) {
        if (write_uevent(slot.sys_dir(), "change")) {
          ++slot.changes;
          ++events.loop_change;
        } else {
          ++events.write_failures;
        }
      } else {
        if (write_uevent(slot.sys_dir(), "remove")) {
          ++slot.removes;
          ++events.loop_remove;
        }
        if (write_uevent(slot.sys_dir(), "add")) {
          ++slot.adds;
          ++events.loop_add;
        } else {
          ++events.write_failures;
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
      ++tallies_.clients.connect_failures;
    } else {
      client.set_receive_timeout(120s);
      send_case(client, Case{"ReloadRules", request(kReload), Expect::Null, 0});
    }
    gate_.leave();
  }
}

// ---------------------------------------------------------------- IPC load

void Soak::expect_reply(const Case& c, const std::optional<std::string>& reply, Clock::time_point sent_at) {
  auto& tally = tallies_.requests.at(c.kind);
  if (!reply) {
    ++tally.unanswered;
    tallies_.unanswered.add(fmt::format("{}: {}", c.kind, printable(c.body)));
    return;
  }
  tally.took(Clock::now() - sent_at);
  if (fits(c.expect, *reply)) {
    ++tally.answered;
  } else {
    ++tally.wrong;
    tallies_.wrong_replies.add(fmt::format("{}: {} -> {}", c.kind, printable(c.body), printable(*reply)));
  }
}

void Soak::send_case(Client& client, const Case& c) {
  ++tallies_.requests.at(c.kind).sent;
  const auto sent_at = Clock::now();
  const bool sent = client.send(c.body);
  expect_reply(c, sent ? client.receive() : std::nullopt, sent_at);
}

void Soak::client_session(std::mt19937& rng) {
  Client client(kSocket);
  if (!client.connected()) {
    ++tallies_.clients.connect_failures;
    return;
  }
  ++tallies_.clients.sessions;
  client.set_receive_timeout(120s);
  const int requests = std::uniform_int_distribution<int>(1, 12)(rng);
  if (std::uniform_int_distribution<int>(0, 4)(rng) == 0) {
    // Back to back: the replies come in the order of the requests.
    ++tallies_.clients.pipelined;
    std::vector<const Case*> batch;
    std::string bytes;
    for (int i = 0; i < std::min(requests, 4); ++i) {
      batch.push_back(&cases_[pick_case_(rng)]);
      bytes += korvid::ipc::testing::frame(batch.back()->body);
      ++tallies_.requests.at(batch.back()->kind).sent;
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
    ++tallies_.clients.connect_failures;
    return;
  }
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      client.send_raw(std::string(1, '\x40'));  // one of the two length bytes
      ++tallies_.clients.cut_in_length;
      break;
    case 1: {
      const auto& body = cases_[pick_case_(rng)].body;
      const auto whole = korvid::ipc::testing::frame(body.empty() ? std::string("null") : body);
      client.send_raw(whole.substr(0, 2 + (whole.size() - 2) / 2));
      ++tallies_.clients.cut_in_body;
      break;
    }
    case 2:
      client.send(request(kList, R"("True")"));  // the reply goes to a closed socket
      ++tallies_.clients.left_before_reply;
      break;
    default:
      ++tallies_.clients.connect_only;
      break;
  }
}

void Soak::client_monitor(std::mt19937& rng, bool slow) {
  Client client(kSocket);
  if (!client.connected()) {
    ++tallies_.clients.connect_failures;
    return;
  }
  ++tallies_.clients.monitors;
  static const std::vector<std::string> params = {"null", R"j({"Match":["SUBSYSTEM","(mem|block)"]})j",
                                                  R"({"PartMatch":["DEVNAME","loop"]})"};
  const Case c{"Monitor", request(kMonitor, params[std::uniform_int_distribution<std::size_t>(0, 2)(rng)]),
               Expect::Null, 0};
  client.set_receive_timeout(30s);
  send_case(client, c);
  if (slow) {
    // Reads nothing for a while: the daemon must drop, not queue without end.
    ++tallies_.clients.slow_monitors;
    nap(std::chrono::milliseconds(std::uniform_int_distribution<int>(3000, 12000)(rng)), [&] { return stopping(); });
  }
  client.set_receive_timeout(200ms);
  const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(rng));
  while (Clock::now() < until) {
    const auto frame = client.receive();
    if (!frame) continue;
    ++tallies_.clients.monitor_frames;
    const auto json = nlohmann::json::parse(*frame, nullptr, false);
    if (!json.is_object() || !json.contains("DEVPATH") || !json.contains("ACTION")) {
      tallies_.wrong_replies.add("Monitor frame: " + printable(*frame));
      ++tallies_.requests.at("Monitor").wrong;
    } else if (json.contains("lost")) {
      tallies_.clients.monitor_lost += json["lost"].get<std::uint64_t>();
    }
  }
}

// A frame that stays incomplete: the daemon closes the connection after its
// frame time limit (10 s).
void Soak::client_stall() {
  Client client(kSocket);
  if (!client.connected()) {
    ++tallies_.clients.connect_failures;
    return;
  }
  ++tallies_.clients.stalled;
  const auto whole = korvid::ipc::testing::frame(request(kSettle));
  client.send_raw(whole.substr(0, 5));
  client.set_receive_timeout(25s);
  if (client.sees_end_of_stream()) ++tallies_.clients.stalled_closed;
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
        ++tallies_.clients.connect_failures;
      } else {
        ++tallies_.clients.user_sessions;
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
  ++tallies_.clients.limit_rounds;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTried; ++i) clients.push_back(std::make_unique<Client>(kSocket));
  int served = 0, refused = 0;
  for (auto& client : clients) {
    client->set_receive_timeout(60s);
    const auto reply = client->connected() ? client->call(request(kIdle)) : std::string("<no connection>");
    if (reply == "null") ++served;
    else if (reply == "<no reply>" || reply == "<send failed>" || reply == "<no connection>") ++refused;
    else tallies_.wrong_replies.add("connection limit: " + printable(reply));
  }
  tallies_.clients.limit_served += static_cast<std::uint64_t>(served);
  tallies_.clients.limit_refused += static_cast<std::uint64_t>(refused);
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

}  // namespace korvid::soak
