// udevadm trigger: the front end walks sysfs (KORVID_SYSFS_ROOT) itself, so
// that every filter of the classic tool applies, and writes the action into
// each chosen device's uevent file; --settle then waits as korvidctl's
// settle does. --tag-match asks korvid for the tags it stores.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/request.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/utf8.hpp"
#include "session.hpp"
#include "udevadm_info.hpp"
#include "udevadm_options.hpp"

namespace korvidctl::udevadm {
namespace {

namespace fs = std::filesystem;

// syspath is the full path under the sysfs root. For entries from walk_subsystems, subsystem and
// sysname are both the directory name.
struct Candidate {
  std::string syspath;
  std::string subsystem;
  std::string sysname;
};

// Flags 0: '*' also matches '/', and a leading '.' needs no explicit match.
bool glob_matches(const std::string& glob, const std::string& text) {
  return ::fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

// An empty list matches nothing. Callers test emptiness first for the *_match lists, while an
// empty *_nomatch list excludes nothing.
bool any_matches(const std::vector<std::string>& globs, const std::string& text) {
  return std::any_of(globs.begin(), globs.end(), [&](const std::string& glob) { return glob_matches(glob, text); });
}

// Reads the whole file. Only failing to open or a read error (bad) give nullopt; reaching the end
// of the file does not.
std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Takes the last component of the link target, so "../../bus/pci" gives "pci". It is empty when
// there is no link.
std::string subsystem_of(const fs::path& directory) {
  std::error_code error;
  const fs::path target = fs::read_symlink(directory / "subsystem", error);
  return error ? std::string() : target.filename().string();
}

bool has_uevent(const fs::path& directory) {
  std::error_code error;
  return fs::is_regular_file(directory / "uevent", error);
}

// Every directory below <root>/devices with a uevent file and a subsystem,
// parents before children; links are not followed. A walk that cannot go on
// is told on `err` and returns what it found so far, with `complete` false.
std::vector<Candidate> walk_devices(const std::string& root, bool& complete, std::ostream& err) {
  std::vector<Candidate> found;
  std::error_code error;
  const fs::path top = fs::path(root) / "devices";
  fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    // Symlinked entries, such as a device's subsystem or driver link, are skipped, so the walk
    // never reaches a device through a link.
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
    const fs::path& directory = it->path();
    if (!has_uevent(directory)) continue;
    std::string subsystem = subsystem_of(directory);
    if (subsystem.empty()) continue;
    found.push_back({directory.string(), std::move(subsystem), directory.filename().string()});
  }
  // Only ever clears complete; the caller must set it true first.
  if (error) {
    complete = false;
    say(err, fmt::format("the walk of \"{}\" stopped early: {}", korvid::utf8_lossy(top.string()),
                         korvid::os_error_text(error.value())));
  }
  // A parent's path is a prefix of its children's paths, so sorting places each parent before
  // everything below it.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.syspath < b.syspath; });
  return found;
}

// The entries of <root>/bus and <root>/class that take uevents.
std::vector<Candidate> walk_subsystems(const std::string& root) {
  std::vector<Candidate> found;
  for (const char* kind : {"bus", "class"}) {
    std::error_code error;
    for (fs::directory_iterator it(fs::path(root) / kind, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (!has_uevent(it->path())) continue;
      const std::string name = it->path().filename().string();
      found.push_back({it->path().string(), name, name});
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.syspath < b.syspath; });
  return found;
}

// The syspath of a device named on the command line; nullopt after saying why not.
std::optional<std::string> syspath_of(const std::string& root, const std::string& argument, std::ostream& err) {
  std::string path;
  if (argument.starts_with("/dev/") || !argument.starts_with('/')) {
    const std::string node = device_name_of(argument);
    struct stat status{};
    if (::stat(node.c_str(), &status) != 0) {
      say(err, fmt::format("cannot find the device node \"{}\": {}", korvid::utf8_lossy(node),
                           korvid::os_error_text(errno)));
      return std::nullopt;
    }
    if (!S_ISBLK(status.st_mode) && !S_ISCHR(status.st_mode)) {
      say(err, fmt::format("\"{}\" is not a device node", korvid::utf8_lossy(node)));
      return std::nullopt;
    }
    // For example, character node 1:3 gives "<root>/dev/char/1:3".
    path = fmt::format("{}/dev/{}/{}:{}", root, S_ISBLK(status.st_mode) ? "block" : "char", major(status.st_rdev),
                       minor(status.st_rdev));
  } else if (argument.starts_with(root + "/")) {
    path = argument;
  } else if (argument.starts_with("/sys/")) {
    // substr(4) keeps the leading '/', so "/sys/devices/x" becomes root followed by "/devices/x".
    path = root + argument.substr(4);
  } else {
    path = root + argument;
  }
  // A link (dev/char/M:m, class/mem/null) is resolved from its text, so the
  // path stays below `root` as it is spelled.
  fs::path resolved = path;
  // Follows at most 8 links. A relative target is joined to the link's directory and ".." is
  // collapsed. An absolute target replaces the path outright. The first non-link ends the loop.
  for (int links = 0; links < 8; ++links) {
    std::error_code error;
    const fs::path target = fs::read_symlink(resolved, error);
    if (error) break;
    resolved = (resolved.parent_path() / target).lexically_normal();
  }
  // The path must end at a regular uevent file.
  if (!has_uevent(resolved)) {
    say(err, fmt::format("no device at \"{}\"", korvid::utf8_lossy(path)));
    return std::nullopt;
  }
  return resolved.string();
}

// KEY=VALUE lines of the device's uevent file, with SUBSYSTEM and DEVPATH.
std::map<std::string, std::string> uevent_properties(const std::string& root, const Candidate& device) {
  std::map<std::string, std::string> properties;
  if (auto text = read_text(device.syspath + "/uevent")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      const std::size_t equals = line.find('=');
      if (equals != std::string_view::npos) properties[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    }
  }
  properties["SUBSYSTEM"] = device.subsystem;
  if (device.syspath.starts_with(root)) properties["DEVPATH"] = device.syspath.substr(root.size());
  return properties;
}

// With no value this tests only that the attribute exists. With a value, trailing newlines and
// spaces are trimmed before globbing. An unreadable file counts as no match, so it fails -a and
// passes -A.
bool attribute_matches(const Candidate& device, const AttributeMatch& match) {
  const std::string path = device.syspath + "/" + match.name;
  if (!match.value) {
    std::error_code error;
    return fs::exists(path, error);
  }
  auto text = read_text(path);
  if (!text) return false;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return glob_matches(*match.value, *text);
}

// The tags korvid stores, for each device it knows; asked only with --tag-match.
class StoredTags {
 public:
  explicit StoredTags(Session& session) : session_(session) {}

  // False when korvid could not be asked (the failure is printed).
  bool load() {
    const auto devices = session_.call_expecting_strings(korvid::ipc::ListDevices{rule::When{rule::True{}}});
    if (!devices) return false;
    known_.insert(devices->begin(), devices->end());
    return true;
  }

  bool has_all(const std::string& devpath, const std::vector<std::string>& tags) {
    // A devpath that the listing did not return never matches.
    if (!known_.contains(devpath)) return false;
    auto it = tags_.find(devpath);
    if (it == tags_.end()) {
      std::vector<std::string> stored;
      // If GetDevice gives no object, stored stays empty and is cached, so that device fails every
      // tag.
      if (const auto reply = session_.call_expecting_object(korvid::ipc::GetDevice{devpath})) {
        for (const auto& [key, value] : client_device(*reply, devpath).properties) {
          if (key != "TAGS") continue;
          std::string_view rest = value;
          while (!rest.empty()) {
            // TAGS ":a:b:" gives "a" and "b", with the empty pieces between colons dropped.
            const std::size_t end = std::min(rest.find(':'), rest.size());
            if (end > 0) stored.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
          }
        }
      }
      it = tags_.emplace(devpath, std::move(stored)).first;
    }
    // Every tag asked for must be present: "-g a -g b" needs both a and b.
    return std::all_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return std::find(it->second.begin(), it->second.end(), tag) != it->second.end();
    });
  }

