/*
 * Runs rule files against one device's property environment. The pass walks each rule in order,
 * evaluates its condition tree and then performs its actions in turn. Property actions edit the
 * environment directly, built-ins go through the supplied Builtins, and commands and providers run
 * a shell command whose text or output changes properties. Template expansion turns "{name}"
 * placeholders into property values, quoted for the shell where a command is built. A
 * ClientPatterns object gives one request a bounded cache of compiled patterns and an optional
 * work budget. Precompiling literal patterns ahead of time keeps evaluation from compiling them
 * again.
 */
#include "rule/engine.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "korvid/log.hpp"
#include "korvid/text_map.hpp"
#include "pattern.hpp"
#include "rule/command.hpp"

namespace rule {
namespace {

// RE2's memory budget for a client's pattern.
constexpr std::int64_t kClientPatternMemory = 64 << 10;

}  // namespace

// Compiled template patterns of one request, by expression text. Bounded: a
// request cannot make the daemon keep more than kMaxEntries of them. Counts
// the request's work against its budget, when it has one.
struct ClientPatterns::Cache {
  // Past this many distinct expressions, get keeps only the newest extra pattern in overflow and
  // drops the one before it. A pointer returned for an overflow pattern is therefore valid only
  // until the next pattern beyond the bound is compiled.
  static constexpr std::size_t kMaxEntries = 256;

  // Takes `units` from the budget; false, from now on, once it cannot.
  bool spend(std::uint64_t units) {
    // With no budget, nothing is counted and every call succeeds. Once spent is set, later calls
    // fail even for smaller amounts. For example, with 3 units left, spend(5) fails and marks the
    // budget spent, and spend(1) then fails too.
    if (!remaining) return true;
    if (spent || *remaining < units) {
      spent = true;
      return false;
    }
    *remaining -= units;
    return true;
  }

  // A cache hit costs nothing; a miss is charged kCompileCost before compiling. A pattern that
  // fails to compile is cached as well, so repeating it returns the same regex error without a new
  // charge.
  Result<const CompiledPattern*> get(std::string expression) {
    if (const auto it = compiled.find(expression); it != compiled.end()) return it->second.get();
    if (!spend(WorkBudget::kCompileCost)) return RuleError::work_budget_spent();
    auto pattern = std::make_unique<CompiledPattern>(expression, kClientPatternMemory);
    if (compiled.size() >= kMaxEntries) {
      overflow = std::move(pattern);
      return overflow.get();
    }
    return compiled.emplace(std::move(expression), std::move(pattern)).first->second.get();
  }

