// libFuzzer target: a rule file's text through the reader, and whatever it
// read through a whole rule pass over a fixed device, patterns and templates
// included. The observer keeps every command from running.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rule/builtin.hpp"
#include "rule/engine.hpp"
#include "rule/notation.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

class NoCommands : public rule::Observer {
 public:
  void rule_evaluated(const rule::RuleFile&, const rule::Rule&, const rule::Result<bool>&) override {}
  CommandDecision command_starting(const rule::Action&, const std::string&) override { return CommandDecision::Skip; }
  void action_done(const rule::Action&, const rule::Result<rule::ActionEffect>&) override {}
  void rule_finished(const rule::RuleFile&, const rule::Rule&, const rule::Result<void>&) override {}
};

// Stands in for korvid's built-ins, which read the machine: it checks the
// words as korvid does and hands back an outcome for the engine to apply.
class EchoBuiltins : public rule::Builtins {
 public:
  boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run(std::vector<std::string> words,
                                                                 const rule::Environment&) override {
    require(!words.empty() && rule::is_builtin_name(words[0]));
    std::string rest;
    for (std::size_t i = 1; i < words.size(); ++i) rest += words[i] + " ";
    if (auto problem = rule::builtin_usage_problem(words)) co_return rule::RuleError::builtin_failed(rest, *problem);
    rule::BuiltinOutcome outcome;
    outcome.unset.push_back("ID_FS_LABEL");
    outcome.set.emplace_back("BUILTIN_" + words[0], rest);
    co_return outcome;
  }
};

void fill(rule::Environment& env) {
  env.set("ACTION", "add");
  env.set("DEVPATH", "/devices/virtual/block/loop7");
  env.set("SUBSYSTEM", "block");
  env.set("DEVNAME", "loop7");
  env.set("DEVTYPE", "disk");
  env.set("MAJOR", "7");
  env.set("MINOR", "7");
  env.set("SEQNUM", "4711");
  env.set("ID_FS_LABEL", "a b'c\"$(x)");
  env.add("SYMLINKS", "disk/by-id/one");
  env.add("SYMLINKS", "disk/by-id/two");
}

// Where a parse error points: inside the text or just after its end, with
// columns counted in characters.
void check_position(std::string_view text, const rule::Position& at) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  require(at.line >= 1 && at.line <= line && at.column >= 1);
  if (at.line == line) require(at.column <= text.size() - line_start + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context io;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = rule::parse_rules(text);
  if (!parsed) {
    require(parsed.error().kind() == rule::RuleError::Kind::Parse);
    check_position(text, parsed.error().start());
    return 0;
  }
  // The checking read (korvidctl verify) accepts a subset of what the daemon
  // reads: it only adds pattern compilation.
  rule::ReadOptions checking;
  checking.compile_patterns = true;
  auto checked = rule::parse_rules(text, checking);
  if (checked) require(*checked == *parsed);

  auto set = std::make_shared<rule::RuleSet>();
  set->files.push_back(rule::RuleFile{"fuzz.rules", std::move(*parsed)});
  rule::precompile(*set);
  std::shared_ptr<const rule::RuleSet> rules = std::move(set);

  rule::Environment env;
  fill(env);
  NoCommands observer;
  EchoBuiltins builtins;
  bool finished = false;
  boost::asio::co_spawn(io, rule::run_rules(env, rules, &observer, &builtins), [&](std::exception_ptr failure) {
    require(!failure);
    finished = true;
  });
  io.restart();
  io.run();
  require(finished);
  return 0;
}
