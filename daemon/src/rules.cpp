#include "rules.hpp"

#include <mutex>
#include <shared_mutex>

#include "builtin/kmod.hpp"
#include "korvid/log.hpp"
#include "rule/engine.hpp"
#include "rule/loading.hpp"

namespace korvid::rules {
namespace {

struct Holder {
  std::shared_mutex mutex;
  std::shared_ptr<const rule::RuleSet> current = std::make_shared<const rule::RuleSet>();
};

Holder& holder() {
  static Holder* instance = new Holder();  // outlives worker threads at exit
  return *instance;
}

}  // namespace

void load_rules() {
  // The module indexes go with the rules: a reload after installing a
  // kernel's modules picks them up.
  builtin::ModuleLoader::load_or_reload_instance();
  rule::LoadResult loaded = rule::load_rule_set(rule::rule_directories());
  if (!loaded) {
    // A set missing files only because descriptors or memory ran out would
    // silently drop rules; the installed ones are the better guess.
    korvid::log::get(korvid::log::Target::rule_engine)
        .error("Keeping the installed rules: reading \"{}\" failed: {}", loaded.error().path.native(),
               loaded.error().error.text());
    return;
  }
  rule::RuleSet set = std::move(*loaded);
  for (auto& file : set.files) rule::precompile(file.rules);
  auto fresh = std::make_shared<const rule::RuleSet>(std::move(set));
  std::unique_lock lock(holder().mutex);
  holder().current.swap(fresh);
  // The old set is released after the lock, when its last reader lets go.
  lock.unlock();
}

std::shared_ptr<const rule::RuleSet> current_rules() {
  std::shared_lock lock(holder().mutex);
  return holder().current;
}

}  // namespace korvid::rules
