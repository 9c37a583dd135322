#include "device_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
// The uevent's accessors share these names; makedev is all korvid needs.
#undef major
#undef minor

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/number.hpp"
#include "korvid/unique_fd.hpp"
#include "korvid/log.hpp"
#include "node_attributes.hpp"

namespace korvid::device_node {
namespace {

spdlog::logger& logger() { return log::get(log::Target::device); }

int errno_of(int rc) { return rc == 0 ? 0 : errno; }

// Logs a failure at WARN and records the same text for the feed.
void fail(Applied* applied, std::string text) {
  logger().warn("{}", text);
  if (applied) applied->failures.push_back(std::move(text));
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Where a link leads. A relative target (as other device managers write
// them, "../../sda") is taken from the link's own directory, lexically (the
// device directory's own directories are no links), unless it names
// `devnode` as it stands (korvid's own links to a relative node path).
std::optional<std::string> link_target(const std::string& link, const std::optional<std::string>& devnode) {
  std::optional<std::string> target = read_link(link);
  if (!target || target->starts_with('/') || (devnode && same_path(*target, *devnode))) return target;
  std::vector<std::string_view> parts;
  const std::string_view directory = std::string_view(link).substr(0, link.rfind('/') + 1);
  for (const std::string_view path : {directory, std::string_view(*target)}) {
    std::size_t start = 0;
    while (start <= path.size()) {
      const std::size_t end = std::min(path.find('/', start), path.size());
      const std::string_view part = path.substr(start, end - start);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
  }
  std::string resolved = link.starts_with('/') ? "/" : "";
  for (const std::string_view part : parts) {
    if (!resolved.empty() && resolved.back() != '/') resolved += '/';
    resolved += part;
  }
  return resolved;
}

int make_parents(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return 0;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return ec.value();
}

int make_link(const std::string& target, const std::string& link) {
  return errno_of(::symlink(target.c_str(), link.c_str()));
}

// Components that decide path identity: whether it is absolute, then every
// non-empty component.
std::vector<std::string_view> components(std::string_view path, bool* absolute) {
  *absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // "." only counts at the very start of a relative path.
    if (!part.empty() && !(part == "." && (!parts.empty() || *absolute))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// The device root joined with DEVNAME by path rules: no doubled separator,
// an absolute DEVNAME replaces the root.
std::string node_path(std::string_view root, std::string_view devname) {
  if (devname.starts_with('/') || root.empty()) return std::string(devname);
  std::string path;
  path.reserve(root.size() + 1 + devname.size());
  path += root;
  if (!root.ends_with('/')) path += '/';
  path += devname;
  return path;
}

bool listed(const std::vector<std::string>& entries, const std::string& link) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return same_path(e, link); });
}

}  // namespace

void create_or_remove_node(const kobject_uevent::KobjectUevent& uevent, std::string_view dev_root) {
  const auto devname = uevent.devname();
  if (!devname) return;
  const auto action = uevent.action();
  const std::string path = node_path(dev_root, *devname);
  if (action == "remove") {
    (void)::unlink(path.c_str());
    return;
  }
  if (action != "add") return;
  const auto major = uevent.major();
  const auto minor = uevent.minor();
  if (!major || !minor) {
    (void)make_parents(path);
    return;
  }
  const mode_t type = uevent.subsystem() == "block" ? S_IFBLK : S_IFCHR;
  const mode_t mode = type | (uevent.devmode().value_or(0600) & 07777);
  const dev_t number = ::makedev(*major, *minor);
  // Parents are looked for only when the node's directory is missing.
  if (::mknod(path.c_str(), mode, number) != 0 && errno == ENOENT && make_parents(path) == 0)
    (void)::mknod(path.c_str(), mode, number);
}

bool same_path(std::string_view a, std::string_view b) {
  bool a_absolute, b_absolute;
  const auto a_parts = components(a, &a_absolute);
  const auto b_parts = components(b, &b_absolute);
  return a_absolute == b_absolute && a_parts == b_parts;
}

void LinkClaims::rename(std::string_view from, const std::string& to) {
  std::lock_guard lock(mutex_);
  for (auto& [link, claims] : contested_) {
    for (Claim& claim : claims) {
      if (claim.devpath == from) claim.devpath = to;
    }
  }
}

// The link changes of one event, under the claims' lock.
class LinkWork {
 public:
  LinkWork(LinkClaims& claims, const std::string& devpath, Applied* applied)
      : claims_(claims), lock_(claims.mutex_), devpath_(devpath), applied_(applied) {}

  // Makes one link to the node unless it points there already.
  void create(const std::string& link, const std::string& devnode) {
    // Resolved against korvid's working directory, a relative entry would
    // land wherever korvid happens to run.
    if (!link.starts_with('/')) {
      fail(applied_, fmt::format("{}: refusing symbolic link \"{}\": not an absolute path", devnode, link));
      return;
    }
    auto contest = claims_.contested_.find(link);
    // Nearly every link is new: making it first saves asking what is there.
    // Parents are made only when missing: nearly every link lands in an
    // existing directory, and this saves a lookup per component.
    int err = make_link(devnode, link);
    if (err == ENOENT && make_parents(link) == 0) err = make_link(devnode, link);
    std::optional<std::string> existing;
    if (err == EEXIST) {
      existing = link_target(link, devnode);
      if (existing && same_path(*existing, devnode)) {
        if (contest != claims_.contested_.end()) claim_of(contest->second, devnode).listing = true;
        return;
      }
    }
    if (err == EEXIST) {
      if (contest == claims_.contested_.end()) {
        contest = claims_.contested_.try_emplace(link).first;
        // The holder made it first; its DEVPATH is learnt when it comes again.
        if (existing) contest->second.push_back({{}, *existing, claims_.next_rank_++, true});
      }
      LinkClaims::Claim& mine = claim_of(contest->second, devnode);
      mine.listing = true;
      const LinkClaims::Claim* holder = existing ? holder_of(contest->second, *existing) : nullptr;
      if (holder && (mine.rank < holder->rank || !alive(*holder))) err = replace_link(devnode, link);
    } else if (err == 0 && contest != claims_.contested_.end()) {
      claim_of(contest->second, devnode).listing = true;
    }
    if (err != 0) {
      fail(applied_, fmt::format("{}: failed to create symbolic link \"{}\": {}", devnode, link, os_error_text(err)));
    } else if (applied_) {
      applied_->links_made.push_back(link);
    }
  }

  // Removes one link if it points at the node, and hands its path to the
  // best-ranked claimant that still lists it. A device that is gone drops
  // its claim; one that only stopped listing the path keeps its rank.
  void remove(const std::string& link, const std::optional<std::string>& devnode, bool device_gone) {
    auto contest = claims_.contested_.find(link);
    if (contest != claims_.contested_.end()) {
      auto& claims = contest->second;
      if (device_gone) {
        std::erase_if(claims, [&](const LinkClaims::Claim& c) { return owned(c, devnode); });
      } else {
        for (LinkClaims::Claim& claim : claims)
          if (owned(claim, devnode)) claim.listing = false;
      }
    }

    if (!link.starts_with('/')) return;  // never made: see create()
    const std::optional<std::string> target = link_target(link, devnode);
    if (!target) {
      const int err = errno;
      if (err == ENOENT)
        fail(applied_, fmt::format("failed to remove symbolic link \"{}\": {}", link, os_error_text(err)));
      else
        logger().debug("leaving \"{}\": it is not a symbolic link ({})", link, os_error_text(err));
      forget_settled(contest);
      return;
    }
    if (!devnode || !same_path(*target, *devnode)) {
      logger().debug("leaving \"{}\": it points at \"{}\", not at this device's node", link, *target);
      forget_settled(contest);
      return;
    }
    if (const int err = errno_of(::unlink(link.c_str()))) {
      fail(applied_, fmt::format("failed to remove symbolic link \"{}\": {}", link, os_error_text(err)));
      return;
    }
    if (applied_) applied_->links_removed.push_back(link);
    if (contest == claims_.contested_.end()) return;
    if (const LinkClaims::Claim* next = next_holder(contest->second)) {
      if (const int err = make_link(next->devnode, link))
        fail(applied_,
             fmt::format("{}: failed to create symbolic link \"{}\": {}", next->devnode, link, os_error_text(err)));
    }
    forget_settled(contest);
  }

 private:
  using Claims = std::vector<LinkClaims::Claim>;

  bool alive(const LinkClaims::Claim& claim) const { return claim.devpath.empty() || claims_.alive_(claim.devpath); }

  // Whether a claim is this device's: by DEVPATH, or a holder not yet seen
  // again whose node this is.
  bool owned(const LinkClaims::Claim& claim, const std::optional<std::string>& devnode) const {
    return claim.devpath == devpath_ || (claim.devpath.empty() && devnode && same_path(claim.devnode, *devnode));
  }

  // This device's claim, made (ranked last) when it has none: one per device.
  LinkClaims::Claim& claim_of(Claims& claims, const std::string& devnode) {
    for (LinkClaims::Claim& claim : claims) {
      if (owned(claim, devnode)) {
        claim.devpath = devpath_;
        claim.devnode = devnode;
        return claim;
      }
    }
    claims.push_back({devpath_, devnode, claims_.next_rank_++, true});
    return claims.back();
  }

  // The claimant whose node the link points at, if it is one.
  const LinkClaims::Claim* holder_of(const Claims& claims, const std::string& target) const {
    for (const LinkClaims::Claim& claim : claims) {
      if (same_path(claim.devnode, target)) return &claim;
    }
    return nullptr;
  }

  // The best-ranked claimant that still lists the path and is alive.
  const LinkClaims::Claim* next_holder(const Claims& claims) const {
    const LinkClaims::Claim* best = nullptr;
    for (const LinkClaims::Claim& claim : claims) {
      if (!claim.listing || claim.devpath == devpath_ || !alive(claim)) continue;
      if (!best || claim.rank < best->rank) best = &claim;
    }
    return best;
  }

  // Points `link` (korvid's link to another claimant) at `devnode` in one
  // step, so the path never goes missing.
  int replace_link(const std::string& devnode, const std::string& link) {
    // korvid never forks: its children start with posix_spawn.
    static const pid_t pid = ::getpid();
    const std::string temporary = fmt::format("{}.korvid-{}", link, pid);
    (void)::unlink(temporary.c_str());
    if (const int err = make_link(devnode, temporary)) return err;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
      const int err = errno;
      (void)::unlink(temporary.c_str());
      return err;
    }
    return 0;
  }

  // Drops the claims of devices that are gone, and the path once at most
  // one claimant is left: the link itself then says who holds it.
  void forget_settled(korvid::TextMap<Claims>::iterator contest) {
    if (contest == claims_.contested_.end()) return;
    std::erase_if(contest->second, [this](const LinkClaims::Claim& c) { return !alive(c); });
    if (contest->second.size() <= 1) claims_.contested_.erase(contest);
  }

  LinkClaims& claims_;
  std::lock_guard<std::mutex> lock_;
  const std::string& devpath_;
  Applied* applied_;
};

namespace {

// The device number and file type the event names, when it names one.
struct NodeIdentity {
  mode_t type;
  dev_t number;
};

std::optional<NodeIdentity> identity_of(const rule::Environment& env) {
  const auto major_text = env.view("MAJOR");
  const auto minor_text = env.view("MINOR");
  if (!major_text || !minor_text) return std::nullopt;
  const auto major = parse_decimal_u32(*major_text);
  const auto minor = parse_decimal_u32(*minor_text);
  if (!major || !minor) return std::nullopt;
  const mode_t type = env.view("SUBSYSTEM") == "block" ? S_IFBLK : S_IFCHR;
  return NodeIdentity{type, ::makedev(*major, *minor)};
}

std::string describe(const struct stat& st) {
  const mode_t type = st.st_mode & S_IFMT;
  if (type == S_IFBLK || type == S_IFCHR)
    return fmt::format("{} device {}:{}", type == S_IFBLK ? "block" : "character", ::gnu_dev_major(st.st_rdev),
                       ::gnu_dev_minor(st.st_rdev));
  if (type == S_IFLNK) return "a symbolic link";
  if (type == S_IFREG) return "a regular file";
  if (type == S_IFDIR) return "a directory";
  return "not a device node";
}

// The node opened without following a link (O_PATH: opening a device node
// itself can have effects), and the outcome of the check.
struct OpenedNode {
  NodeCheck check;
  UniqueFd fd;  // Ours with a device number only
  struct stat st{};  // the node's, when fd is open
};

OpenedNode open_node(const std::string& devnode, const rule::Environment& env, Applied* applied) {
  const auto identity = identity_of(env);
  UniqueFd fd(::open(devnode.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {errno == ENOENT ? NodeCheck::Missing : NodeCheck::Ours, UniqueFd()};
  if (!identity) return {NodeCheck::Ours, UniqueFd()};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return {NodeCheck::Ours, UniqueFd()};
  if ((st.st_mode & S_IFMT) == identity->type && st.st_rdev == identity->number)
    return {NodeCheck::Ours, std::move(fd), st};
  fail(applied, fmt::format("{}: not applying owner, mode or links: it is {}, not {} device {}:{}", devnode,
                            describe(st), identity->type == S_IFBLK ? "block" : "character",
                            ::gnu_dev_major(identity->number), ::gnu_dev_minor(identity->number)));
  return {NodeCheck::Foreign, UniqueFd()};
}

// chmod of the very inode an O_PATH descriptor holds. fchmod refuses such a
// descriptor; fchmodat2 takes it directly, older kernels through its /proc
// name.
int chmod_descriptor(int fd, mode_t mode) {
#ifndef SYS_fchmodat2
  constexpr long SYS_fchmodat2 = 452;
#endif
  static std::atomic<bool> fchmodat2_works{true};
  if (fchmodat2_works.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    fchmodat2_works.store(false, std::memory_order_relaxed);
  }
  return errno_of(::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode));
}

}  // namespace

NodeCheck check_node(const std::string& devnode, const rule::Environment& env, Applied* applied) {
  return open_node(devnode, env, applied).check;
}

NodeCheck apply_node_attributes(const std::string& devnode, const rule::Environment& env,
                                const node_attributes::Owners& owners, Applied* applied) {
  OpenedNode node = open_node(devnode, env, applied);
  if (node.check == NodeCheck::Foreign) return node.check;
  const auto uid = owners.uid;
  const auto gid = owners.gid;
  const auto mode = node_attributes::parse_mode(env.get("MODE"));
  const uid_t chown_uid = uid.value_or(static_cast<uid_t>(-1));
  const gid_t chown_gid = gid.value_or(static_cast<gid_t>(-1));

  // A node that has them already (devtmpfs often made it so, or an earlier
  // event did) is left alone: two system calls fewer per event.
  const bool owners_right = node.fd && (!uid || node.st.st_uid == *uid) && (!gid || node.st.st_gid == *gid);
  // Without a descriptor it is called even without owner and group: it then
  // only checks the node exists.
  const int chown_err = owners_right ? 0
                        : node.fd    ? errno_of(::fchownat(node.fd.get(), "", chown_uid, chown_gid, AT_EMPTY_PATH))
                                     : errno_of(::lchown(devnode.c_str(), chown_uid, chown_gid));
  if (chown_err != 0) {
    fail(applied, fmt::format("{}: failed to set ownership: {}", devnode, os_error_text(chown_err)));
  } else if (applied) {
    applied->owner = uid;
    applied->group = gid;
  }

  if (!mode) return node.check;
  int chmod_err = 0;
  if (node.fd) {
    // A chown may have cleared the set-id bits since the node was looked at.
    const bool mode_right = (node.st.st_mode & 07777) == *mode && (owners_right || (*mode & 06000) == 0);
    if (!mode_right) chmod_err = chmod_descriptor(node.fd.get(), static_cast<mode_t>(*mode));
  } else {
    // chmod follows links: a link in the node's place would hand the mode to
    // whatever it points at.
    struct stat st{};
    if (::lstat(devnode.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      fail(applied, fmt::format("{}: not setting permissions: the node is a symbolic link", devnode));
      return node.check;
    }
    chmod_err = errno_of(::chmod(devnode.c_str(), static_cast<mode_t>(*mode)));
  }
  if (chmod_err != 0) {
    fail(applied, fmt::format("{}: failed to set permissions: {}", devnode, os_error_text(chmod_err)));
  } else if (applied) {
    applied->mode = *mode;
  }
  return node.check;
}

void create_links(LinkClaims& claims, const std::string& devpath, const std::string& devnode,
                  const rule::Environment& env, Applied* applied) {
  const auto value = env.get("SYMLINKS");
  if (!value) return;
  LinkWork work(claims, devpath, applied);
  // A link that already points at the node stays as it is; the entries after
  // it may be new (rules changed since, then a coldplug).
  for (const std::string& link : rule::list_entries(*value)) work.create(link, devnode);
}

void remove_links(LinkClaims& claims, const std::string& devpath, const rule::Environment& env, Applied* applied) {
  const auto value = env.get("SYMLINKS");
  if (!value) return;
  const std::optional<std::string> devnode = env.get("DEVNODE");
  LinkWork work(claims, devpath, applied);
  for (const std::string& link : rule::list_entries(*value)) work.remove(link, devnode, true);
}

void update_links(LinkClaims& claims, const std::string& devpath, const std::string& devnode,
                  const std::vector<std::string>& before, const std::vector<std::string>& now, Applied* applied) {
  std::vector<std::string> gone;
  for (const std::string& link : before) {
    if (!listed(now, link) && !listed(gone, link)) gone.push_back(link);
  }
  LinkWork work(claims, devpath, applied);
  const std::optional<std::string> node = devnode;
  for (const std::string& link : gone) work.remove(link, node, false);
  for (const std::string& link : now) work.create(link, devnode);
}

}  // namespace korvid::device_node