  // Keyed by the final expression text, after a Match pattern has passed through match_expression.
  // A Match and a PartMatch with the same written pattern can therefore get different entries.
  korvid::TextMap<std::unique_ptr<CompiledPattern>> compiled;
  std::unique_ptr<CompiledPattern> overflow;  // the last pattern beyond the bound
  std::optional<std::uint64_t> remaining;     // none: no budget
  bool spent = false;
};

namespace {

// Expands into `buffer` only for templates; a literal is viewed in place, so
// evaluating literal keys copies nothing.
Result<std::string_view> expand_view(const TextValue& value, const Environment& env, std::string& buffer) {
  // The returned view points into value.text or into buffer, so both must outlive every use of it.
  if (value.kind == TextValue::Kind::Literal) return std::string_view(value.text);
  Result<std::string> expanded = expand(value, env);
  if (!expanded) return expanded.error();
  buffer = std::move(*expanded);
  return std::string_view(buffer);
}

Result<bool> evaluate_with(const When& condition, const Environment& env, ClientPatterns::Cache* client);

template <typename Pattern>
Result<bool> evaluate_pattern(const Pattern& condition, const Environment& env, ClientPatterns::Cache* client) {
  // A Match pattern is passed through match_expression before compiling; a PartMatch uses the
  // expanded text unchanged.
  constexpr bool anchored = std::is_same_v<Pattern, Match>;
  std::string key_buffer;
  Result<std::string_view> key = expand_view(condition.key, env, key_buffer);
  if (!key) return key.error();

  // Holds a compile made only for this call when there is neither a precompiled pattern nor a
  // client cache. It lives until return, so compiled stays valid through search.
  std::optional<CompiledPattern> compiled_now;
  const CompiledPattern* compiled = condition.compiled.get();
  if (!compiled) {
    std::string pattern_buffer;
    Result<std::string_view> pattern = expand_view(condition.pattern, env, pattern_buffer);
    if (!pattern) return pattern.error();
    std::string expression = anchored ? match_expression(*pattern) : std::string(*pattern);
    // With a client, the compile is charged to the request's budget and reused by later conditions
    // with the same expression.
    if (client) {
      Result<const CompiledPattern*> cached = client->get(std::move(expression));
      if (!cached) return cached.error();
      compiled = *cached;
    } else {
      compiled = &compiled_now.emplace(std::move(expression));
    }
  }
  // A pattern that does not compile fails even when the property is absent.
  if (!compiled->regex.ok()) return RuleError::regex(compiled->regex.error());

  // The key is expanded first, so a missing property named inside the key template is an error. An
  // absent property named by the key itself only makes the condition false.
  const std::optional<std::string_view> value = env.view(*key);
  if (!value) return false;
  return search(*compiled, *value);
}

// Evaluates every element, even after the outcome is known: a later
// element's error still fails the condition.
template <bool kAll>
Result<bool> evaluate_list(const std::vector<When>& conditions, const Environment& env,
                           ClientPatterns::Cache* client) {
  // Starting from kAll makes All of an empty list true and Any of an empty list false. Any over
  // [true, error] still returns the error, because every element is evaluated.
  bool result = kAll;
  for (const When& condition : conditions) {
    Result<bool> one = evaluate_with(condition, env, client);
    if (!one) return one.error();
    if constexpr (kAll)
      result = result && *one;
    else
      result = result || *one;
  }
  return result;
}

template <typename Pattern>
void precompile_pattern(Pattern& condition, std::int64_t max_mem, ClientPatterns::Cache* client) {
  // Only literal patterns can be compiled ahead of time; templated ones depend on the environment
  // and are compiled during evaluation.
  if (condition.pattern.kind != TextValue::Kind::Literal) return;
  // Past the budget, the pattern stays uncompiled; evaluation fails first.
  if (client && !client->spend(WorkBudget::kCompileCost)) return;
  const std::string& text = condition.pattern.text;
  // Builds the same expression that evaluate_pattern would build for this literal, so precompiled
  // and on-demand compiles agree.
  condition.compiled = std::make_shared<const CompiledPattern>(
      std::is_same_v<Pattern, Match> ? match_expression(text) : text, max_mem);
}

// Walks All and Any in place and rebuilds Not through a copy. True and False have nothing to
// compile.
void precompile_with(When& condition, std::int64_t max_mem, ClientPatterns::Cache* client) {
  std::visit(
      [max_mem, client](auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, All> || std::is_same_v<V, Any>) {
          for (When& inner : variant.conditions) precompile_with(inner, max_mem, client);
        } else if constexpr (std::is_same_v<V, Not>) {
          // The nested condition is shared and const: compile a private copy.
          if (!variant.condition) return;
          // Only the Not being precompiled points at the compiled copy; any other holder of the
          // original nested condition keeps it uncompiled.
          auto copy = std::make_shared<When>(*variant.condition);
          precompile_with(*copy, max_mem, client);
          variant.condition = std::move(copy);
        } else if constexpr (std::is_same_v<V, Match> || std::is_same_v<V, PartMatch>) {
          precompile_pattern(variant, max_mem, client);
        }
      },
      condition.value);
}

Result<bool> evaluate_with(const When& condition, const Environment& env, ClientPatterns::Cache* client) {
  // Each node visited costs one unit, whether or not it holds a pattern. For example, All over two
  // uncached Matches costs 3 units plus two compile charges.
  if (client && !client->spend(1)) return RuleError::work_budget_spent();
  return std::visit(
      [&env, client](const auto& variant) -> Result<bool> {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, All>) {
          return evaluate_list<true>(variant.conditions, env, client);
        } else if constexpr (std::is_same_v<V, Any>) {
          return evaluate_list<false>(variant.conditions, env, client);
        } else if constexpr (std::is_same_v<V, Not>) {
          // Only hand-built conditions lack the nested one; read it as Not(False).
          if (!variant.condition) return true;
          Result<bool> inner = evaluate_with(*variant.condition, env, client);
          if (!inner) return inner.error();
          return !*inner;
        } else if constexpr (std::is_same_v<V, True>) {
          return true;
        } else if constexpr (std::is_same_v<V, False>) {
          return false;
        } else {
          // The alternatives left here are the pattern conditions, Match and PartMatch.
          return evaluate_pattern(variant, env, client);
        }
      },
      condition.value);
}

