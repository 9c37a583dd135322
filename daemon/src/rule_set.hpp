#pragma once
// RuleSetHolder: the daemon's current RuleSet behind a readers-writer lock,
// replaced as a whole by load(), with the accounts its rules name. Handles taken with current() stay valid
// after a reload, so an event keeps the rules it started with. Safe from any
// thread.

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "builtin/kmod.hpp"
#include "node_attributes.hpp"
#include "rule/model.hpp"

namespace korvid::rule_set {

class RuleSetHolder {
 public:
  // Reads every rule directory (blocking) and installs the new set; the
  // module loader reloads its indexes with it, so a reload after installing
  // a kernel's modules picks them up. Problems with single directories or
  // files are logged and skipped. When reading fails for lack of resources
  // (descriptors, memory), the installed set and the module indexes stay
  // and one ERROR line (target rule::engine) says so.
  void load(const std::vector<std::filesystem::path>& directories, builtin::ModuleLoader& modules);

  std::shared_ptr<const rule::RuleSet> current() const;
  // The users and groups the current rules name literally, looked up when
  // they loaded.
  std::shared_ptr<const node_attributes::AccountTable> accounts() const;

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const rule::RuleSet> current_ = std::make_shared<const rule::RuleSet>();
  std::shared_ptr<const node_attributes::AccountTable> accounts_ =
      std::make_shared<const node_attributes::AccountTable>();
};

}  // namespace korvid::rule_set
