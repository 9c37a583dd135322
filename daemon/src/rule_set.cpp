#include "rule_set.hpp"

#include <mutex>

#include "korvid/log.hpp"
#include "rule/loading.hpp"

namespace korvid::rule_set {

void RuleSetHolder::load(const std::vector<std::filesystem::path>& directories, builtin::ModuleLoader& modules) {
  rule::LoadResult loaded = rule::load_precompiled_rule_set(directories);
  if (!loaded) {
    // A set missing files only because descriptors or memory ran out would
    // silently drop rules; the installed ones are the better guess.
    korvid::log::get(korvid::log::Target::rule_engine)
        .error("Keeping the installed rules: reading \"{}\" failed: {}", loaded.error().path.native(),
               loaded.error().error.text());
    return;
  }
  // Only now: a shortage that keeps the installed rules keeps the module
  // indexes that go with them too.
  modules.reload();
  auto fresh = std::make_shared<const rule::RuleSet>(std::move(*loaded));
  // Looked up here, off the event threads, so that events never wait for
  // the account databases for a name the rules give.
  std::shared_ptr<const node_attributes::AccountTable> accounts =
      std::make_shared<const node_attributes::AccountTable>(node_attributes::look_up_accounts(*fresh));
  std::unique_lock lock(mutex_);
  current_.swap(fresh);
  accounts_.swap(accounts);
  // The old set is released after the lock, when its last reader lets go.
  lock.unlock();
}

std::shared_ptr<const node_attributes::AccountTable> RuleSetHolder::accounts() const {
  std::shared_lock lock(mutex_);
  return accounts_;
}

std::shared_ptr<const rule::RuleSet> RuleSetHolder::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

}  // namespace korvid::rule_set