// These three are sent to perform_command_action and may suspend while a command runs.
bool runs_command(const Action& action) {
  return std::holds_alternative<action::Command>(action.value) ||
         std::holds_alternative<action::UseProvider>(action.value) ||
         std::holds_alternative<action::ImportProvider>(action.value);
}

// The words of a UseBuiltin: the written text is split first and each word
// expanded on its own, so a value stays within its word whatever it holds
// (white space, quotes, nothing at all) and never adds or removes arguments.
Result<std::vector<std::string>> expand_builtin_words(const TextValue& value, const Environment& env) {
  // Splits the written text, not the expanded one, so the number of words is fixed before any
  // value is substituted.
  std::vector<std::string> words = builtin_words(value.text);
  if (value.kind == TextValue::Kind::Literal) return words;
  for (std::string& word : words) {
    Result<std::string> expanded = expand(TextValue::templated(std::move(word)), env);
    if (!expanded) return expanded.error();
    word = std::move(*expanded);
  }
  return words;
}

boost::asio::awaitable<Result<void>> perform_builtin_action(const action::UseBuiltin& use, const Action& action,
                                                            Environment& env, Observer* observer,
                                                            Builtins* builtins) {
  // The whole text, for messages, and the first error of the template.
  Result<std::string> text = expand(use.text, env);
  if (!text) co_return text.error();
  Result<std::vector<std::string>> expanded_words = expand_builtin_words(use.text, env);
  if (!expanded_words) co_return expanded_words.error();
  std::vector<std::string> words = std::move(*expanded_words);
  // The name is checked before availability, so an unknown name reports "unknown built-in" even
  // where no Builtins was supplied.
  if (words.empty()) co_return RuleError::builtin_failed(*text, "no built-in named");
  if (!is_builtin_name(words.front())) co_return RuleError::builtin_failed(*text, "unknown built-in");
  if (!builtins) co_return RuleError::builtin_failed(*text, "built-ins are not available here");
  Result<BuiltinOutcome> outcome = co_await builtins->run(std::move(words), env);
  if (!outcome) co_return outcome.error();
  // Unsets are applied before sets, so a key that appears in both lists ends up set.
  for (const std::string& key : outcome->unset) env.unset(key);
  for (const auto& [key, value] : outcome->set) env.set(key, value);
  if (observer) {
    ActionEffect effect{ActionEffect::Kind::Builtin, {}, {}, std::move(*text)};
    effect.builtin = std::move(*outcome);
    observer->action_done(action, effect);
  }
  co_return Result<void>();
}

// The actions that only touch properties; they never suspend. Their effect
// is described only for an observer, so the pass without one copies nothing.
Result<void> perform_property_action(const Action& action, Environment& env, Observer* observer) {
  // An action that is none of Add, Set or Unset leaves env unchanged and, with an observer, is
  // reported with a default-constructed effect.
  ActionEffect effect;
  if (const auto* add = std::get_if<action::Add>(&action.value)) {
    Result<std::string> key = expand(add->key, env);
    if (!key) return key.error();
    Result<std::string> value = expand(add->value, env);
    if (!value) return value.error();
    if (observer) effect = ActionEffect{ActionEffect::Kind::Add, *key, *value, {}};
    env.add(std::move(*key), *value);
  } else if (const auto* set = std::get_if<action::Set>(&action.value)) {
    Result<std::string> key = expand(set->key, env);
    if (!key) return key.error();
    Result<std::string> value = expand(set->value, env);
    if (!value) return value.error();
    if (observer) effect = ActionEffect{ActionEffect::Kind::Set, *key, *value, {}};
    env.set(std::move(*key), std::move(*value));
  } else if (const auto* unset = std::get_if<action::Unset>(&action.value)) {
    Result<std::string> key = expand(unset->key, env);
    if (!key) return key.error();
    // The key is used by unset before it is moved into the effect.
    env.unset(*key);
    if (observer) effect = ActionEffect{ActionEffect::Kind::Unset, std::move(*key), {}, {}};
  }
  if (observer) observer->action_done(action, effect);
  return {};
}

