#pragma once
// The rule engine: a device's rule Environment, template expansion, condition
// evaluation and the rule pass. Command texts insert property values quoted
// for the shell; a UseBuiltin text is split into words before each word is
// expanded; every other operand inserts values as they are.
//
// Environment is a plain value: one event's rule pass owns it, and the daemon
// publishes a finished copy for readers, which never change it. Concurrent
// const use is safe; a change needs the only reference.
// run_rules suspends only while a command or a built-in runs; the engine
// never blocks a thread itself (what a built-in does on the thread is the
// Builtins implementation's business).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rule/builtin.hpp"
#include "rule/error.hpp"
#include "rule/model.hpp"
#include "rule/settings.hpp"

namespace rule {

// Properties are kept in one heap block: a sorted table of small slots
// (the key, as an index into a table of well-known kernel and korvid keys or
// as text stored inline, and where the value lies) followed by the text of
// the keys and values. A change may leave unused text and room to grow
// behind; a copy, and compact(), keep exactly what is live, so a device
// committed for the lifetime of its registration costs what its properties
// take and little more.
class Environment {
 public:
  // Default settings are shared by every environment that uses them.
  Environment();
  explicit Environment(EngineSettings settings);
  // A copy is exact-size: it holds the live properties and no spare room.
  Environment(const Environment& other);
  Environment(Environment&& other) noexcept;
  Environment& operator=(const Environment& other);
  Environment& operator=(Environment&& other) noexcept;
  ~Environment();

  const EngineSettings& settings() const { return *settings_; }

  std::optional<std::string> get(std::string_view key) const;
  // The value in place, without a copy: valid until the environment changes.
  std::optional<std::string_view> view(std::string_view key) const;
  bool contains(std::string_view key) const;
  void set(std::string_view key, std::string_view value);
  // set(), and the property counts as the kernel's (kernel_keys) until
  // anything sets or adds to it again. Costs no memory: a bit of the slot.
  void set_from_kernel(std::string_view key, std::string_view value);
  // The keys whose values are as set_from_kernel left them, sorted.
  std::vector<std::string> kernel_keys() const;
  void unset(std::string_view key);
  // Appends value and one NUL to the property (empty when absent).
  void add(std::string_view key, std::string_view value);
  // A copy of all properties, for diagnostics and tests.
  std::unordered_map<std::string, std::string> snapshot() const;
  std::size_t size() const;
  // Drops unused text and spare room: the block becomes exact-size.
  void compact();

  // One property, viewed in place (valid until the environment changes).
  using Property = std::pair<std::string_view, std::string_view>;
  class PropertyRange;
  // Every property, sorted by key.
  PropertyRange properties() const;

 private:
  struct Slot;
  struct Block;
  std::shared_ptr<const EngineSettings> settings_;
  Block* block_ = nullptr;  // null while there is no property

  // The index of the slot with `key`, or where it would go (and false).
  std::pair<std::uint32_t, bool> find(std::string_view key) const;
  Property property(std::uint32_t index) const;
  // The slot of a new key inserted at `index`, its value empty.
  void insert_slot(std::uint32_t index, std::string_view key);
  // Places `size` bytes of text for slot `index` (after its inline key),
  // growing the block when needed; returns where the value goes.
  char* place_value(std::uint32_t index, std::size_t size);
  // Rebuilds the block with the live properties and room for
  // `extra_slots` more slots and `extra_text` more bytes of text.
  void rebuild(std::size_t extra_slots, std::size_t extra_text);
};

class Environment::PropertyRange {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Property;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Property;

    iterator() = default;
    Property operator*() const { return env_->property(index_); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator& other) const { return index_ == other.index_; }

   private:
    friend class PropertyRange;
    iterator(const Environment* env, std::uint32_t index) : env_(env), index_(index) {}
    const Environment* env_ = nullptr;
    std::uint32_t index_ = 0;
  };

  iterator begin() const { return iterator(env_, 0); }
  iterator end() const { return iterator(env_, static_cast<std::uint32_t>(env_->size())); }
  std::size_t size() const { return env_->size(); }
  bool empty() const { return size() == 0; }

 private:
  friend class Environment;
  explicit PropertyRange(const Environment* env) : env_(env) {}
  const Environment* env_;
};

inline Environment::PropertyRange Environment::properties() const { return PropertyRange(this); }

// The entries of a list property as Environment::add writes it (SYMLINKS):
// each entry ends with a NUL; a final piece without NUL is an entry too.
std::vector<std::string> list_entries(std::string_view value);

// The text of a Literal, or the expanded Template.
Result<std::string> expand(const TextValue& value, const Environment& env);

// expand for the command texts of Command and UseProvider: each value a
// placeholder inserts becomes one shell word in single quotes ("'" written
// as '\''), so a device-supplied value cannot inject shell syntax. The
// template's own text, and a Literal, are left as written.
Result<std::string> expand_for_shell(const TextValue& value, const Environment& env);

Result<bool> evaluate(const When& condition, const Environment& env);

// What evaluating a client's condition may cost, in units: each pattern
// compiled (a Literal one by precompile, a Template one at each new text it
// expands to) costs kCompileCost, and each condition reached (every All,
// Any, Not, True, False, Match and PartMatch, on every environment) costs 1.
// A compilation is priced at about the worst that the 64 KiB memory budget
// lets a pattern cost, an evaluation at about the most a compiled pattern's
// match costs, so that units track time.
struct WorkBudget {
  static constexpr std::uint64_t kCompileCost = 4096;
  std::uint64_t units = 0;
};

