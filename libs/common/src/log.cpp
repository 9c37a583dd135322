/*
 * Keeps one spdlog logger per target, all feeding one shared distributing sink that escapes
 * control characters before passing each message to whatever sink is installed. Every logger
 * starts at off. install, install_sink and install_for_tests swap the sinks and apply levels that
 * parse_filter and level_for compute, and set_filter reapplies levels later. The production sink
 * formats lines with make_formatter's pattern, colours the level field or prefixes a journal
 * priority, and writes to standard output with a bounded wait. kTargetNames must stay in the order
 * of the Target enum, because target_name and get both index it by the enum's value.
 */
#include "korvid/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "korvid/env.hpp"
#include "korvid/error_text.hpp"

namespace korvid::log {
namespace {

// level_for matches these full names by prefix. A "korvid" directive therefore reaches every
// "korvid::" target, but not "rule::engine".
constexpr std::array<std::string_view, 8> kTargetNames = {
    "korvid", "korvid::uevent", "korvid::device", "korvid::util",
    "korvid::trigger", "korvid::ipc", "rule::engine", "korvid::builtin"};

// Bytes from 0x80 up are not controls, so UTF-8 text passes through unchanged.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// "\n" as `\n`, every other C0 byte and DEL as `\xNN`; all else as it is.
std::string escape_controls(std::string_view text) {
  // For example, "a", a tab and "b" become a\x09b, while a line end becomes the two characters \n.
  std::string out;
  out.reserve(text.size() + 16);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n')
      out += "\\n";
    else if (is_control(c))
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    else
      out += ch;
  }
  return out;
}

// Every target's lines pass through here on their way to the installed
// sinks. Messages carry values from devices and rule files: a line end in
// one would forge a line of its own, an escape sequence would rewrite the
// terminal. They are escaped once, here, so no call site can forget it; the
// sinks then see one clean line per message.
class EscapingDistSink final : public spdlog::sinks::dist_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto control = [](char c) { return is_control(static_cast<unsigned char>(c)); };
    // Most messages hold no control characters and are forwarded without any copy.
    if (std::none_of(payload.begin(), payload.end(), control)) {
      dist_sink::sink_it_(msg);
      return;
    }
    const std::string escaped = escape_controls(payload);
    // The copy keeps the level, time and logger name; only the payload changes. It views
    // `escaped`, which stays alive until forwarding returns.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    dist_sink::sink_it_(copy);
  }
};

struct Loggers {
  // Every target's logger shares this one sink, so replacing its sinks redirects all targets at
  // once.
  std::shared_ptr<EscapingDistSink> dist = std::make_shared<EscapingDistSink>();
  std::array<std::shared_ptr<spdlog::logger>, kTargetNames.size()> loggers;
  // Only install sets this flag; install_sink and install_for_tests neither read it nor set it.
  std::atomic<bool> installed{false};

  Loggers() {
    for (std::size_t i = 0; i < kTargetNames.size(); ++i) {
      loggers[i] = std::make_shared<spdlog::logger>(std::string(kTargetNames[i]), dist);
      // Off until a filter is applied, so nothing is formatted before installation.
      loggers[i]->set_level(spdlog::level::off);
      // Every message, at any level, flushes the sinks right after it is logged.
      loggers[i]->flush_on(spdlog::level::trace);
    }
  }

  // A target that no directive matches becomes off.
  void apply(const std::vector<Directive>& directives) {
    for (std::size_t i = 0; i < kTargetNames.size(); ++i)
      loggers[i]->set_level(level_for(directives, kTargetNames[i]));
  }
};

Loggers& loggers() {
  static Loggers* instance = new Loggers();  // never destroyed: workers may log at exit
  return *instance;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> kLevels = {{
      {"off", spdlog::level::off},
      {"error", spdlog::level::err},
      {"warn", spdlog::level::warn},
      {"info", spdlog::level::info},
      {"debug", spdlog::level::debug},
      {"trace", spdlog::level::trace},
  }};
  // A single digit indexes the table, so "3" gives info and "0" gives off. Names compare
  // case-insensitively, so "Warn" is accepted, while "err" and "critical" are rejected.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kLevels[text[0] - '0'].second;
  for (const auto& [name, level] : kLevels) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(text[i])) != name[i]) same = false;
    if (same) return level;
  }
  return std::nullopt;
}

constexpr std::string_view kLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// An empty target is rejected, so "=info" draws a complaint instead of becoming a level alone.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target)
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ' || c == '\t')
      return false;
  return true;
}

// Time field: UTC with microseconds; "<unknown time>" if it cannot be formed.
class UtcTimeFlag final : public spdlog::custom_flag_formatter {
 public:
  // Splits the time into whole seconds and a microsecond rest. 1.25 s gives 1 and 250000, printed
  // as .250000. A time before the epoch would give a negative rest, since the casts truncate
  // toward zero.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    if (since_epoch.count() < 0 || gmtime_r(&t, &tm) == nullptr) {
      fmt::format_to(std::back_inserter(dest), "<unknown time>");
      return;
    }
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, micros);
  }
  // Formatters are cloned when the pattern is copied; the flag holds no state, so a fresh one is
  // enough.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UtcTimeFlag>();
  }
};

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // INFO and WARN are padded to five characters so messages line up. err, critical and any other
  // level print ERROR.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// Applied only to the level field that %^ and %$ mark; a reset code always follows it.