bool skipped_by(Observer* observer, const Action& action, const std::string& text) {
  return observer && observer->command_starting(action, text) == Observer::CommandDecision::Skip;
}

boost::asio::awaitable<Result<void>> perform_command_action(const Action& action, Environment& env,
                                                            Observer* observer) {
  if (const auto* command = std::get_if<action::Command>(&action.value)) {
    // Each substituted value becomes a single-quoted shell word, so a property value cannot split
    // the command or inject syntax.
    Result<std::string> text = expand_for_shell(command->command, env);
    if (!text) co_return text.error();
    // With no observer there is nothing to report and no copy of the text is made.
    if (!observer) co_return co_await run_command(env.settings(), std::move(*text));
    if (skipped_by(observer, action, *text)) {
      observer->action_done(action, ActionEffect{ActionEffect::Kind::Skipped, {}, {}, std::move(*text)});
      co_return Result<void>();
    }
    // The text is copied because it is moved into run_command. Only success is reported here; a
    // failure reaches the observer through run_rules.
    std::string ran = *text;
    Result<void> outcome = co_await run_command(env.settings(), std::move(*text));
    if (outcome) observer->action_done(action, ActionEffect{ActionEffect::Kind::Ran, {}, {}, std::move(ran)});
    co_return outcome;
  }
  if (const auto* import = std::get_if<action::ImportProvider>(&action.value)) {
    Result<std::string> text = expand_for_shell(import->command, env);
    if (!text) co_return text.error();
    // skipped_by is false for a null observer, so observer is only dereferenced inside this branch
    // when it is non-null.
    if (skipped_by(observer, action, *text)) {
      observer->action_done(action, ActionEffect{ActionEffect::Kind::Skipped, {}, {}, std::move(*text)});
      co_return Result<void>();
    }
    std::string ran = *text;
    Result<std::string> output = co_await run_command_for_output(env.settings(), std::move(*text));
    if (!output) co_return output.error();
    // The limit is checked on the filtered list before any property is set, so an over-long output
    // changes nothing.
    std::vector<std::pair<std::string, std::string>> properties = imported_properties(*output);
    if (properties.size() > kMaxImportedProperties)
      co_return RuleError::command_failed(std::move(ran),
                                          fmt::format("output holds more than {} properties", kMaxImportedProperties));
    // Properties are applied in output order, so a repeated key keeps its last value.
    for (auto& [key, value] : properties) {
      if (observer) observer->action_done(action, ActionEffect{ActionEffect::Kind::Set, key, value, ran});
      env.set(key, value);
    }
    co_return Result<void>();
  }
  const auto& provider = std::get<action::UseProvider>(action.value);
  // The key is expanded before the command, so a bad key template fails without running anything.
  Result<std::string> key = expand(provider.key, env);
  if (!key) co_return key.error();
  Result<std::string> text = expand_for_shell(provider.command, env);
  if (!text) co_return text.error();
  if (skipped_by(observer, action, *text)) {
    observer->action_done(action, ActionEffect{ActionEffect::Kind::Skipped, std::move(*key), {}, std::move(*text)});
    co_return Result<void>();
  }
  // The command text is kept for the report only when there is an observer to receive it.
  std::string ran = observer ? *text : std::string();
  Result<std::string> output = co_await run_command_for_output(env.settings(), std::move(*text));
  if (!output) co_return output.error();
  if (observer) observer->action_done(action, ActionEffect{ActionEffect::Kind::Set, *key, *output, std::move(ran)});
  env.set(std::move(*key), std::move(*output));
  co_return Result<void>();
}

