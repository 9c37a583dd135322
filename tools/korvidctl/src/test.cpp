// korvidctl test: the rule pass over one device of the sysfs tree, traced
// through a rule::Observer, without a daemon and without touching the device
// directory. The trace is collected first and printed at the end, so that
// the text and the JSON form say the same.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "builtin/runner.hpp"
#include "commands.hpp"
#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "rule/engine.hpp"
#include "rule/event.hpp"
#include "rule/loading.hpp"
#include "rule/notation.hpp"

namespace korvidctl {
namespace {

// The properties the daemon applies to the device directory after the rules.
constexpr std::string_view kAppliedKeys[] = {"OWNER", "GROUP", "MODE", "DEVNODE", "SYMLINKS"};

// What the daemon would apply: NAME too when a network interface is added,
// since the daemon renames it to that.
std::vector<std::string_view> applied_keys(const rule::Environment& env) {
  std::vector<std::string_view> keys(std::begin(kAppliedKeys), std::end(kAppliedKeys));
  if (env.get("SUBSYSTEM") == "net" && env.get("ACTION") == "add") keys.push_back("NAME");
  return keys;
}

struct ActionTrace {
  std::optional<rule::ActionEffect> effect;
  std::string error;  // when there is no effect
};

struct RuleTrace {
  std::size_t line = 0;
  rule::OnError on_error = rule::OnError::Log;
  std::optional<bool> held;     // empty when the condition failed
  std::string condition_error;  // when it failed
  std::vector<ActionTrace> actions;
  std::optional<std::string> error;  // the rule's failure
};

struct FileTrace {
  std::string path;
  std::vector<RuleTrace> rules;
};

// Collects the trace of a pass; every file of the set gets an entry, also
// those the pass never reached.
class Tracer : public rule::Observer {
 public:
  Tracer(const rule::RuleSet& rules, bool run_commands) : run_commands_(run_commands) {
    for (const rule::RuleFile& file : rules.files) {
      files_.push_back(&file);
      traces_.push_back(FileTrace{file.path.native(), {}});
    }
  }

  void rule_evaluated(const rule::RuleFile& file, const rule::Rule& rule, const rule::Result<bool>& applies) override {
    // Files are passed in order, so the current one is at or after the last.
    while (current_ + 1 < files_.size() && files_[current_] != &file) ++current_;
    RuleTrace trace{rule.line, rule.on_error, std::nullopt, {}, {}, std::nullopt};
    if (applies)
      trace.held = *applies;
    else
      trace.condition_error = applies.error().text();
    traces_[current_].rules.push_back(std::move(trace));
  }

  CommandDecision command_starting(const rule::Action&, const std::string&) override {
    return run_commands_ ? CommandDecision::Run : CommandDecision::Skip;
  }

  void action_done(const rule::Action&, const rule::Result<rule::ActionEffect>& effect) override {
    ActionTrace trace;
    if (effect)
      trace.effect = *effect;
    else
      trace.error = effect.error().text();
    traces_[current_].rules.back().actions.push_back(std::move(trace));
  }

  void rule_finished(const rule::RuleFile&, const rule::Rule&, const rule::Result<void>& outcome) override {
    if (outcome) return;
    traces_[current_].rules.back().error = outcome.error().text();
    failed_ = true;
  }

  const std::vector<FileTrace>& traces() const { return traces_; }
  bool failed() const { return failed_; }

 private:
  bool run_commands_;
  std::vector<const rule::RuleFile*> files_;
  std::vector<FileTrace> traces_;
  std::size_t current_ = 0;
  bool failed_ = false;
};

// Shows the loader's warnings on stderr as "warning: ...": korvidctl's own
// lines carry no time stamp or target.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StderrSink(std::ostream& err) : err_(err) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view level = msg.level >= spdlog::level::err ? "error" : "warning";
    err_ << "korvidctl: " << level << ": " << std::string_view(msg.payload.data(), msg.payload.size()) << '\n';
  }
  void flush_() override { err_.flush(); }

 private:
  std::ostream& err_;
};

// Puts the log back to silent when the loading is over, so the sink never
// outlives the stream it writes to and failures of the pass show only in
// the trace.
class LoaderWarnings {
 public:
  explicit LoaderWarnings(std::ostream& err) {
    korvid::log::install_sink(std::make_shared<StderrSink>(err), "rule::engine=warn");
  }
  ~LoaderWarnings() { korvid::log::install_sink(std::make_shared<spdlog::sinks::null_sink_mt>(), "off"); }
  LoaderWarnings(const LoaderWarnings&) = delete;
  LoaderWarnings& operator=(const LoaderWarnings&) = delete;
};