std::string_view level_color(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Writes whole lines to standard output without ever blocking the daemon for
// good: pipes and terminals get a non-blocking description of their own, and
// a line that cannot be written within a second is dropped with a notice on
// standard error.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Journal mode turns colour off whatever the caller asked for.
  StdoutSink(bool color, bool journal) : journal_(journal), color_(color && !journal) {
    struct stat st{};
    // A regular file, a failed fstat or a failed reopen leaves fd_ as standard output itself, with
    // ordinary blocking writes.
    if (fstat(STDOUT_FILENO, &st) == 0) {
      if (S_ISSOCK(st.st_mode)) {
        socket_ = true;
      } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        // Opening /proc/self/fd/1 gives a new open file description, so
        // O_NONBLOCK does not leak to whoever shares our stdout.
        int fd = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) fd_ = fd;
      }
    }
  }
  // Only a descriptor reopened through /proc is closed; standard output itself stays open.
  ~StdoutSink() override {
    if (fd_ != STDOUT_FILENO) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string out;
    // The journal reads a syslog priority from the start of each line.
    if (journal_) out = journal_priority(msg.level);
    // The range comes from %^ and %$ in the pattern. An empty range means the line is copied with
    // no colour codes.
    if (color_ && msg.color_range_end > msg.color_range_start) {
      const std::string_view whole(line.data(), line.size());
      out.reserve(line.size() + 16);
      out.append(whole.substr(0, msg.color_range_start));
      out.append(level_color(msg.level));
      out.append(whole.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      out.append("\x1b[0m");
      out.append(whole.substr(msg.color_range_end));
    } else {
      out.append(line.data(), line.size());
    }
    write_line(out);
  }
  // Each line is written directly in sink_it_, so nothing is buffered and there is nothing to
  // flush.
  void flush_() override {}

 private:
  void write_line(std::string_view data) {
    using std::chrono::steady_clock;
    // Once a line was dropped, later lines are not waited for until stdout
    // takes one again: a reader that stopped must not cost a second per line.
    // A line already begun gets the full second, so lines never interleave.
    auto deadline = steady_clock::now() + (congested_ ? std::chrono::seconds(0) : std::chrono::seconds(1));
    bool started = false;
    while (!data.empty()) {
      // For a socket, MSG_DONTWAIT makes just this call non-blocking, and MSG_NOSIGNAL keeps a
      // vanished reader from raising SIGPIPE.
      const ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        // Progress extends the deadline to a full second from now, even after a zero deadline, so
        // a begun line is finished and not cut off.
        if (!started) deadline = std::max(deadline, steady_clock::now() + std::chrono::seconds(1));
        started = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Truncated to whole milliseconds, so less than one millisecond left counts as none and
        // the line is dropped.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() > 0) {
          pollfd pfd{fd_, POLLOUT, 0};
          ::poll(&pfd, 1, static_cast<int>(left.count()));
          continue;
        }
        drop("standard output is full");
        return;
      }
      // A zero-byte write or any other error also drops the line, named by its error text.
      drop(n < 0 ? os_error_text(errno) : "standard output accepts no bytes");
      return;
    }
    // After a whole line is written, a past congestion is reported once with its count and then
    // reset. For example, two dropped lines give "2 were dropped".
    if (congested_) notice(fmt::format("korvid: standard output takes log lines again; {} were dropped\n", dropped_));
    congested_ = false;
    dropped_ = 0;
  }

  // The first dropped line is announced on stderr; the rest are counted.
  void drop(const std::string& why) {
    if (!congested_) notice(fmt::format("korvid: dropping log lines: {}\n", why));
    congested_ = true;
    ++dropped_;
  }

  static void notice(const std::string& text) {
    // A failed write to standard error is ignored; there is nowhere else to report it.
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  }

  // Trace and any level not listed fall to <7>.
  static std::string_view journal_priority(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical:
      case spdlog::level::err: return "<3>";
      case spdlog::level::warn: return "<4>";
      case spdlog::level::info: return "<6>";
      default: return "<7>";
    }
  }

  int fd_ = STDOUT_FILENO;
  bool journal_;
  // Chosen once at construction: send for a socket, write for anything else.
  bool socket_ = false;
  // Shared by write_line and drop across lines. base_sink's mutex serialises sink_it_, so they are
  // never touched at once.
  bool congested_ = false;
  std::uint64_t dropped_ = 0;
  bool color_;
};

