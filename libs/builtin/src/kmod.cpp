/*
 * Loads kernel modules for lists of aliases through libkmod. open() checks the modules directory,
 * builds a libkmod context with the optional configuration paths and loads its indexes. reload()
 * swaps that context in under mutex_, and load() takes its own shared_ptr copy through current(),
 * so a reload during a load keeps the old context alive until that load ends. A missing directory
 * or a failed setup gives a context with a null ctx, which enabled() reports as off and load()
 * treats as nothing to load.
 */
#include "builtin/kmod.hpp"

#include <libkmod.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <utility>

#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"

namespace builtin {
namespace {

spdlog::logger& logger() { return korvid::log::get(korvid::log::Target::builtin); }

// Falls back to plain "/lib/modules" when uname fails; otherwise the running kernel's release is
// appended as a subdirectory.
std::string default_modules_dir() {
  struct utsname name{};
  if (::uname(&name) != 0) return "/lib/modules";
  return fmt::format("/lib/modules/{}", name.release);
}

// Owns one lookup result, so every exit from an alias's iteration, including each continue, drops
// the list's references.
struct ModuleList {
  kmod_list* list = nullptr;
  ~ModuleList() {
    if (list) kmod_module_unref_list(list);
  }
};

}  // namespace

// ctx is null when loading is off; copying is deleted so the single owner releases the libkmod
// context exactly once, after the last shared_ptr holder is gone.
struct ModuleLoader::Context {
  Context(kmod_ctx* c, std::string dir) : ctx(c), modules_dir(std::move(dir)) {}
  ~Context() {
    if (ctx) kmod_unref(ctx);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  kmod_ctx* const ctx;
  const std::string modules_dir;
  // Held by load() for its whole alias loop, so concurrent loads on one context run one after
  // another.
  std::mutex calls;
};

// The Deferred overload skips this, leaving current_ empty, so enabled() is false and load() loads
// nothing until reload() runs.
ModuleLoader::ModuleLoader(Directories directories) : directories_(std::move(directories)) { reload(); }

ModuleLoader::ModuleLoader(Deferred, Directories directories) : directories_(std::move(directories)) {}

ModuleLoader::~ModuleLoader() = default;

// open() runs before the lock is taken, so stat and index loading never block current(); only the
// swap is locked.
void ModuleLoader::reload() {
  auto fresh = open();
  std::lock_guard lock(mutex_);
  current_.swap(fresh);
  // The old context goes with its last load, maybe here.
}

bool ModuleLoader::enabled() const {
  const auto context = current();
  return context && context->ctx != nullptr;
}

std::shared_ptr<ModuleLoader::Context> ModuleLoader::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<ModuleLoader::Context> ModuleLoader::open() {
  std::string modules_dir = directories_.modules.empty() ? default_modules_dir() : directories_.modules;
  struct stat st{};
  if (::stat(modules_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Kernels without loadable modules have no directory: say so once.
    bool announced;
    {
      std::lock_guard lock(mutex_);
      // announced_missing_ is set once and never cleared here, so repeated reloads on a kernel
      // without modules log a single info line.
      announced = std::exchange(announced_missing_, true);
    }
    if (!announced) logger().info("no kernel modules directory \"{}\": kmod loads nothing", modules_dir);
    return std::make_shared<Context>(nullptr, std::move(modules_dir));
  }
  std::vector<const char*> config;
  for (const std::string& path : directories_.config) config.push_back(path.c_str());
  // kmod_new expects a null-terminated array; with no configured paths nullptr is passed instead,
  // and libkmod uses its default locations.
  config.push_back(nullptr);
  kmod_ctx* ctx = kmod_new(modules_dir.c_str(), directories_.config.empty() ? nullptr : config.data());
  if (!ctx) {
    logger().warn("cannot set up libkmod for \"{}\": kmod loads nothing", modules_dir);
    return std::make_shared<Context>(nullptr, std::move(modules_dir));
  }
  // Missing index files are no reason to give up: aliases from the
  // configuration still resolve.
  if (const int rc = kmod_load_resources(ctx); rc < 0)
    logger().debug("libkmod indexes of \"{}\" not loaded: {}", modules_dir, korvid::os_error_text(-rc));
  return std::make_shared<Context>(ctx, std::move(modules_dir));
}

rule::BuiltinOutcome ModuleLoader::load(const std::vector<std::string>& aliases, bool dry_run) {
  rule::BuiltinOutcome outcome;
  const auto context = current();
  if (!context || !context->ctx) {
    const std::string dir = context ? context->modules_dir : std::string();
    if (dry_run) outcome.notes.push_back(fmt::format("would load nothing: no modules directory \"{}\"", dir));
    return outcome;
  }
  // A reload while this lock is held swaps in a new context for later loads; this loop keeps using
  // the old one.
  std::lock_guard lock(context->calls);
  kmod_ctx* const ctx = context->ctx;
  for (const std::string& alias : aliases) {
    ModuleList modules;
    if (const int rc = kmod_module_new_from_lookup(ctx, alias.c_str(), &modules.list); rc < 0) {
      logger().warn("alias \"{}\": lookup failed: {}", alias, korvid::os_error_text(-rc));
      continue;
    }
    // A lookup can succeed and still find nothing, leaving the list null.
    if (!modules.list) {
      logger().debug("alias \"{}\" resolves to no module", alias);
      if (dry_run) outcome.notes.push_back(fmt::format("would load nothing for \"{}\"", alias));
      continue;
    }
    kmod_list* entry = nullptr;
    kmod_list_foreach(entry, modules.list) {
      kmod_module* module = kmod_module_get_module(entry);
      const std::string name = kmod_module_get_name(module);
      logger().debug("alias \"{}\" resolved to {}", alias, name);
      if (dry_run) {
        outcome.notes.push_back(fmt::format("would load {}", name));
      } else {
        // Failures are only logged, so one bad module never stops the remaining modules or
        // aliases; a blacklisted module returns the flag value itself and is not counted as an
        // error.
        const int rc = kmod_module_probe_insert_module(module, KMOD_PROBE_APPLY_BLACKLIST, nullptr, nullptr,
                                                       nullptr, nullptr);
        if (rc == KMOD_PROBE_APPLY_BLACKLIST)
          logger().debug("alias \"{}\" resolved to {}, which is blacklisted", alias, name);
        else if (rc < 0)
          logger().warn("alias \"{}\" resolved to {}, loading failed: {}", alias, name, korvid::os_error_text(-rc));
      }
      // Drops the reference kmod_module_get_module took for this entry; the list's own references
      // go with ModuleList.
      kmod_module_unref(module);
    }
  }
  return outcome;
}

}  // namespace builtin
