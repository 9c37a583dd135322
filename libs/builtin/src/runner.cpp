/*
 * Runs one rule built-in, given as its words, against an event's environment. Runner::run checks
 * the words with rule::builtin_usage_problem, then answers "links" and "watch" at once by setting
 * flags on the runner. Every other name is packed into a Job: a kind, the command text, a device
 * node or devpath, a disk, and a closure that holds copies of what it needs from the environment
 * and the options. The job then goes through run_job, which calls the closure when awaited. The
 * sysfs-only readers share read_sysfs, which picks the reader by the first word.
 */
#include "builtin/runner.hpp"

#include <optional>

#include <fmt/format.h>

#include "builtin/blkid.hpp"
#include "builtin/device_ids.hpp"
#include "builtin/device_mapper.hpp"
#include "builtin/input_id.hpp"
#include "builtin/net_id.hpp"
#include "builtin/parent_change.hpp"
#include "builtin/sysfs.hpp"

namespace builtin {
namespace {

// The disk a block device's node belongs to: a partition's parent, else the
// device itself.
std::string disk_of(const rule::Environment& env, const std::string& devnode) {
  std::optional<std::string> devpath = env.get("DEVPATH");
  if (!devpath || devpath->empty()) return devnode;
  // A partition's devpath loses its last component, so "/devices/.../block/sda/sda1" gives
  // "/devices/.../block/sda". A devpath whose only slash is its first one is kept whole. A missing
  // or empty DEVPATH falls back to the node itself.
  if (env.get("DEVTYPE") == "partition") {
    const std::size_t slash = devpath->rfind('/');
    if (slash != std::string::npos && slash > 0) devpath->resize(slash);
  }
  return std::move(*devpath);
}

// One of the built-ins that read only sysfs (words checked already).
rule::Result<rule::BuiltinOutcome> read_sysfs(const std::string& sysfs_root, const std::string& devpath,
                                              const std::vector<std::string>& words) {
  // A new tree per call opens the sysfs root here. Every SysfsTree reader checks that open first
  // and returns nothing when it failed.
  const SysfsTree tree(sysfs_root);
  const std::string& name = words.front();
  if (name == "path-id") return path_id(tree, devpath);
  if (name == "usb-id") return usb_id(tree, devpath);
  if (name == "disk-id") return disk_id(tree, devpath);
  if (name == "input-id") return input_id(tree, devpath);
  if (name == "net-id") return net_id(tree, devpath);
  // attr is the only reader that takes further words: the property name and the attribute name.
  // The usage check in run makes words[1] and words[2] exist.
  if (name == "attr") return attr(tree, devpath, words[1], words[2]);
  return {};
}

rule::BuiltinOutcome read_device_mapper(const std::string& sysfs_root, const std::string& devpath,
                                        const std::optional<std::string>& cookie) {
  return device_mapper(SysfsTree(sysfs_root), devpath, cookie);
}

}  // namespace

// The closure runs only when the caller awaits this coroutine, on the caller's executor.
boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> Runner::run_job(Job job) {
  co_return job.work();
}

boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> Runner::run(std::vector<std::string> words,
                                                                       const rule::Environment& env) {
  // The joined words serve as the command text in errors and in the job: {"attr","VID","idVendor"}
  // gives "attr VID idVendor". The text is built before any branch moves words away.
  std::string text = fmt::format("{}", fmt::join(words, " "));
  if (auto problem = rule::builtin_usage_problem(words)) co_return rule::RuleError::builtin_failed(text, *problem);
  const std::string& name = words.front();

  // links only records the request and touches nothing; in a dry run the note tells that the work
  // comes after the rules.
  if (name == "links") {
    links_requested_ = true;
    rule::BuiltinOutcome outcome;
    if (options_.dry_run) outcome.notes.push_back("would bring the links up to date after the rules");
    co_return outcome;
  }
  if (name == "watch") {
    rule::BuiltinOutcome outcome;
    // libdevmapper asks that nothing reads such a device for this event.
    if ((dm_flags_of(env) & (kDmDisableDiskRules | kDmDisableOtherRules)) != 0) {
      // Clearing the flag also undoes a watch asked for earlier in the same rules.
      watch_requested_ = false;
      outcome.notes.push_back("does not watch the node: its DM_UDEV_* flags disable the disk rules");
      co_return outcome;
    }
    watch_requested_ = true;
    if (options_.dry_run) outcome.notes.push_back("would watch the node for writes");
    co_return outcome;
  }

  Job job;
  if (name == "blkid") {
    auto devnode = env.get("DEVNODE");
    // Without DEVNODE there is nothing to probe, so run returns an empty outcome and makes no job.
    if (!devnode) co_return rule::BuiltinOutcome{};
    std::string disk = disk_of(env, *devnode);
    // The closure captures the node, root, devpath and DM flags by value and keeps no reference to
    // env.
    auto work = [devnode = *devnode, root = options_.sysfs_root, devpath = env.get("DEVPATH").value_or(""),
                 flags = dm_flags_of(env)]() -> rule::Result<rule::BuiltinOutcome> {
      if (!devpath.empty()) {
        // When there is a devpath, probe_refusal may decline the read. If its skip asks to clear,
        // nothing_found() replaces the empty outcome, and either way a note gives the reason.
        if (const std::optional<ProbeSkip> skip = probe_refusal(SysfsTree(root), devpath, flags)) {
          rule::BuiltinOutcome outcome = skip->clears ? nothing_found() : rule::BuiltinOutcome{};
          outcome.notes.push_back("did not read the node: " + skip->why);
          return outcome;
        }
      }
      return probe(devnode);
    };
    // A DeviceRead job carries both the node and the disk from disk_of, so a partition and its
    // whole disk name the same disk.
    job = Job{Job::Kind::DeviceRead, std::move(text), std::move(*devnode), std::move(disk), std::move(work)};
  } else if (name == "kmod") {
    // Without a module loader in the options, kmod does nothing and succeeds.
    if (!options_.modules) co_return rule::BuiltinOutcome{};
    // The aliases are every word after the first two.
    auto work = [modules = options_.modules, aliases = std::vector<std::string>(words.begin() + 2, words.end()),
                 dry_run = options_.dry_run]() -> rule::Result<rule::BuiltinOutcome> {
      return modules->load(aliases, dry_run);
    };
    job = Job{Job::Kind::ModuleLoad, std::move(text), {}, {}, std::move(work)};
  } else if (name == "parent-change") {
    auto devpath = env.get("DEVPATH");
    if (!devpath) co_return rule::BuiltinOutcome{};
    std::vector<std::string> arguments(words.begin() + 1, words.end());
    // In a dry run, parent-change only describes what it would announce and returns at once,
    // without a job.
    if (options_.dry_run) co_return describe_parent_change(*devpath, arguments);
    auto work = [root = options_.sysfs_root, devpath = *devpath, arguments = std::move(arguments)] {
      return announce_parent_change(root, devpath, arguments);
    };
    job = Job{Job::Kind::SysfsWrite, std::move(text), std::move(*devpath), {}, std::move(work)};
  } else if (name == "dm") {
    auto devpath = env.get("DEVPATH");
    if (!devpath) co_return rule::BuiltinOutcome{};
    // DM_COOKIE may be absent and is passed on as an empty optional.
    auto work = [root = options_.sysfs_root, devpath = *devpath,
                 cookie = env.get("DM_COOKIE")]() -> rule::Result<rule::BuiltinOutcome> {
      return read_device_mapper(root, devpath, cookie);
    };
    job = Job{Job::Kind::SysfsRead, std::move(text), std::move(*devpath), {}, std::move(work)};
  } else {
    auto devpath = env.get("DEVPATH");
    if (!devpath) co_return rule::BuiltinOutcome{};
    // Every remaining name is a sysfs-only reader. words is moved into the closure, which is safe
    // because name is not used after this point.
    auto work = [root = options_.sysfs_root, devpath = *devpath,
                 words = std::move(words)]() -> rule::Result<rule::BuiltinOutcome> {
      return read_sysfs(root, devpath, words);
    };
    job = Job{Job::Kind::SysfsRead, std::move(text), std::move(*devpath), {}, std::move(work)};
  }
  // Named first (GCC bug 100611, see the README).
  auto running = run_job(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace builtin