 private:
  Session& session_;
  std::set<std::string> known_;
  std::map<std::string, std::vector<std::string>> tags_;
};

// The filter kinds are ANDed, while the entries within one list are ORed. String tests come first,
// then file reads, and the korvid query comes last.
bool chosen(const TriggerCommand& command, const std::string& root, const Candidate& device,
            const std::vector<std::string>& parents, StoredTags* tags) {
  if (!command.subsystem_match.empty() && !any_matches(command.subsystem_match, device.subsystem)) return false;
  if (any_matches(command.subsystem_nomatch, device.subsystem)) return false;
  if (!command.sysname_match.empty() && !any_matches(command.sysname_match, device.sysname)) return false;
  // The '/' suffix keeps a parent ".../a" from matching a sibling ".../ab".
  if (!parents.empty() && std::none_of(parents.begin(), parents.end(), [&](const std::string& parent) {
        return device.syspath == parent || device.syspath.starts_with(parent + "/");
      }))
    return false;
  for (const auto& match : command.attr_match)
    if (!attribute_matches(device, match)) return false;
  for (const auto& match : command.attr_nomatch)
    if (attribute_matches(device, match)) return false;
  if (!command.property_match.empty()) {
    const auto properties = uevent_properties(root, device);
    const bool any = std::any_of(command.property_match.begin(), command.property_match.end(), [&](const auto& m) {
      const auto it = properties.find(m.first);
      return it != properties.end() && glob_matches(m.second, it->second);
    });
    if (!any) return false;
  }
  // The tags are looked up by devpath, which is the syspath minus root.
  if (tags != nullptr && !tags->has_all(device.syspath.substr(root.size()), command.tag_match)) return false;
  return true;
}

// Writes the action; false after saying why it failed.
bool write_action(const std::string& syspath, const std::string& action, std::ostream& err) {
  const std::string path = syspath + "/uevent";
  // O_NOFOLLOW makes the open fail if uevent is a symlink.
  korvid::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
  bool written = false;
  int errnum = 0;
  if (fd) {
    const ssize_t n = ::write(fd.get(), action.data(), action.size());
    written = n == static_cast<ssize_t>(action.size());
    // A write that returns short without an error is reported as EIO. errnum is used only when the
    // write was not complete.
    errnum = n < 0 ? errno : EIO;
  } else {
    errnum = errno;
  }
  if (!written)
    say(err, fmt::format("cannot write \"{}\" to \"{}\": {}", action, korvid::utf8_lossy(path),
                         korvid::os_error_text(errnum)));
  return written;
}

}  // namespace