struct ReadFailure {
  std::string path;
  int errnum;
};

// The whole file; uevent files are a page at most.
boost::system::result<std::string, ReadFailure> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadFailure{path, errno};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int errnum = errno;
      ::close(fd);
      return ReadFailure{path, errnum};
    }
  }
  ::close(fd);
  // Spelled out: ReadFailure can be built from a string too.
  return {boost::system::in_place_value, std::move(text)};
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// The properties the kernel would send for the device, in the order they
// are imported: the uevent file's, then the ones the kernel adds to the
// event but the file lacks (ACTION, DEVPATH, SUBSYSTEM).
boost::system::result<Properties, ReadFailure> event_properties(const TestCommand& command,
                                                                 const std::string& devpath) {
  const std::string directory = korvid::sysfs_root() + devpath;
  const auto uevent = read_file(directory + "/uevent");
  if (!uevent) return uevent.error();

  Properties properties;
  std::string_view rest = *uevent;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    properties.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  properties.emplace_back("ACTION", command.action);
  properties.emplace_back("DEVPATH", devpath);
  std::error_code error;
  const std::filesystem::path subsystem = std::filesystem::read_symlink(directory + "/subsystem", error);
  if (!error) properties.emplace_back("SUBSYSTEM", subsystem.filename().native());
  return properties;
}

std::string effect_text(const rule::ActionEffect& effect) {
  using Kind = rule::ActionEffect::Kind;
  switch (effect.kind) {
    case Kind::Set:
      if (!effect.command.empty()) return fmt::format("ran {}, set {}={}", effect.command, effect.key, effect.value);
      return fmt::format("set {}={}", effect.key, effect.value);
    case Kind::Add: return fmt::format("add {} += {}", effect.key, effect.value);
    case Kind::Unset: return fmt::format("unset {}", effect.key);
    case Kind::Ran: return fmt::format("ran {}", effect.command);
    case Kind::Skipped: return fmt::format("would run {}", effect.command);
    case Kind::Builtin: {
      std::vector<std::string> parts;
      for (const auto& [key, value] : effect.builtin.set) parts.push_back(fmt::format("set {}={}", key, value));
      parts.insert(parts.end(), effect.builtin.notes.begin(), effect.builtin.notes.end());
      if (parts.empty()) return fmt::format("built-in {}: nothing", effect.command);
      return fmt::format("built-in {}: {}", effect.command, fmt::join(parts, ", "));
    }
  }
  return {};
}

std::string_view effect_kind(rule::ActionEffect::Kind kind) {
  using Kind = rule::ActionEffect::Kind;
  switch (kind) {
    case Kind::Set: return "set";
    case Kind::Add: return "add";
    case Kind::Unset: return "unset";
    case Kind::Ran: return "ran";
    case Kind::Skipped: return "would run";
    case Kind::Builtin: return "built-in";
  }
  return {};
}

void print_text(const Tracer& tracer, const rule::Environment& env, std::ostream& out) {
  for (const FileTrace& file : tracer.traces()) {
    out << "Rule file " << file.path << '\n';
    for (const RuleTrace& rule : file.rules) {
      const std::string where = fmt::format("{}:{}", file.path, rule.line);
      if (!rule.held)
        out << "  " << where << ": condition failed: " << rule.condition_error << '\n';
      else
        out << "  " << where << ": condition " << (*rule.held ? "held" : "did not hold") << '\n';
      for (const ActionTrace& action : rule.actions) {
        out << "    " << (action.effect ? effect_text(*action.effect) : "failed: " + action.error) << '\n';
      }
      if (rule.error)
        out << "  " << where << ": rule failed (on_error: " << rule::on_error_name(rule.on_error)
            << "): " << *rule.error << '\n';
    }
  }
  out << "Result:\n";
  for (const std::string_view key : applied_keys(env)) {
    const std::optional<std::string> value = env.get(key);
    if (!value) {
      out << "  " << key << " is not set\n";
    } else if (key == "SYMLINKS") {
      out << "  " << key << '=' << fmt::format("{}", fmt::join(rule::list_entries(*value), " ")) << '\n';
    } else {
      out << "  " << key << '=' << *value << '\n';
    }
  }
}