// Single quotes keep every byte but "'" literal in the shell; a "'" closes
// the quote, is escaped, and reopens it.
void append_shell_word(std::string& output, std::string_view value) {
  // For example, it's becomes 'it'\''s', which the shell reads back as the single word it's.
  output += '\'';
  for (char c : value) {
    if (c == '\'')
      output += "'\\''";
    else
      output += c;
  }
  output += '\'';
}

// "{name}" substitutes a property, "{{" gives "{" and "}}" gives "}". Tracing "a{{b}}" gives
// "a{b}". With X = o'k and quote_values set, "{X}" gives 'o'\''k'.
Result<std::string> expand_text(const TextValue& value, const Environment& env, bool quote_values) {
  if (value.kind == TextValue::Kind::Literal) return value.text;

  std::string output;
  std::string name;
  bool placeholder_open = false;
  bool closing_pending = false;
  for (char c : value.text) {
    if (closing_pending) {
      if (c != '}') return RuleError::invalid_template();
      output += '}';
      closing_pending = false;
    } else if (!placeholder_open) {
      if (c == '{') {
        placeholder_open = true;
        name.clear();
      } else if (c == '}') {
        closing_pending = true;
      } else {
        output += c;
      }
    } else if (c == '{' && name.empty()) {
      output += '{';
      placeholder_open = false;
    } else if (c == '}') {
      const std::optional<std::string_view> property = env.view(name);
      if (!property) return RuleError::property_not_found(std::move(name));
      if (quote_values)
        append_shell_word(output, *property);
      else
        output += *property;
      placeholder_open = false;
    } else {
      name += c;
    }
  }
  // Text that ends inside a placeholder or right after a single "}" is rejected.
  if (placeholder_open || closing_pending) return RuleError::invalid_template();
  return output;
}

}  // namespace

Result<std::string> expand(const TextValue& value, const Environment& env) {
  return expand_text(value, env, false);
}

Result<std::string> expand_for_shell(const TextValue& value, const Environment& env) {
  return expand_text(value, env, true);
}

// No cache and no budget: each templated pattern is compiled afresh on every call.
Result<bool> evaluate(const When& condition, const Environment& env) { return evaluate_with(condition, env, nullptr); }

Result<bool> evaluate(const When& condition, const Environment& env, ClientPatterns& patterns) {
  return evaluate_with(condition, env, patterns.cache_.get());
}

// Uses kDefaultPatternMemory, whereas client patterns get kClientPatternMemory (64 << 10, that is
// 65536 bytes).
void precompile(When& condition) { precompile_with(condition, kDefaultPatternMemory, nullptr); }

void precompile(When& condition, ClientPatterns& patterns) {
  precompile_with(condition, kClientPatternMemory, patterns.cache_.get());
}

void precompile(std::vector<Rule>& rules) {
  for (Rule& rule : rules) precompile(rule.when);
}

void precompile(RuleSet& rules) {
  for (RuleFile& file : rules.files) precompile(file.rules);
}

ClientPatterns::ClientPatterns() : cache_(std::make_unique<Cache>()) {}
// The default constructor leaves remaining empty, meaning no budget; this one turns the budget's
// units into the remaining count.
ClientPatterns::ClientPatterns(WorkBudget budget) : cache_(std::make_unique<Cache>()) {
  cache_->remaining = budget.units;
}
ClientPatterns::~ClientPatterns() = default;

// True once any charge has failed, whether during precompile or during evaluation.
bool ClientPatterns::budget_spent() const { return cache_->spent; }

namespace {

// What korvid itself acts on, or what names another operation (DM_COOKIE)
// or tells korvid to leave a device alone (the device-mapper flags): an
// imported line never sets these; a rule that means to must say so.
constexpr std::array<std::string_view, 25> kNotImported = {
    "ACTION",      "CURRENT_TAGS", "DEVLINKS",  "DEVMODE",   "DEVNAME",   "DEVNODE",          "DEVPATH",
    "DEVPATH_OLD", "DEVROOT",      "DEVTYPE",   "DM_COOKIE", "GROUP",     "IFINDEX",          "INTERFACE",
    "INTERFACE_OLD", "MAJOR",      "MINOR",     "MODE",      "NAME",      "OWNER",            "SEQNUM",
    "SUBSYSTEM",   "SYMLINKS",     "TAGS",      "USEC_INITIALIZED",
};

}  // namespace

