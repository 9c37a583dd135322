#include "builtin/kmod.hpp"

#include <libkmod.h>
#include <sys/stat.h>
#include <sys/utsname.h>


#include <fmt/format.h>

#include "korvid/error_text.hpp"
#include "korvid/log.hpp"

namespace builtin {
namespace {

spdlog::logger& logger() { return korvid::log::get(korvid::log::Target::builtin); }

std::string default_modules_dir() {
  struct utsname name{};
  if (::uname(&name) != 0) return "/lib/modules";
  return fmt::format("/lib/modules/{}", name.release);
}

struct ModuleList {
  kmod_list* list = nullptr;
  ~ModuleList() {
    if (list) kmod_module_unref_list(list);
  }
};

}  // namespace

ModuleLoader::ModuleLoader(Directories directories) : directories_(std::move(directories)) {
  std::lock_guard lock(mutex_);
  open_locked();
}

ModuleLoader::ModuleLoader(Deferred, Directories directories) : directories_(std::move(directories)) {}

ModuleLoader::~ModuleLoader() {
  if (ctx_) kmod_unref(ctx_);
}

void ModuleLoader::reload() {
  std::lock_guard lock(mutex_);
  open_locked();
}

bool ModuleLoader::enabled() const {
  std::lock_guard lock(mutex_);
  return ctx_ != nullptr;
}

void ModuleLoader::open_locked() {
  if (ctx_) kmod_unref(ctx_);
  ctx_ = nullptr;
  modules_dir_ = directories_.modules.empty() ? default_modules_dir() : directories_.modules;
  struct stat st{};
  if (::stat(modules_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // Kernels without loadable modules have no directory: say so once.
    if (!announced_missing_)
      logger().info("no kernel modules directory \"{}\": kmod loads nothing", modules_dir_);
    announced_missing_ = true;
    return;
  }
  std::vector<const char*> config;
  for (const std::string& path : directories_.config) config.push_back(path.c_str());
  config.push_back(nullptr);
  ctx_ = kmod_new(modules_dir_.c_str(), directories_.config.empty() ? nullptr : config.data());
  if (!ctx_) {
    logger().warn("cannot set up libkmod for \"{}\": kmod loads nothing", modules_dir_);
    return;
  }
  // Missing index files are no reason to give up: aliases from the
  // configuration still resolve.
  if (const int rc = kmod_load_resources(ctx_); rc < 0)
    logger().debug("libkmod indexes of \"{}\" not loaded: {}", modules_dir_, korvid::os_error_text(-rc));
}

rule::BuiltinOutcome ModuleLoader::load(const std::vector<std::string>& aliases, bool dry_run) {
  rule::BuiltinOutcome outcome;
  std::lock_guard lock(mutex_);
  if (!ctx_) {
    if (dry_run) outcome.notes.push_back(fmt::format("would load nothing: no modules directory \"{}\"", modules_dir_));
    return outcome;
  }
  for (const std::string& alias : aliases) {
    ModuleList modules;
    if (const int rc = kmod_module_new_from_lookup(ctx_, alias.c_str(), &modules.list); rc < 0) {
      logger().warn("alias \"{}\": lookup failed: {}", alias, korvid::os_error_text(-rc));
      continue;
    }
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
        const int rc = kmod_module_probe_insert_module(module, KMOD_PROBE_APPLY_BLACKLIST, nullptr, nullptr,
                                                       nullptr, nullptr);
        if (rc == KMOD_PROBE_APPLY_BLACKLIST)
          logger().debug("alias \"{}\" resolved to {}, which is blacklisted", alias, name);
        else if (rc < 0)
          logger().warn("alias \"{}\" resolved to {}, loading failed: {}", alias, name, korvid::os_error_text(-rc));
      }
      kmod_module_unref(module);
    }
  }
  return outcome;
}

}  // namespace builtin
