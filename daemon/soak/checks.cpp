// The soak's checks, after the load: the loop devices of this run against
// the daemon's registry, nodes and links; Trigger's walks of the fake sysfs
// tree; the rule commands; the daemon idle (descriptors, RSS); the replies
// and the log; the daemon's exit. A failed check is added to the tallies'
// failures and printed as it is found.

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "machine.hpp"
#include "soak.hpp"

namespace korvid::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvid::ipc::testing::Client;

namespace {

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

}  // namespace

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
  fmt::print("check {:<44} {}\n", what, faults.empty() ? "ok" : "FAILED");
  for (std::size_t i = 0; i < faults.size() && i < 12; ++i) fmt::print("    {}\n", faults[i]);
  if (!faults.empty()) fail(fmt::format("{}: {} faults, first: {}", what, faults.size(), faults.front()));
}

void Soak::check_fake_sysfs() {
  std::vector<std::string> faults;
  if (read_file(outside_ / "uevent") != "untouched") faults.push_back("the walk followed a link out of the tree");
  if (tallies_.requests.at("Trigger").answered > 0) {
    for (int i = 0; i < 40; ++i) {
      // Trigger writes over the start of the file without truncating it (as
      // sysfs needs), so a short action after a long one leaves the long
      // one's tail: the text starts with the last action written.
      const auto text = read_file(fake_sys_ / "devices/virtual/soak" / fmt::format("dev{}/uevent", i));
      if (!text.starts_with("add") && !text.starts_with("change") && !text.starts_with("remove"))
        faults.push_back(fmt::format("dev{}/uevent holds \"{}\"", i, printable(text)));
    }
  }
  fmt::print("check {:<44} {}\n", "Trigger walks of the fake sysfs tree", faults.empty() ? "ok" : "FAILED");
  for (const auto& f : faults) fmt::print("    {}\n", f);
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
  fmt::print("check {:<44} {} ({} command lines)\n", "rule commands ran for every event",
             faults.empty() ? "ok" : "FAILED", lines_seen);
  for (const auto& f : faults) fmt::print("    {}\n", f);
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
  fmt::print("[{:7.1f}s] idle {:<8} fds {}  RSS {} KiB  threads {}\n", s.seconds, label, s.fds, s.rss_kib, s.threads);
  std::fflush(stdout);
  return s;
}


// The daemon idle at the end against idle after the first minute; every
// reply as its method promises; no ERROR line.
void Soak::check_figures(const std::optional<Sample>& baseline, const std::optional<Sample>& last) {
  if (baseline && last) {
    if (std::labs(last->fds - baseline->fds) > kFdMargin)
      fail(fmt::format("descriptors: {} idle after the first minute, {} at the end", baseline->fds, last->fds));
    if (last->rss_kib > rss_allowed_kib(baseline->rss_kib))
      fail(fmt::format("RSS: {} KiB idle after the first minute, {} KiB at the end", baseline->rss_kib,
                       last->rss_kib));
  } else {
    fail("the daemon's descriptors and RSS could not be measured");
  }
  for (const auto& [kind, t] : tallies_.requests) {
    if (t.wrong > 0) fail(fmt::format("{}: {} unexpected replies", kind, t.wrong.load()));
    if (t.unanswered > 0) fail(fmt::format("{}: {} requests never answered", kind, t.unanswered.load()));
  }
  if (tallies_.log.errors > 0) fail(fmt::format("the daemon logged {} ERROR lines", tallies_.log.errors.load()));
}

// Exit status 0 on SIGINT, nothing on stderr.
std::string Soak::check_exit() {
  const auto status = daemon_->interrupt(20s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    fail(fmt::format("the daemon did not exit with status 0 on SIGINT (wait status {})",
                     status ? fmt::format("{:#x}", *status) : std::string("none")));
  auto err = daemon_->stderr_text();
  if (!err.empty()) fail("the daemon wrote to stderr: " + printable(err));
  return err;
}

}  // namespace korvid::soak