void print_json(const TestCommand& command, const std::string& devpath, const Tracer& tracer,
                const rule::Environment& env, std::ostream& out) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileTrace& file : tracer.traces()) {
    nlohmann::json rules = nlohmann::json::array();
    for (const RuleTrace& rule : file.rules) {
      nlohmann::json entry{{"line", rule.line}, {"on_error", rule::on_error_name(rule.on_error)}};
      if (rule.held)
        entry["condition"] = *rule.held ? "held" : "did not hold";
      else
        entry["condition"] = "failed", entry["condition_error"] = rule.condition_error;
      nlohmann::json actions = nlohmann::json::array();
      for (const ActionTrace& action : rule.actions) {
        if (!action.effect) {
          actions.push_back({{"effect", "failed"}, {"error", action.error}});
          continue;
        }
        const rule::ActionEffect& effect = *action.effect;
        nlohmann::json one{{"effect", effect_kind(effect.kind)}, {"text", effect_text(effect)}};
        if (!effect.key.empty()) one["key"] = effect.key;
        if (effect.kind == rule::ActionEffect::Kind::Set || effect.kind == rule::ActionEffect::Kind::Add)
          one["value"] = effect.value;
        if (!effect.command.empty()) one["command"] = effect.command;
        if (effect.kind == rule::ActionEffect::Kind::Builtin) {
          nlohmann::json properties = nlohmann::json::object();
          for (const auto& [key, value] : effect.builtin.set) properties[key] = value;
          one["properties"] = std::move(properties);
          one["notes"] = effect.builtin.notes;
        }
        actions.push_back(std::move(one));
      }
      entry["actions"] = std::move(actions);
      entry["error"] = rule.error ? nlohmann::json(*rule.error) : nlohmann::json(nullptr);
      rules.push_back(std::move(entry));
    }
    files.push_back({{"path", file.path}, {"rules", std::move(rules)}});
  }
  nlohmann::json result = nlohmann::json::object();
  for (const std::string_view key : applied_keys(env)) {
    const std::optional<std::string> value = env.get(key);
    if (!value)
      result[std::string(key)] = nullptr;
    else if (key == "SYMLINKS")
      result[std::string(key)] = rule::list_entries(*value);
    else
      result[std::string(key)] = *value;
  }
  const nlohmann::json document{{"devpath", devpath},          {"action", command.action},
                                {"commands_run", command.run}, {"files", std::move(files)},
                                {"result", std::move(result)}, {"failed", tracer.failed()}};
  out << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

}  // namespace

int run(const TestCommand& command, std::ostream& out, std::ostream& err) {
  const std::string devpath = command.devpath.starts_with('/') ? command.devpath : "/" + command.devpath;
  const auto properties = event_properties(command, devpath);
  if (!properties) {
    err << "korvidctl: cannot read the device's uevent file \"" << properties.error().path
        << "\": " << korvid::os_error_text(properties.error().errnum) << '\n';
    return kFailure;
  }
  // As the daemon imports the first event of a device it does not know yet.
  const std::string dev_root = korvid::dev_root();
  rule::Environment env;
  rule::set_device_root(env, dev_root);
  rule::import_event(env, dev_root, *properties);

  std::vector<std::filesystem::path> directories;
  if (command.rule_dirs.empty())
    directories = rule::rule_directories();
  else
    directories.assign(command.rule_dirs.begin(), command.rule_dirs.end());
  rule::LoadResult loaded = [&] {
    const LoaderWarnings warnings(err);
    return rule::load_precompiled_rule_set(directories);
  }();
  if (!loaded) {
    err << "korvidctl: reading \"" << loaded.error().path.native() << "\" failed: " << loaded.error().error.text()
        << '\n';
    return kFailure;
  }
  const auto rules = std::make_shared<const rule::RuleSet>(std::move(*loaded));

  Tracer tracer(*rules, command.run);
  // Built-ins that only read run for real; kmod and links only say what
  // they would do.
  builtin::ModuleLoader modules;
  builtin::Runner builtins(builtin::Runner::Options{korvid::sysfs_root(), &modules, true});
  boost::asio::io_context io;
  std::exception_ptr escaped;
  auto pass = rule::run_rules(env, rules, &tracer, &builtins);
  boost::asio::co_spawn(io, std::move(pass), [&escaped](std::exception_ptr e) { escaped = e; });
  io.run();
  if (escaped) {
    err << "korvidctl: the rule pass ended unexpectedly\n";
    return kFailure;
  }

  if (command.json)
    print_json(command, devpath, tracer, env, out);
  else
    print_text(tracer, env, out);
  out.flush();
  return tracer.failed() ? kFailure : kSuccess;
}

}  // namespace korvidctl