bool importable_key(std::string_view key) {
  // A key must be non-empty, must not start with a digit and may hold only ASCII letters, digits
  // and "_". It must also avoid both reserved prefixes and the listed names. So ID_FS passes,
  // while 1X and DEVNAME do not.
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  const bool word = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return word && !key.starts_with("DM_UDEV_") && !key.starts_with("DM_SUBSYSTEM_UDEV_FLAG") &&
         std::find(kNotImported.begin(), kNotImported.end(), key) == kNotImported.end();
}

// Each line is trimmed of blanks, and lines that are blank, lack "=" or have an unimportable key
// are dropped. The key is everything before the first "=", untrimmed, so "A = b" is dropped
// because "A " fails importable_key. One matching pair of outer quotes is stripped from the value
// and nothing is unescaped. For example, the line  ID_X="a b" gives ("ID_X", "a b").
std::vector<std::pair<std::string, std::string>> imported_properties(std::string_view output) {
  constexpr std::string_view kBlank = " \t\r\f\v";
  std::vector<std::pair<std::string, std::string>> properties;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    const std::size_t start = line.find_first_not_of(kBlank);
    if (start == std::string_view::npos) continue;
    // start was found, so find_last_not_of also finds a character here and the length cannot
    // underflow.
    line = line.substr(start, line.find_last_not_of(kBlank) - start + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || !importable_key(line.substr(0, equals))) continue;
    std::string_view value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    properties.emplace_back(line.substr(0, equals), value);
  }
  return properties;
}

boost::asio::awaitable<void> run_rules(Environment& env, std::shared_ptr<const RuleSet> rules, Observer* observer,
                                       Builtins* builtins) {
  // A null rule set runs nothing.
  if (!rules) co_return;
  spdlog::logger& log = korvid::log::get(korvid::log::Target::rule_engine);
  // Asked once per pass: a disabled DEBUG line then costs one test per rule.
  const bool trace_matches = log.should_log(spdlog::level::debug);
  for (const RuleFile& file : rules->files) {
    for (const Rule& rule : file.rules) {
      Result<void> outcome;
      // Rules are evaluated without a client cache, so no budget applies and templated patterns
      // are compiled on each evaluation.
      Result<bool> applies = evaluate(rule.when, env);
      if (observer) observer->rule_evaluated(file, rule, applies);
      // An evaluation error becomes the rule's outcome and its actions are skipped.
      if (!applies) {
        outcome = applies.error();
      } else if (*applies) {
        if (trace_matches && rule.line != 0) log.debug("Rule \"{}\":{} matched", file.path.native(), rule.line);
        for (const Action& action : rule.actions) {
          if (const auto* use = std::get_if<action::UseBuiltin>(&action.value))
            outcome = co_await perform_builtin_action(*use, action, env, observer, builtins);
          else if (runs_command(action))
            outcome = co_await perform_command_action(action, env, observer);
          else
            outcome = perform_property_action(action, env, observer);
          // The first failing action stops the rule's remaining actions; changes made by earlier
          // actions stay in env.
          if (!outcome) {
            if (observer) observer->action_done(action, outcome.error());
            break;
          }
        }
      }
      if (observer) observer->rule_finished(file, rule, outcome);
      // A failure under any policy other than Continue is logged. StopFile then ends this file and
      // StopAll ends the whole pass; any other policy goes on to the next rule.
      if (outcome || rule.on_error == OnError::Continue) continue;

      log.warn("Rule \"{}\" failed: {}", file.path.native(), outcome.error().text());
      if (rule.on_error == OnError::StopFile) break;
      if (rule.on_error == OnError::StopAll) co_return;
    }
  }
}

}  // namespace rule