// A session is opened only for --tag-match, or later for --settle. A bad --parent-match ends the
// command before anything is written.
int run(const TriggerCommand& command, std::ostream& out, std::ostream& err) {
  const std::string root = korvid::sysfs_root();
  int status = kSuccess;

  std::optional<Session> session;
  std::optional<StoredTags> tags;
  if (!command.tag_match.empty()) {
    auto opened = Session::open(err);
    if (!opened) return opened.error().status;
    session.emplace(std::move(*opened));
    tags.emplace(*session);
    if (!tags->load()) return kFailure;
  }

  std::vector<std::string> parents;
  for (const auto& parent : command.parent_match) {
    const auto syspath = syspath_of(root, parent, err);
    if (!syspath) return kFailure;
    parents.push_back(*syspath);
  }

  std::vector<Candidate> devices;
  if (!command.devices.empty()) {
    // Named devices are triggered as named; the filters choose in walks only.
    for (const auto& argument : command.devices) {
      const auto syspath = syspath_of(root, argument, err);
      // A name that cannot be resolved marks the result as failed, but the other named devices are
      // still triggered.
      if (!syspath) {
        status = kFailure;
        continue;
      }
      // Named devices skip every filter, and their subsystem comes from the link alone.
      devices.push_back({*syspath, subsystem_of(*syspath), fs::path(*syspath).filename().string()});
    }
  } else {
    bool complete = true;
    // A subsystems walk never clears complete.
    const auto walked = command.type == "subsystems" ? walk_subsystems(root) : walk_devices(root, complete, err);
    if (!complete) status = kFailure;
    for (const auto& device : walked)
      if (chosen(command, root, device, parents, tags ? &*tags : nullptr)) devices.push_back(device);
  }

  for (const auto& device : devices) {
    // --verbose also prints under --dry-run.
    if (command.verbose) out << device.syspath << '\n';
    if (!command.dry_run && !write_action(device.syspath, command.action, err)) status = kFailure;
  }
  out.flush();

  // --dry-run never waits for settling.
  if (!command.settle || command.dry_run) return status;
  if (!session) {
    auto opened = Session::open(err);
    if (!opened) return opened.error().status;
    session.emplace(std::move(*opened));
  }
  // The wait always uses kDefaultTimeoutSeconds, since TriggerCommand has no time-out of its own.
  const int settled = settle(*session, Clock::now() + to_duration(kDefaultTimeoutSeconds), kDefaultTimeoutSeconds);
  // An earlier failure takes precedence; otherwise the result is settle's status.
  return status != kSuccess ? status : settled;
}

}  // namespace korvidctl::udevadm
