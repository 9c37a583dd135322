/*
 * Runs the coldplug benchmark from start to finish. run() first checks that it can run: root,
 * executable korvid and korvidctl, no devices already there, and no korvid bound to the socket. It
 * then builds a private work directory, a verified rule file and a tmpfs device root, and, when
 * storage rules are given, two verified rule variants and an ext4 image. Next it grows the loop
 * devices size by size and runs every phase for each round, collecting Result rows and instruction
 * counts for the table and figures. prepare_workdir must run before prepare_image_rules and before
 * Phases is built, since both use workdir_ and daemon_. cleanup() undoes each step only if its
 * flag or optional shows it happened, so it also works after a partial run.
 */
#include "bench.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "phases.hpp"
#include "figures.hpp"
#include "report.hpp"
#include "summary.hpp"
#include "system.hpp"

namespace korvid::coldplug {
namespace {

// The benchmark's rule file; with `watch` the rule also has each node
// watched for writes.
std::string rule_text(bool watch) {
  // The raw string is split so that the optional watch action lands inside the actions list. The
  // text always begins with '[' and ends with "]\n", and prepare_image_rules strips exactly those
  // outer brackets.
  return std::string(R"([
    Rule(
        when: All([Match("SUBSYSTEM", "block"), Match("DEVNAME", "loop1[0-9]+")]),
        actions: [
            Set("GROUP", "disk"),
            Set("MODE", "0o660"),
            Add("SYMLINKS", ["{DEVROOT}/korvidbench/{DEVNAME}"]),)") +
         (watch ? R"(
            UseBuiltin("watch"),)" : "") +
         R"(
        ],
    ),
]
)";
}

}  // namespace

void Bench::run() {
  const Options& o = options_;
  // Checked before anything is created, so a failure here leaves nothing behind for cleanup.
  if (::geteuid() != 0) fail("needs root (loop-control, tmpfs mount, netlink)");
  for (const auto* path : {&o.korvid, &o.korvidctl}) {
    if (::access(path->c_str(), X_OK) != 0) fail(*path + " is not executable");
  }
  // The largest requested size sets how many devices refuse_existing and foreign_block_devices
  // look at, and what Phases is built for.
  const int largest = *std::max_element(o.sizes.begin(), o.sizes.end());
  loops_.emplace();
  // Runs before refuse_existing, so devices removed here are no longer there when that check
  // looks.
  if (o.remove_leftovers) loops_->remove_leftovers(kMaxDevices, o.loop_threads);
  refuse_existing(largest);
  if (socket_name_bound())
    fail(std::string("another korvid is running (socket ") + kSocketName + " is bound); stop it first");

  print_header();
  prepare_workdir();
  std::optional<ImageRules> image_rules;
  if (!o.storage_rules.empty()) image_rules = prepare_image_rules(o.storage_rules);
  // Phases takes *daemon_, which prepare_workdir emplaced, so the order of these calls matters.
  Phases phases(o, *daemon_, workdir_, devroot_mount_, rule_dir_, largest);
  // A sorted copy without duplicates, so devices only ever grow; for example, sizes 200, 50, 200
  // become 50, 200. The header still prints the sizes as given.
  std::vector<int> sizes = o.sizes;
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());

  std::vector<Result> results;
  std::vector<InstructionCount> counts;
  int existing = 0;
  for (int n : sizes) {
    // Only devices from `existing` up to n are added, reusing those made for the smaller size;
    // with sizes 50, 200 this creates 0..50 first and then 50..200.
    loops_->create(existing, n, o.loop_threads);
    if (image_rules) loops_->attach_image(existing, n, image_rules->image, o.loop_threads);
    existing = n;
    for (int round = 1; round <= o.rounds; ++round) {
      fmt::print("N={} round {}: limit...", n, round);
      // Flushed so the progress text shows before a phase that may take long.
      std::fflush(stdout);
      Result limit = phases.limit(n);
      fmt::print(" korvid with writer...");
      std::fflush(stdout);
      Result writer = phases.writer(n, round);
      fmt::print(" without database...");
      std::fflush(stdout);
      Result without_database = phases.writer_without_database(n, round);
      fmt::print(" korvid trigger...");
      std::fflush(stdout);
      std::vector<Result> trigger = phases.trigger(n, round);
      if (o.instructions) {
        // Capped at n, the same cap Phases::instructions applies to its event count.
        fmt::print(" callgrind, {} events...", std::min(n, o.instruction_events));
        std::fflush(stdout);
        counts.push_back(phases.instructions(n, round));
      }
      fmt::print(" done\n");
      std::vector<Result> rows{limit, writer, without_database};
      rows.insert(rows.end(), trigger.begin(), trigger.end());
      // Phases (d) and (e) run only when storage rules were prepared.
      if (image_rules) {
        fmt::print(" storage rules, built-in blkid...");
        std::fflush(stdout);
        rows.push_back(phases.writer_with(n, round, image_rules->builtin_dir, "d", "(d) storage rules, UseBuiltin"));
        fmt::print(" storage rules, blkid program...");
        std::fflush(stdout);
        rows.push_back(phases.writer_with(n, round, image_rules->exec_dir, "e", "(e) storage rules, UseProvider"));
      }
      // Every row of the round gets the limit's wall time as its baseline; for example, a limit of
      // 0.01 s and a writer of 0.02 s give the summary ratio 2.
      for (auto& r : rows) {
        r.round = round;
        r.limit = limit.wall;
        results.push_back(r);
      }
    }
  }
  print_table(results, o.rounds, foreign_block_devices(largest));
  print_figures(results, counts, o.rounds);
  // The load at the end can be compared with the one in the header to judge how noisy the run was.
  double load[3] = {};
  ::getloadavg(load, 3);
  fmt::print("load at the end: {:.2f}\n", load[0]);
}

