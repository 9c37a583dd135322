/*
 * Reads the daemon's figures from /proc and the kernel's uevent counter, writes actions into
 * uevent files, writes and reads whole files, and sleeps in steps that a stop condition can cut
 * short. Each function opens and closes its own files, and none shares state with another.
 */
#include "machine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace korvid::soak {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<long> descriptor_count(pid_t pid) {
  std::error_code ec;
  long count = 0;
  // An iteration error, such as the process having exited, gives nothing instead of a partial
  // count.
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end; it.increment(ec))
    ++count;
  if (ec) return std::nullopt;
  return count;
}

// Takes the first number after the colon and ignores any unit: "VmRSS:   1234 kB" gives 1234. A
// field line with no number gives 0.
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
  // A short write counts as failure.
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

void nap(Clock::duration d, const std::function<bool()>& stop) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until && !stop()) std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
}

}  // namespace korvid::soak
