#pragma once
// The kmod built-in: loading the kernel modules for aliases (MODALIAS)
// with libkmod, honouring the blacklist and the modprobe configuration.
//
// One ModuleLoader holds libkmod's context with its indexes loaded once;
// reload() reads them again (ReloadRules). A machine without a modules
// directory logs that once, at load time, and every load() then does
// nothing. Safe from any thread: loads through one context are serialized
// (libkmod's context serves one call at a time), but reload() never waits
// for a load: it installs a fresh context, and a load still running (a
// module whose initialisation hangs) keeps the old one until it returns.
// Logs go to the korvid::builtin target.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rule/builtin.hpp"

struct kmod_ctx;

namespace builtin {

class ModuleLoader {
 public:
  struct Directories {
    // The modules directory; empty: /lib/modules/<running kernel release>.
    std::string modules;
    // Configuration directories or files (aliases, blacklist, options);
    // empty: libkmod's own defaults (/etc/modprobe.d, ...).
    std::vector<std::string> config;
  };

  explicit ModuleLoader(Directories directories = {});
  // A loader that reads nothing until its first reload(): the daemon's,
  // which reads the indexes with every rule load.
  struct Deferred {};
  static constexpr Deferred kDeferred{};
  explicit ModuleLoader(Deferred, Directories directories = {});
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Sets up a fresh libkmod context with its indexes; loads from now on
  // use it.
  void reload();

  // Loads every module each alias resolves to. A module that fails to load
  // is a WARN line ("alias "A" resolved to X, loading failed: ..."), not a
  // failure of the rule: the next alias still gets its turn. With `dry_run`
  // nothing is loaded and each module becomes a note "would load X".
  rule::BuiltinOutcome load(const std::vector<std::string>& aliases, bool dry_run);

  // Whether a modules directory was found at the last (re)load.
  bool enabled() const;

 private:
  // One libkmod context (null without a modules directory) and the lock its
  // calls take.
  struct Context;
  std::shared_ptr<Context> open();
  std::shared_ptr<Context> current() const;

  const Directories directories_;
  mutable std::mutex mutex_;  // guards current_ and announced_missing_, briefly
  std::shared_ptr<Context> current_;
  bool announced_missing_ = false;
};

}  // namespace builtin
