#pragma once
// korvid's built-ins behind rule::Builtins: one Runner per event (it
// remembers whether the event asked for `links` and for `watch`; the daemon
// acts on both once the rules are done). Each built-in that reads
// or loads something does it as one job: blkid's probe of the node (a
// device read), the sysfs reads of attr, path-id, usb-id, disk-id,
// input-id and net-id, kmod's module loads, and parent-change's write into its
// parent's uevent file. run_job() runs a job on the calling thread; the
// daemon overrides it to send each kind of job to a pool of its own. A dry
// run (korvidctl test) loads no module, touches no link and writes nothing:
// kmod, links, watch and parent-change leave notes instead.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "builtin/kmod.hpp"
#include "rule/builtin.hpp"
#include "rule/engine.hpp"

namespace builtin {

class Runner : public rule::Builtins {
 public:
  struct Options {
    std::string sysfs_root = "/sys";
    // Null: kmod does nothing.
    ModuleLoader* modules = nullptr;
    bool dry_run = false;
  };

  // What a built-in reads or loads, as one piece of work.
  struct Job {
    // SysfsWrite: a short write below the sysfs root, which goes where
    // sysfs reads go (never onto the thread that handles events).
    enum class Kind { DeviceRead, SysfsRead, ModuleLoad, SysfsWrite };
    Kind kind = Kind::DeviceRead;
    // The built-in's text ("blkid", "attr VID idVendor") for messages.
    std::string text;
    // The device it is about, for messages: DEVNODE of a device read,
    // DEVPATH of a sysfs read or write; empty for a module load.
    std::string device;
    // DeviceRead: the DEVPATH of the disk the node belongs to (the device
    // itself, or the parent of a partition, DEVTYPE "partition"), DEVNODE
    // when the event has no DEVPATH. Reads of one disk are kept apart by it.
    std::string disk;
    // The work. It owns copies of all it uses but the module loader, so
    // that it may run on after the event gave up on it.
    std::function<rule::Result<rule::BuiltinOutcome>()> work;
  };

  explicit Runner(Options options) : options_(std::move(options)) {}

  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run(std::vector<std::string> words,
                                                                 const rule::Environment& env) override;

  // Whether a rule of this event ran `links`.
  bool links_requested() const { return links_requested_; }
  // Whether a rule of this event ran `watch`: the device's node is to be
  // watched for writes after this event, and is not watched when no rule
  // asked.
  bool watch_requested() const { return watch_requested_; }

 protected:
  // Runs the job on the calling thread.
  virtual boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run_job(Job job);

 private:
  Options options_;
  bool links_requested_ = false;
  bool watch_requested_ = false;
};

}  // namespace builtin