// Whether standard output is the journal's stream: JOURNAL_STREAM names its
// "device:inode".
bool stdout_is_journal() {
  const auto stream = env_text("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  // %c catches anything after the inode. "8:1234" yields 2 and is accepted; "8:1234x" yields 3 and
  // "8" yields 1, and both are rejected.
  if (std::sscanf(stream->c_str(), "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat st{};
  // The variable alone is not enough: standard output must be that very device and inode, so an
  // inherited variable with output redirected elsewhere is ignored.
  return fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

}  // namespace

std::string_view target_name(Target target) { return kTargetNames[static_cast<std::size_t>(target)]; }

spdlog::logger& get(Target target) { return *loggers().loggers[static_cast<std::size_t>(target)]; }

// Splits on commas and skips empty pieces. "warn,,korvid=x,a=b=c" gives one warn directive and two
// complaints: a bad level for "korvid=x", and an invalid directive for "a=b=c", because its level
// part holds "=".
ParsedFilter parse_filter(std::string_view text) {
  ParsedFilter result;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        result.directives.push_back({std::nullopt, *level});
      } else {
        result.complaints.push_back(fmt::format("ignoring `{}`: {}", piece, kLevelReason));
      }
      continue;
    }
    const std::string_view target = piece.substr(0, eq);
    const std::string_view level_text = piece.substr(eq + 1);
    if (!valid_target(target) || level_text.find('=') != std::string_view::npos) {
      result.complaints.push_back(
          fmt::format("ignoring `{}`: invalid filter directive: expected \"target=level\" or a level", piece));
      continue;
    }
    if (auto level = parse_level(level_text)) {
      result.directives.push_back({std::string(target), *level});
    } else {
      result.complaints.push_back(fmt::format("ignoring `{}`: {}", piece, kLevelReason));
    }
  }
  // Input with no usable directive, including empty text, makes every target log errors only.
  if (result.directives.empty()) result.directives.push_back({std::nullopt, spdlog::level::err});
  return result;
}

// With "info,korvid=debug,korvid::ipc=trace", korvid::ipc ranks 0, 7 and 12 and gets trace.
// rule::engine matches only the level alone and gets info.
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
  // Rank: a level alone is the shortest prefix (0); on a tie the later one wins.
  const Directive* best = nullptr;
  std::size_t best_rank = 0;
  for (const auto& d : directives) {
    // A plain string prefix, not whole path segments: "korvid::u" matches both korvid::uevent and
    // korvid::util.
    if (d.target && !target.starts_with(*d.target)) continue;
    // The +1 ranks any targeted directive above a level alone, even one with an empty target.
    const std::size_t rank = d.target ? d.target->size() + 1 : 0;
    // Using >= lets the later of two equal ranks win: "info,debug" gives debug.
    if (best == nullptr || rank >= best_rank) {
      best = &d;
      best_rank = rank;
    }
  }
  return best ? best->level : spdlog::level::off;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UtcTimeFlag>('*');
  formatter->add_flag<LevelFlag>('L');
  // Gives lines of the form time, level field, "target:" and message, for example "…Z  INFO
  // korvid::ipc: text".
  formatter->set_pattern("%* %^%L%$ %n: %v");
  return formatter;
}

boost::system::result<void, InstallError> install() {
  auto& l = loggers();
  // exchange returns the earlier value, so a second call fails before touching sinks or levels.
  if (l.installed.exchange(true)) return InstallError::already_installed;
  // An unset KORVID_LOG parses as empty text: no complaints, and every target at error.
  const ParsedFilter filter = parse_filter(env_text("KORVID_LOG").value_or(""));
  for (const auto& complaint : filter.complaints) std::fprintf(stderr, "%s\n", complaint.c_str());
  const auto no_color = std::getenv("NO_COLOR");
  // Colour stays on unless NO_COLOR is set to a non-empty value.
  auto sink = std::make_shared<StdoutSink>(no_color == nullptr || *no_color == '\0', stdout_is_journal());
  sink->set_formatter(make_formatter());
  // Replaces whatever sinks were there before, test sinks included.
  l.dist->set_sinks({sink});
  l.apply(filter.directives);
  return {};
}

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter) {
  auto& l = loggers();
  l.dist->set_sinks({std::move(sink)});
  l.apply(parse_filter(filter).directives);
}

void install_for_tests(std::shared_ptr<spdlog::sinks::sink> sink, std::string_view filter) {
  auto& l = loggers();
  // Sets korvid's formatter on the caller's sink before attaching it, unlike install_sink.
  sink->set_formatter(make_formatter());
  l.dist->set_sinks({std::move(sink)});
  l.apply(parse_filter(filter).directives);
}

std::vector<std::string> set_filter(std::string_view text) {
  ParsedFilter filter = parse_filter(text);
  // For example, "" applies error to every target because it draws no complaints, while
  // "debug,x=bogus" leaves the levels unchanged.
  if (filter.complaints.empty()) loggers().apply(filter.directives);
  return std::move(filter.complaints);
}

// Flushes every installed sink; the stdout sink has nothing buffered.
void flush() { loggers().dist->flush(); }

}  // namespace korvid::log