// The patterns of a condition that a local client sent (ListDevices): each
// compiles within a small memory budget (64 KiB of RE2 memory), so that no
// pattern costs more than a few milliseconds and one over the budget fails
// like a pattern that does not compile; and a template pattern compiles once
// per distinct text for the whole request instead of once per device. Used by
// one evaluation at a time.
//
// With a WorkBudget, the work is counted as it happens: once the budget is
// spent, precompile compiles nothing more, and evaluate fails with
// RuleError::work_budget_spent() at once, then and every time after.
class ClientPatterns {
 public:
  // No budget: the work is not counted.
  ClientPatterns();
  explicit ClientPatterns(WorkBudget budget);
  ~ClientPatterns();
  ClientPatterns(const ClientPatterns&) = delete;
  ClientPatterns& operator=(const ClientPatterns&) = delete;

  // Whether some work was refused for want of budget.
  bool budget_spent() const;

  struct Cache;  // defined and used by the engine only

 private:
  friend Result<bool> evaluate(const When& condition, const Environment& env, ClientPatterns& patterns);
  friend void precompile(When& condition, ClientPatterns& patterns);

  std::unique_ptr<Cache> cache_;
};

// evaluate and precompile for a client's condition.
Result<bool> evaluate(const When& condition, const Environment& env, ClientPatterns& patterns);
void precompile(When& condition, ClientPatterns& patterns);

// Compiles the Literal patterns of a condition (of every rule's condition,
// of every rule of every file) once, ahead of evaluation. The outcome of
// evaluate is the same as without it; a pattern that does not compile is
// left to fail at evaluation. A set is precompiled before it is shared.
void precompile(When& condition);
void precompile(std::vector<Rule>& rules);
void precompile(RuleSet& rules);

// What an action did to the environment, as the rule pass reports it to an
// Observer. Values are the expanded texts.
struct ActionEffect {
  enum class Kind {
    Set,      // key = value (also UseProvider with the command's output, and
              // ImportProvider once per property it imported)
    Add,      // value appended to key's list
    Unset,    // key removed
    Ran,      // Command: `command` ran and succeeded
    Skipped,  // a command action: the observer kept `command` from running
    Builtin,  // UseBuiltin `command` ran; `builtin` holds what it decided
  };
  Kind kind = Kind::Set;
  std::string key;
  std::string value;
  std::string command;  // Ran, Skipped, Builtin, and Set by UseProvider
  BuiltinOutcome builtin;
};

// ImportProvider's reading of its command's output: one property per line
// "KEY=VALUE" (blank around the line ignored; one pair of matching single or
// double quotes around VALUE taken off), in the order of the lines, a later
// line winning over an earlier one. KEY is letters, digits and "_", not
// starting with a digit. Lines that do not fit are skipped, and so are keys
// korvid acts on itself (DEVNAME, DEVTYPE, SYMLINKS, OWNER, TAGS, DM_COOKIE,
// the DM_UDEV_* flags, ...): a program's output, which may repeat what a
// medium holds, never moves a node, a link or a tag, nor turns a probe off.
// More than kMaxImportedProperties such properties fail the action and set
// nothing.
inline constexpr std::size_t kMaxImportedProperties = 256;
std::vector<std::pair<std::string, std::string>> imported_properties(std::string_view output);
// Whether imported_properties() takes a line with this key: a word that is
// none of the keys korvid acts on itself.
bool importable_key(std::string_view key);

// Watches a rule pass, for tracing and dry runs. The rule pass calls it on
// the coroutine's thread, one call at a time, in the order things happen:
// rule_evaluated for each rule reached (with the condition's outcome, or its
// error), then for a rule that applies command_starting before a Command or
// UseProvider runs and action_done after each action, then rule_finished.
// A rule without actions that applies gets rule_evaluated and rule_finished.
// The observer must outlive the pass; its calls must not throw.
class Observer {
 public:
  enum class CommandDecision { Run, Skip };

  virtual ~Observer() = default;

  virtual void rule_evaluated(const RuleFile& file, const Rule& rule, const Result<bool>& applies) = 0;
  // `command` is the expanded text as the shell would get it. Skip counts as
  // success and leaves the environment as it is (UseProvider sets nothing).
  virtual CommandDecision command_starting(const Action& action, const std::string& command) = 0;
  virtual void action_done(const Action& action, const Result<ActionEffect>& effect) = 0;
  // The rule's outcome, before its on_error policy is applied.
  virtual void rule_finished(const RuleFile& file, const Rule& rule, const Result<void>& outcome) = 0;
};

// Runs every rule of every file in order over env, applying each rule's
// on_error policy; failures are logged at WARN (target rule::engine). With
// rule::engine at DEBUG, each rule whose condition held and whose line is
// known is named in a line `Rule "{file}":{line} matched`. `observer`, when
// given, sees the pass as it happens; without one, no effects are described.
// UseBuiltin actions go to `builtins`; without one each of them fails.
boost::asio::awaitable<void> run_rules(Environment& env, std::shared_ptr<const RuleSet> rules,
                                       Observer* observer = nullptr, Builtins* builtins = nullptr);

}  // namespace rule
