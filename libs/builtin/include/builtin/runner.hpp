#pragma once
// korvid's built-ins behind rule::Builtins: one Runner per event (it
// remembers whether the event asked for `links`). attr, path-id, usb-id and
// disk-id read sysfs on the calling thread; blkid goes through probe_node,
// which the daemon overrides to run the probe on its blocking pool; kmod
// goes to a ModuleLoader. A dry run (korvidctl test) loads no module and
// touches no link: kmod and links leave notes instead.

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

  explicit Runner(Options options) : options_(std::move(options)) {}

  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run(std::vector<std::string> words,
                                                                 const rule::Environment& env) override;

  // Whether a rule of this event ran `links`.
  bool links_requested() const { return links_requested_; }

 protected:
  // Probes the node with libblkid (builtin::probe) on the calling thread.
  virtual boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> probe_node(std::string devnode);

 private:
  Options options_;
  bool links_requested_ = false;
};

}  // namespace builtin
