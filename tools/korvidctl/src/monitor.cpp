/*
 * Streams the daemon's event feed, and optionally the kernel's own uevents, until Ctrl-C or until
 * the daemon closes the connection. run parses the optional condition and binds the netlink socket
 * before opening a session, then sends one Monitor request whose reply must be null. After that, a
 * single poll loop watches both descriptors. Daemon frames are printed raw with --json or as one
 * line from feed_line, and kernel datagrams go through print_kernel_event. The SIGINT handler sets
 * the shared interrupted flag, which the loop checks on every turn.
 */
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"
#include "kobject_uevent/kobject_uevent.hpp"
#include "rule/notation.hpp"
#include "session.hpp"

namespace korvidctl {
namespace {

using nlohmann::json;

// Written by the signal handler and read by the poll loop; atomic, so the write from the handler
// is seen.
std::atomic<bool> interrupted{false};

void on_interrupt(int) { interrupted = true; }

// Ctrl-C ends the feed: poll returns with EINTR, and the loop ends with 0.
void catch_interrupt() {
  struct sigaction action{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll must return
  ::sigaction(SIGINT, &action, nullptr);
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // The milliseconds within the current second: 12345 ms since the epoch gives 345, printed as
  // ".345".
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// One readable line for a frame of the daemon's feed.
std::string feed_line(const json& frame) {
  // Missing keys print as empty text. The action is padded to six columns so that device paths
  // line up.
  std::string line = fmt::format("{} {:<6} {} ({})", now_text(), text_of(frame.value("ACTION", json(""))),
                                 text_of(frame.value("DEVPATH", json(""))), text_of(frame.value("SEQNUM", json(""))));
  if (frame.contains("error")) line += " " + text_of(frame["error"]);
  if (const auto applied = frame.find("applied"); applied != frame.end() && applied->is_object()) {
    for (const char* key : {"owner", "group", "mode"}) {
      // Keys whose value is null are left out of the line.
      if (applied->contains(key) && !(*applied)[key].is_null()) line += fmt::format(" {}={}", key, text_of((*applied)[key]));
    }
    for (const auto& link : applied->value("links_made", json::array())) line += " +" + text_of(link);
    for (const auto& link : applied->value("links_removed", json::array())) line += " -" + text_of(link);
    for (const auto& failure : applied->value("failures", json::array())) line += " !" + text_of(failure);
  }
  // The daemon reports a number of events that it dropped before this one.
  if (frame.contains("lost")) line += fmt::format(" ({} earlier events lost)", text_of(frame["lost"]));
  return line;
}

// The kernel's own datagram, as korvidctl received it.
void print_kernel_event(std::string_view datagram, bool as_json, std::ostream& out) {
  const auto event = kobject_uevent::KobjectUevent::parse(datagram);
  if (as_json) {
    json properties = json::object();
    for (const auto& [key, value] : event.properties()) properties[key] = value;
    // Replaces invalid UTF-8 in kernel properties instead of throwing while dumping.
    out << json{{"KERNEL", true}, {"properties", std::move(properties)}}.dump(-1, ' ', false,
                                                                            json::error_handler_t::replace)
        << '\n';
  } else {
    const auto property = [&](const char* key) {
      const auto it = event.properties().find(key);
      return it == event.properties().end() ? std::string() : it->second;
    };
    out << fmt::format("{} KERNEL {:<6} {} ({})", now_text(), property("ACTION"), property("DEVPATH"),
                       property("SEQNUM"))
        << '\n';
  }
  out.flush();
}

}  // namespace

int run(const MonitorCommand& command, std::ostream& out, std::ostream& err) {
  std::optional<rule::When> condition;
  if (command.condition) {
    auto parsed = rule::parse_condition(*command.condition);
    if (!parsed) {
      say(err, fmt::format("invalid condition: {}", parsed.error().text()));
      return kUsage;
    }
    condition = std::move(*parsed);
  }
  korvid::UniqueFd kernel;
  if (command.kernel) {
    kernel.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // Group 1 is the kernel's uevent broadcast group, so each uevent reaches this socket as one
    // datagram.
    address.nl_groups = 1;
    if (!kernel || ::bind(kernel.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      say(err, fmt::format("cannot receive the kernel's events: {}", korvid::utf8_lossy(std::strerror(errno))));
      return kFailure;
    }
  }
  auto session = Session::open(err);
  if (!session) return session.error().status;
  // The feed starts only after the daemon answers Monitor with null; any other answer ends here
  // with that status.
  if (const int status = session->call_expecting_null(korvid::ipc::Monitor{std::move(condition)}); status != kSuccess)
    return status;

  // Installed only now, so a Ctrl-C before the feed starts still ends the process the default way.
  catch_interrupt();
  Connection& connection = session->connection();
  std::vector<char> datagram(64 * 1024);
  while (!interrupted) {
    // With no kernel socket the second entry has descriptor -1, which poll ignores, leaving its
    // revents at 0.
    pollfd entries[2] = {{connection.fd(), POLLIN, 0}, {kernel ? kernel.get() : -1, POLLIN, 0}};
    const int ready = ::poll(entries, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      say(err, fmt::format("lost the connection to korvid: {}", korvid::utf8_lossy(std::strerror(errno))));
      return kFailure;
    }
    if (entries[1].revents & POLLIN) {
      // Each datagram is read into a 64 KiB buffer without blocking; a longer datagram would be
      // cut short there.
      const ssize_t n = ::recv(kernel.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
      if (n > 0) print_kernel_event(std::string_view(datagram.data(), static_cast<std::size_t>(n)), command.json, out);
    }
    // Hang-ups and errors also go to receive, so a closed connection is reported through its
    // failure.
    if (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // No deadline: the feed may stay quiet for any length of time. The socket is non-blocking,
      // so receive polls between partial reads.
      auto frame = connection.receive(std::nullopt);
      if (!frame) {
        if (interrupted) break;
        say(err, "korvid closed the connection");
        return kFailure;
      }
      // Parsing without exceptions gives a discarded value on bad JSON. That value is not an
      // object, so text mode skips the frame, while --json still prints the raw frame.
      const json value = json::parse(*frame, nullptr, false);
      if (command.json) {
        out << *frame << '\n';
      } else if (value.is_object()) {
        out << feed_line(value) << '\n';
      }
      out.flush();
    }
  }
  // An interrupt ends the monitor with success.
  return kSuccess;
}

}  // namespace korvidctl