void Bench::print_header() {
  utsname uts{};
  ::uname(&uts);
  double load[3] = {};
  ::getloadavg(load, 3);
  fmt::print("coldplug benchmark: kernel {}, {} CPUs, load {:.2f}; sizes", uts.release, ::sysconf(_SC_NPROCESSORS_ONLN),
             load[0]);
  for (int n : options_.sizes) fmt::print(" {}", n);
  fmt::print(", {} round(s){}\n", options_.rounds, options_.watch ? "; the rule watches every node (--watch)" : "");
  // Other work on the machine inflates even korvid's own CPU seconds.
  if (load[0] > 1.0) fmt::print("note: the machine is busy (load {:.2f}): expect noisy figures\n", load[0]);
}

void Bench::prepare_workdir() {
  // mkdtemp replaces the X's in place, so templ then holds the directory's path.
  char templ[] = "/tmp/korvid-coldplug-XXXXXX";
  if (::mkdtemp(templ) == nullptr) fail("mkdtemp: " + errno_text(errno));
  workdir_ = templ;
  // The daemon is created here because its logs and korvidctl's output go into this work
  // directory.
  daemon_.emplace(options_.korvid, options_.korvidctl, workdir_);
  rule_dir_ = workdir_ + "/rules";
  ::mkdir(rule_dir_.c_str(), 0755);
  const std::string rule_file = rule_dir_ + "/coldplug.rules";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // verify reads it.
  std::ofstream(rule_file) << rule_text(options_.watch);
  std::string errors;
  if (daemon_->ctl({"verify", rule_file}, child_environment({}), 30, &errors) != 0)
    fail("korvidctl verify rejects the benchmark's rule file: " + errors);
  // A private mount namespace lets the tmpfs vanish with this process even
  // when it is killed; the explicit unmount covers the normal path.
  if (::unshare(CLONE_NEWNS) == 0) {
    // After unshare the mounts still propagate to the shared namespace; making / recursively
    // private stops the tmpfs mount from showing up there.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      fail("cannot make the mount namespace private: " + errno_text(errno));
  } else {
    fmt::print(stderr, "note: no private mount namespace ({}); the tmpfs is mounted in the shared one\n",
               errno_text(errno));
  }
  devroot_mount_ = workdir_ + "/devroot";
  ::mkdir(devroot_mount_.c_str(), 0755);
  // The probes of the storage rules open the nodes korvid makes there.
  const unsigned long nodev = options_.storage_rules.empty() ? MS_NODEV : 0;
  if (::mount("tmpfs", devroot_mount_.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC | nodev, "mode=0755") != 0)
    fail("mount tmpfs on " + devroot_mount_ + ": " + errno_text(errno));
  // Set only after a successful mount, so cleanup unmounts only what this process mounted.
  mounted_ = true;
}

// The shipped storage rules with the benchmark's link rule appended to the
// same file, so that the link appears only after blkid has run: once as
// shipped, once with blkid as programs (one shell and one blkid per
// property the links need).
Bench::ImageRules Bench::prepare_image_rules(const std::string& storage_rules) {
  // At most 1 MiB is read; an empty result or one without ']' is treated as unreadable.
  std::string text = read_text(storage_rules, 1 << 20);
  const std::size_t end = text.rfind(']');
  if (text.empty() || end == std::string::npos) fail("cannot read " + storage_rules);
  const std::string rule = rule_text(options_.watch);
  // rule.substr(1, rule.rfind(']') - 1) is the rule text without its outer '[' and ']'. It goes in
  // just before the storage file's last ']', so it becomes one more entry of the same list.
  text.insert(end, rule.substr(1, rule.rfind(']') - 1));
  const std::string builtin = "UseBuiltin(\"blkid\")";
  // Only the first UseBuiltin("blkid") is replaced in the exec variant.
  const std::size_t at = text.find(builtin);
  if (at == std::string::npos) fail(storage_rules + " has no UseBuiltin(\"blkid\")");
  std::string exec = text;
  exec.replace(at, builtin.size(),
               "UseProvider(\"ID_FS_UUID_ENC\", [\"blkid -p -o udev {DEVNODE} | sed -n s/^ID_FS_UUID_ENC=//p\"]), "
               "UseProvider(\"ID_FS_LABEL_ENC\", [\"blkid -p -o udev {DEVNODE} | sed -n s/^ID_FS_LABEL_ENC=//p\"])");
  ImageRules rules;
  rules.builtin_dir = workdir_ + "/rules-builtin";
  rules.exec_dir = workdir_ + "/rules-exec";
  // Both variants are written and verified by korvidctl before any phase uses them.
  for (const auto& [dir, content] : {std::pair{rules.builtin_dir, text}, std::pair{rules.exec_dir, exec}}) {
    ::mkdir(dir.c_str(), 0755);
    const std::string file = dir + "/storage.rules";
    std::ofstream(file) << content;
    std::string errors;
    if (daemon_->ctl({"verify", file}, child_environment({}), 30, &errors) != 0)
      fail("korvidctl verify rejects " + file + ": " + errors);
  }
  rules.image = workdir_ + "/ext4.img";
  // A 2 MiB image with the label korvidbench; mkfs output is discarded, and a non-zero shell
  // status counts as failure.
  const std::string mkfs = "truncate -s 2M " + rules.image + " && mkfs.ext4 -q -F -L korvidbench " + rules.image +
                           " >/dev/null 2>&1";
  if (std::system(mkfs.c_str()) != 0) fail("cannot make an ext4 image with mkfs.ext4");
  return rules;
}

void Bench::cleanup() {
  // The daemon is stopped first, before the devices and mount it uses are taken away.
  if (daemon_) daemon_->stop();
  if (loops_) loops_->detach_images();
  if (mounted_) {
    // A normal unmount is tried first, then a lazy detach. If both fail, mounted_ stays true.
    if (::umount2(devroot_mount_.c_str(), 0) != 0 && ::umount2(devroot_mount_.c_str(), MNT_DETACH) != 0) {
      fmt::print(stderr, "cannot unmount {}: {}\n", devroot_mount_, errno_text(errno));
    } else {
      mounted_ = false;
    }
  }
  // The work directory is removed only when the tmpfs is no longer mounted inside it.
  if (!workdir_.empty() && !mounted_) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
  // Counted before removal so the message can report how many were removed.
  const std::size_t count = loops_ ? loops_->created_count() : 0;
  if (count > 0) {
    const double took = loops_->remove_created(options_.loop_threads);
    fmt::print("removed {} loop devices in {:.1f} s ({} threads)\n", count, took, options_.loop_threads);
  }
  // Resetting the optional makes a second cleanup() skip the loop steps.
  loops_.reset();
}

}  // namespace korvid::coldplug
