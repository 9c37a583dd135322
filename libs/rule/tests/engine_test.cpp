/*
 * Exercises the rule engine through its public calls. It covers Environment storage, template
 * expansion for plain and shell use, and condition evaluation with or without precompiled patterns
 * or a client work budget. It also covers parsing of imported provider output, and the rule pass
 * run_rules with its actions, error policies, built-ins, observer callbacks and log lines. Small
 * builders assemble conditions and actions, and fill loads property tables into an Environment.
 * Both results and expectations are turned into one string form by describe, so a mismatch prints
 * as readable text. Rule-pass tests run the coroutine on a threaded I/O context and read the
 * captured rule::engine lines.
 */
#include "rule/engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "engine_test_support.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace rule {
namespace {

using Props = std::map<std::string, std::string>;
// The expected error text.
struct Err {
  std::string text;
};
// Either the expected value or the expected error.
template <typename T>
using Expected = std::variant<T, Err>;

// Literal texts are used as written; templated texts have their {NAME} placeholders replaced from
// the environment, as the Expand tests show.
TextValue L(std::string text) { return TextValue::literal(std::move(text)); }
TextValue T(std::string text) { return TextValue::templated(std::move(text)); }

// The compiled slot starts empty. precompile fills it for literal patterns only; an empty slot
// leaves evaluate to compile the expanded pattern itself.
When match(TextValue key, TextValue pattern) { return When{Match{std::move(key), std::move(pattern), nullptr}}; }
When part(TextValue key, TextValue pattern) { return When{PartMatch{std::move(key), std::move(pattern), nullptr}}; }
When all(std::vector<When> c) { return When{All{std::move(c)}}; }
When any(std::vector<When> c) { return When{Any{std::move(c)}}; }
// Not holds its operand through a shared pointer to const, so the operand is moved into a new heap
// object here.
When negate(When c) { return When{Not{std::make_shared<const When>(std::move(c))}}; }
// Constant conditions for rules that must always or never apply without reading any property.
const When kTrue{True{}};
const When kFalse{False{}};

// Each builder wraps one action kind; key and text operands can be literal or templated
// independently, as the rule-pass tests mix them.
Action set(TextValue k, TextValue v) { return Action{action::Set{std::move(k), std::move(v)}}; }
Action add(TextValue k, TextValue v) { return Action{action::Add{std::move(k), std::move(v)}}; }
Action unset(TextValue k) { return Action{action::Unset{std::move(k)}}; }
Action command(TextValue c) { return Action{action::Command{std::move(c)}}; }
Action provider(TextValue k, TextValue c) { return Action{action::UseProvider{std::move(k), std::move(c)}}; }
Action builtin(TextValue t) { return Action{action::UseBuiltin{std::move(t)}}; }
Action import(TextValue c) { return Action{action::ImportProvider{std::move(c)}}; }

// Sets each pair through Environment::set, so values, empty ones included, are stored exactly as
// written.
void fill(Environment& env, const Props& props) {
  for (const auto& [k, v] : props) env.set(k, v);
}

template <typename T>
std::string describe(const Result<T>& r) {
  // A failed Result prints as its error text whatever T is, so an error never compares equal to a
  // value.
  if (!r) return "error: " + r.error().text();
  // Booleans print as true/false; strings carry a "value: " prefix so an empty string still
  // differs from an error.
  if constexpr (std::is_same_v<T, bool>)
    return *r ? "true" : "false";
  else
    return "value: " + *r;
}

template <typename T>
std::string describe(const Expected<T>& e) {
  // Produces exactly the text of the Result overload, so one EXPECT_EQ on the two strings compares
  // outcome and text together.
  if (const auto* error = std::get_if<Err>(&e)) return "error: " + error->text;
  if constexpr (std::is_same_v<T, bool>)
    return std::get<T>(e) ? "true" : "false";
  else
    return "value: " + std::get<T>(e);
}

// --- Environment ---------------------------------------------------------

TEST(Environment, SetGetUnsetAndAddBuildNulTerminatedList) {
  Environment env;
  EXPECT_EQ(env.get("A"), std::nullopt);
  env.set("A", "1");
  env.set("A", "2");
  EXPECT_EQ(env.get("A"), "2");
  EXPECT_TRUE(env.contains("A"));
  env.unset("A");
  env.unset("A");  // absent: not an error
  EXPECT_FALSE(env.contains("A"));

  // add appends the value and a NUL each time, even for an empty value: "disk/a" + NUL, NUL,
  // "disk/c" + NUL give 7 + 1 + 7 = 15 bytes.
  env.add("SYMLINKS", "disk/a");
  env.add("SYMLINKS", "");
  env.add("SYMLINKS", "disk/c");
  // The explicit length is needed because the literal holds NULs and would otherwise end at the
  // first one.
  EXPECT_EQ(env.get("SYMLINKS"), std::string("disk/a\0\0disk/c\0", 15));
}

TEST(Environment, KeysAreCaseSensitiveAndDefaultsAreTheDaemonsSettings) {
  Environment env;
  env.set("devname", "x");
  EXPECT_EQ(env.get("DEVNAME"), std::nullopt);
  EXPECT_EQ(env.settings().shell, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(env.settings().timeout, std::chrono::seconds(30));
  EXPECT_EQ(env.settings().grace, std::chrono::seconds(1));
}

// An event works on a copy of the registered environment: whatever the copy
// does, the original (still read by others, from any thread) stays as it was.
TEST(Environment, ACopyChangesAloneWhileTheOriginalIsReadConcurrently) {
  Environment original;
  original.set("KEEP", "1");
  original.add("SYMLINKS", "a");
  // The copy is taken before the readers start; every later write goes to the copy only.
  Environment copy = original;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader checks both a plain lookup and a whole condition evaluation against the original
    // while the main thread changes the copy.
    readers.emplace_back([&original] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(original.get("SYMLINKS"), std::string("a") + '\0');
        const auto matched = evaluate(match(L("KEEP"), L("1")), original);
        EXPECT_TRUE(matched && *matched);
      }
    });
  }
  // 500 new K keys plus SYMLINKS, with KEEP removed, leave 501 properties in the copy.
  for (int i = 0; i < 500; ++i) copy.set("K" + std::to_string(i), "v");
  copy.add("SYMLINKS", "b");
  copy.unset("KEEP");
  for (auto& t : readers) t.join();
  EXPECT_EQ(copy.properties().size(), 501u);
  EXPECT_EQ(copy.get("SYMLINKS"), std::string("a") + '\0' + "b" + '\0');
  // snapshot yields every property; the original still holds only its two keys, with the one-entry
  // SYMLINKS list.
  EXPECT_EQ(original.snapshot(), (std::unordered_map<std::string, std::string>{
                                     {"KEEP", "1"}, {"SYMLINKS", std::string("a") + '\0'}}));
  // Keys were inserted as K0, K1, ..., K10, ..., which is not lexical order (K10 sorts before K2),
  // so this checks that properties() iterates sorted rather than in insertion order.
  EXPECT_TRUE(std::is_sorted(copy.properties().begin(), copy.properties().end()));
}

// --- Template expansion --------------------------------------------------

TEST(Expand, TemplateStateMachine) {
  struct Case {
    std::string text;
    Props props;
    Expected<std::string> expected;
  };
  const Err kInvalid{"Invalid format string template"};
  // The table pins down the grammar. {{ and }} are literal braces, and a placeholder name runs
  // from { to the first }, so "{A{B}" looks up "A{B" and "{}" looks up the empty name. A lone } or
  // an unclosed { is invalid, and a missing property is its own error.
  const std::vector<Case> cases = {
      {"sd{MINOR}", {{"MINOR", "16"}}, std::string("sd16")},
      {"plain", {}, std::string("plain")},
      {"", {}, std::string("")},
      {"{{x}}", {}, std::string("{x}")},
      {"{{", {}, std::string("{")},
      {"}}", {}, std::string("}")},
      {"{{A}}", {{"A", "no"}}, std::string("{A}")},
      {"{A}}}", {{"A", "v"}}, std::string("v}")},
      {"{A}{B}", {{"A", "1"}, {"B", "2"}}, std::string("12")},
      {"{A}", {{"A", "{B}"}, {"B", "no"}}, std::string("{B}")},  // values are not expanded again
      {"{A{B}", {{"A{B", "inner"}}, std::string("inner")},
      {"{}", {{"", "empty-name"}}, std::string("empty-name")},
      {"{}", {}, Err{"Property \"\" not found"}},
      {"x{NOPE}y", {}, Err{"Property \"NOPE\" not found"}},
      {"a}b", {}, kInvalid},
      {"}", {}, kInvalid},
      {"a}", {}, kInvalid},
      {"{A", {{"A", "v"}}, kInvalid},
      {"{", {}, kInvalid},
      {"x{A}}", {{"A", "v"}}, kInvalid},
      {"}{A}", {{"A", "v"}}, kInvalid},  // a pending "}" must be followed by "}"
      {"{é}", {{"é", "ü"}}, std::string("ü")},
  };
  // Every case starts from a fresh environment holding only its own properties.
  for (const auto& c : cases) {
    Environment env;
    fill(env, c.props);
    const Result<std::string> got = expand(T(c.text), env);
    EXPECT_EQ(describe(got), describe(c.expected)) << "template: " << c.text;
  }
}

TEST(Expand, LiteralIsTakenAsWritten) {
  Environment env;
  env.set("DEVNAME", "sda");
  // As templates these texts would expand or be invalid; as literals they come back unchanged, so
  // a literal never fails to expand.
  for (std::string text : {"{DEVNAME}", "}", "{", "a}b"}) {
    const Result<std::string> got = expand(L(text), env);
    EXPECT_EQ(describe(got), "value: " + text);
  }
}

// Command texts: each inserted value is one single-quoted shell word; the
// template's own text, its {{ }} escapes and literals stay as written.
TEST(Expand, ForShellQuotesEachInsertedValue) {
  struct Case {
    TextValue text;
    Props props;
    Expected<std::string> expected;
  };
  // A single quote inside a value becomes '\'' (close the word, an escaped quote, reopen), so a'b
  // turns into 'a'\''b'. Text next to a placeholder stays outside the quotes, and the shell joins
  // it with the quoted word.
  const std::vector<Case> cases = {
      {T("echo {X}"), {{"X", "a;b"}}, std::string("echo 'a;b'")},
      {T("echo {X}"), {{"X", "$(touch /tmp/x)"}}, std::string("echo '$(touch /tmp/x)'")},
      {T("echo {X}"), {{"X", "`id`"}}, std::string("echo '`id`'")},
      {T("echo {X}"), {{"X", "a'b"}}, std::string(R"(echo 'a'\''b')")},
      {T("echo {X}"), {{"X", "'"}}, std::string(R"(echo ''\''')")},
      {T("echo {X}"), {{"X", "a  b\tc"}}, std::string("echo 'a  b\tc'")},
      {T("echo {X}"), {{"X", "line1\nline2\n"}}, std::string("echo 'line1\nline2\n'")},
      {T("echo {X}"), {{"X", ""}}, std::string("echo ''")},
      {T("echo {X}"), {{"X", "été € \xF0\x9F\x98\x80"}}, std::string("echo 'été € \xF0\x9F\x98\x80'")},
      {T("echo {X}"), {{"X", R"(\ " $HOME * ? ~ # & | < > ( ) { })"}},
       std::string(R"(echo '\ " $HOME * ? ~ # & | < > ( ) { }')")},
      {T("pre{X}post"), {{"X", "v"}}, std::string("pre'v'post")},
      {T("{X}{Y}"), {{"X", "1"}, {"Y", "2"}}, std::string("'1''2'")},
      {T("$HOME; {{{X}}} >{Y}"), {{"X", "v"}, {"Y", "f"}}, std::string("$HOME; {'v'} >'f'")},
      {T("{A}"), {{"A", "{B}"}, {"B", "no"}}, std::string("'{B}'")},
      {T("plain; text"), {}, std::string("plain; text")},
      {L("echo {X}; $(id)"), {{"X", "v"}}, std::string("echo {X}; $(id)")},
      {T("echo {NOPE}"), {}, Err{"Property \"NOPE\" not found"}},
      {T("a}b"), {}, Err{"Invalid format string template"}},
  };
  for (const auto& c : cases) {
    Environment env;
    fill(env, c.props);
    EXPECT_EQ(describe(expand_for_shell(c.text, env)), describe(c.expected)) << "text: " << c.text.text;
  }
}

TEST(Expand, OtherOperandsInsertValuesUnquoted) {
  Environment env;
  // The same value a command text would quote is inserted raw here, so only expand_for_shell
  // quotes.
  env.set("X", "a'b; $(c)");
  EXPECT_EQ(describe(expand(T("x={X}"), env)), "value: x=a'b; $(c)");
}

// --- Condition evaluation ------------------------------------------------

struct EvalCase {
  std::string name;
  When condition;
  Props props;
  Expected<bool> expected;
};

std::vector<EvalCase> evaluation_cases() {
  const Props sda = {{"DEVNAME", "sda"}};
  const Props sda1 = {{"DEVNAME", "sda1"}};
  const Err missing_nope{"Property \"NOPE\" not found"};
  // Match anchors by text, not by group: "a|b" becomes "^a|b$", so "axx" and "xxb" match while
  // "xbx" does not. An absent property makes either match false, yet a bad pattern still fails.
  // Errors arise in the order key, pattern expansion, compilation. All and Any evaluate every
  // operand, so an error after a deciding operand still surfaces, and the first error wins.
  return {
      {"Match whole value", match(L("DEVNAME"), L("sda")), sda, true},
      {"Match rejects longer value", match(L("DEVNAME"), L("sda")), sda1, false},
      {"PartMatch exact value", part(L("DEVNAME"), L("sda")), sda, true},
      {"PartMatch part of value", part(L("DEVNAME"), L("sda")), sda1, true},
      {"PartMatch not found", part(L("DEVNAME"), L("sdb")), sda1, false},
      {"Match alternation anchors first branch only", match(L("X"), L("a|b")), {{"X", "axx"}}, true},
      {"Match alternation anchors last branch only", match(L("X"), L("a|b")), {{"X", "xxb"}}, true},
      {"Match alternation still needs an anchor", match(L("X"), L("a|b")), {{"X", "xbx"}}, false},
      {"Match on absent property", match(L("NOPE"), L("x")), sda, false},
      {"PartMatch on absent property", part(L("NOPE"), L("")), {}, false},
      {"Match empty pattern on empty value", match(L("E"), L("")), {{"E", ""}}, true},
      {"bad Match pattern with absent property", match(L("NOPE"), L("(")), {},
       Err{"Regex error: missing ): ^($"}},
      {"bad PartMatch pattern", part(L("DEVNAME"), L("a[")), sda, Err{"Regex error: missing ]: ["}},
      {"backreference is not supported", part(L("DEVNAME"), L("(a)\\1")), sda,
       Err{"Regex error: invalid escape sequence: \\1"}},
      {"pattern dot is one code point", match(L("X"), L(".")), {{"X", "é"}}, true},
      {"template key", match(T("{WHICH}"), L("block")), {{"WHICH", "SUBSYSTEM"}, {"SUBSYSTEM", "block"}}, true},
      {"template pattern", match(L("DEVNAME"), T("sd{L}")), {{"DEVNAME", "sda"}, {"L", "a"}}, true},
      {"template pattern value is a regex", part(L("DEVNAME"), T("{P}")), {{"DEVNAME", "sda"}, {"P", "^s.a$"}}, true},
      {"bad template pattern", part(L("DEVNAME"), T("{P}")), {{"DEVNAME", "sda"}, {"P", "*"}},
       Err{"Regex error: no argument for repetition operator: *"}},
      {"key error comes before the bad pattern", match(T("{NOPE}"), L("(")), {}, missing_nope},
      {"pattern error comes before compiling", match(L("DEVNAME"), T("({NOPE}")), sda, missing_nope},
      {"invalid template key", part(T("}"), L("x")), sda, Err{"Invalid format string template"}},
      {"All empty", all({}), {}, true},
      {"Any empty", any({}), {}, false},
      {"All true", all({kTrue, match(L("DEVNAME"), L("sda"))}), sda, true},
      {"All one false", all({kTrue, kFalse, kTrue}), {}, false},
      {"Any one true", any({kFalse, kTrue, kFalse}), {}, true},
      {"Any all false", any({kFalse, kFalse}), {}, false},
      {"All goes on after false", all({kFalse, match(T("{NOPE}"), L("x"))}), {}, missing_nope},
      {"Any goes on after true", any({kTrue, match(T("{NOPE}"), L("x"))}), {}, missing_nope},
      {"All goes on after false to a bad pattern", all({kFalse, part(L("A"), L("("))}), {},
       Err{"Regex error: missing ): ("}},
      {"first error wins", any({match(T("{NOPE}"), L("x")), match(T("{OTHER}"), L("x"))}), {}, missing_nope},
      {"Not true", negate(kTrue), {}, false},
      {"Not false", negate(kFalse), {}, true},
      {"Not passes errors through", negate(part(L("DEVNAME"), T("{NOPE}"))), sda, missing_nope},
      {"nested", negate(all({any({kFalse, part(L("DEVNAME"), L("^sd"))}), negate(match(L("DEVNAME"), L("sdb")))})),
       sda, false},
  };
}

// The parameter chooses whether literal patterns are compiled up front or left to evaluate; both
// paths must give identical outcomes, error texts included.
class Evaluate : public ::testing::TestWithParam<bool> {};

TEST_P(Evaluate, TableOnBothPaths) {
  const bool precompiled = GetParam();
  // The case is copied so precompile can fill the compiled slots of its own condition.
  for (EvalCase c : evaluation_cases()) {
    if (precompiled) precompile(c.condition);
    Environment env;
    fill(env, c.props);
    EXPECT_EQ(describe(evaluate(c.condition, env)), describe(c.expected)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Evaluate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Precompiled" : "CompiledEachTime"; });

// A client's condition with a budget large enough gives the outcomes the
// rule files' path gives.
TEST(ClientEvaluate, TableWithinABudget) {
  for (EvalCase c : evaluation_cases()) {
    // A budget of 1 << 20 units is meant to cover every case's compilations and steps; the
    // budget_spent check confirms none ran short, and a fresh ClientPatterns per case keeps costs
    // from carrying over.
    ClientPatterns patterns(WorkBudget{1 << 20});
    precompile(c.condition, patterns);
    Environment env;
    fill(env, c.props);
    EXPECT_EQ(describe(evaluate(c.condition, env, patterns)), describe(c.expected)) << c.name;
    EXPECT_FALSE(patterns.budget_spent()) << c.name;
  }
}

// Each row evaluates one condition over several environments in order, with
// one ClientPatterns; the outcomes show where the budget ran out.
TEST(ClientEvaluate, WorkIsCountedAgainstTheBudget) {
  // C is one compilation's cost, so each budget below reads as compilations plus evaluation steps.
  constexpr std::uint64_t C = WorkBudget::kCompileCost;
  const std::string spent = "error: Work budget spent";
  struct Row {
    std::string name;
    When condition;
    std::optional<std::uint64_t> budget;  // none: no budget
    std::vector<Props> envs;
    std::vector<std::string> outcomes;
  };
  const Props sda = {{"DEVNAME", "sda"}, {"N", "sda"}};
  const Props sdb = {{"DEVNAME", "sdb"}, {"N", "sdb"}};
  // As the rows show, each condition node reached costs one unit per evaluation, and each pattern
  // text compiled costs C. all({kTrue, kFalse}) costs 3, so 6 pays two runs and refuses the third.
  // A literal pattern costs C once plus 1 per run, so C + 2 pays two. A template pattern pays C
  // per new expanded text, so sda, sda, sdb cost (C + 1) + 1 + (C + 1) = 2C + 3.
  std::vector<Row> rows = {
      {"each condition reached costs one, on every environment", all({kTrue, kFalse}), 6, {{}, {}, {}},
       {"false", "false", spent}},
      {"Not and its condition count", negate(kFalse), 3, {{}, {}}, {"true", spent}},
      {"a literal pattern costs one compilation, once", match(L("DEVNAME"), L("sda")), C + 2, {sda, sdb, sda},
       {"true", "false", spent}},
      {"a compilation the budget cannot pay is not made", match(L("DEVNAME"), L("sda")), C - 1, {sda}, {spent}},
      {"a template pattern costs a compilation per new text", match(L("DEVNAME"), T("{N}")), 2 * C + 3,
       {sda, sda, sdb}, {"true", "true", "true"}},
      {"one unit short", match(L("DEVNAME"), T("{N}")), 2 * C + 2, {sda, sda, sdb}, {"true", "true", spent}},
      {"once spent, every later evaluation fails", any({kTrue, kTrue}), 4, {{}, {}, {}}, {"true", spent, spent}},
      {"the budget cuts an Any short", any({kTrue, match(L("DEVNAME"), T("{N}"))}), C + 1, {sda}, {spent}},
      {"without a budget nothing is refused", all({part(L("DEVNAME"), T("{N}")), part(L("DEVNAME"), L("sd"))}),
       std::nullopt, {sda, sdb, sda, sdb}, {"true", "true", "true", "true"}},
  };
  for (Row& row : rows) {
    // Without a budget the default ClientPatterns is used, which refuses nothing, as the last row
    // shows.
    auto patterns = row.budget ? std::make_unique<ClientPatterns>(WorkBudget{*row.budget})
                               : std::make_unique<ClientPatterns>();
    // Literal patterns go into the client's own cache and budget before any environment is
    // evaluated.
    precompile(row.condition, *patterns);
    std::vector<std::string> outcomes;
    for (const Props& props : row.envs) {
      Environment env;
      fill(env, props);
      outcomes.push_back(describe(evaluate(row.condition, env, *patterns)));
    }
    EXPECT_EQ(outcomes, row.outcomes) << row.name;
    // budget_spent must be true exactly when some evaluation of the row reported the spent error.
    const bool ran_out = std::find(row.outcomes.begin(), row.outcomes.end(), spent) != row.outcomes.end();
    EXPECT_EQ(patterns->budget_spent(), ran_out) << row.name;
  }
}

TEST(Precompile, CompilesLiteralPatternsOnlyIncludingNestedOnes) {
  // Literal patterns sit under All, Not and Any to show precompile walks the whole tree. The
  // templated {D} pattern stays uncompiled, since its text depends on the environment.
  When condition = all({match(L("A"), L("x")), negate(any({part(L("B"), L("y")), part(L("C"), T("{D}"))}))});
  precompile(condition);
  const auto& top = std::get<All>(condition.value).conditions;
  EXPECT_NE(std::get<Match>(top[0].value).compiled, nullptr);
  const auto& inner = std::get<Any>(std::get<Not>(top[1].value).condition->value).conditions;
  EXPECT_NE(std::get<PartMatch>(inner[0].value).compiled, nullptr);
  EXPECT_EQ(std::get<PartMatch>(inner[1].value).compiled, nullptr);

  // A rule whose literal pattern is not valid RE2 still gets its compiled slot filled, holding the
  // failure.
  std::vector<Rule> rules{Rule{match(L("A"), L("[")), {}, OnError::Log}};
  precompile(rules);
  const auto& loaded = std::get<Match>(rules[0].when.value);
  ASSERT_NE(loaded.compiled, nullptr);
  Environment env;  // the bad pattern still loads and fails only when evaluated
  // The text ends in "[$", the anchored form handed to RE2, and the error appears only when the
  // condition is evaluated.
  EXPECT_EQ(describe(evaluate(rules[0].when, env)), "error: Regex error: missing ]: [$");
}

// --- The rule pass -------------------------------------------------------

// Captures rule::engine lines; each entry is "LEVEL message".
class RunRules : public ::testing::Test {
 protected:
  // Wraps the rule set in a shared pointer to const, as run_rules takes it, and blocks until the
  // pass ends.
  void run(Environment& env, RuleSet rule_set) {
    io_.run(run_rules(env, std::make_shared<const RuleSet>(std::move(rule_set))));
  }

  std::vector<std::string> lines() const { return log_.lines_of("rule::engine"); }

  testing::ThreadedIoContext io_;
  korvid::testing::LogCapture log_{"rule::engine=debug"};
};

TEST_F(RunRules, ActionsSeeEarlierChangesInOrder) {
  Environment env;
  fill(env, {{"A", "B"}, {"GONE", "x"}});
  // The key {A} expands to B, and Y reads the X set just before, giving 12. The two adds build
  // "disk/12", NUL, "{literal}", NUL: 7 + 1 + 9 + 1 = 18 bytes. SYM{X} becomes SYM1, and unsetting
  // the absent GO1 is no error. The second file's rule then sees Y = 12.
  run(env, RuleSet{{RuleFile{"/rules/a.rules",
                             {Rule{kTrue,
                                   {set(T("{A}"), L("set-through-template")),
                                    set(L("X"), L("1")),
                                    set(L("Y"), T("{X}2")),
                                    add(L("SYMLINKS"), T("disk/{Y}")),
                                    add(L("SYMLINKS"), L("{literal}")),
                                    add(T("SYM{X}"), L("third")),
                                    unset(T("GO{X}")),
                                    unset(L("GONE"))}}}},
                    RuleFile{"/rules/b.rules",
                             {Rule{match(L("Y"), L("12")), {set(L("LATER_FILE_SAW"), T("{Y}"))}},
                              Rule{kFalse, {set(L("NEVER"), L("1"))}}}}}});
  EXPECT_EQ(env.snapshot(), (std::unordered_map<std::string, std::string>{
                                {"A", "B"},
                                {"B", "set-through-template"},
                                {"X", "1"},
                                {"Y", "12"},
                                {"SYMLINKS", std::string("disk/12\0{literal}\0", 18)},
                                {"SYM1", std::string("third\0", 6)},
                                {"LATER_FILE_SAW", "12"}}));
  // Empty because no action failed and line-0 rules log no matched line.
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(RunRules, FailingActionKeepsEarlierEffectsAndStopsTheRule) {
  Environment env;
  // The second action's missing property stops the rule after FIRST is set. A rule without an
  // explicit policy logs the failure and the pass goes on with the next rule.
  run(env, RuleSet{{RuleFile{"/rules/a.rules",
                             {Rule{kTrue, {set(L("FIRST"), L("1")), set(L("SECOND"), T("{NOPE}")), set(L("THIRD"), L("3"))}},
                              Rule{kTrue, {set(L("NEXT_RULE"), L("ran"))}}}}}});
  EXPECT_EQ(env.get("FIRST"), "1");
  EXPECT_EQ(env.get("SECOND"), std::nullopt);
  EXPECT_EQ(env.get("THIRD"), std::nullopt);
  EXPECT_EQ(env.get("NEXT_RULE"), "ran");
  EXPECT_EQ(lines(), std::vector<std::string>{"WARN Rule \"/rules/a.rules\" failed: Property \"NOPE\" not found"});
}

TEST_F(RunRules, OnErrorPolicies) {
  struct Case {
    OnError policy;
    bool rest_of_file_runs;
    bool next_file_runs;
    bool logged;
  };
  // Each row states how far the pass goes after the second rule fails and whether that failure is
  // logged; only Continue stays silent.
  const std::vector<Case> cases = {
      {OnError::Continue, true, true, false},
      {OnError::Log, true, true, true},
      {OnError::StopFile, false, true, true},
      {OnError::StopAll, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    // The capture is shared across rows, so it is emptied before each pass.
    log_.clear();
    Environment env;
    env.set("MODE", "0600");
    // The first rule fails in its condition, the second in an action.
    RuleSet rule_set{{RuleFile{"/rules/10-first.rules",
                          {Rule{match(T("{MISSING}"), L("x")), {set(L("NOT"), L("run"))}, OnError::Log},
                           Rule{kTrue, {set(L("BEFORE"), L("1")), set(L("MODE"), T("0{BAD")), set(L("AFTER"), L("1"))},
                                c.policy},
                           Rule{kTrue, {set(L("REST_OF_FILE"), L("1"))}}}},
                 RuleFile{"/rules/20-second.rules", {Rule{kTrue, {set(L("NEXT_FILE"), L("1"))}}}}}};
    run(env, std::move(rule_set));
    EXPECT_EQ(env.get("BEFORE"), "1");
    // The invalid template "0{BAD" fails before MODE is touched, so MODE keeps its value under
    // every policy.
    EXPECT_EQ(env.get("MODE"), "0600");
    EXPECT_FALSE(env.contains("AFTER"));
    EXPECT_FALSE(env.contains("NOT"));
    EXPECT_EQ(env.contains("REST_OF_FILE"), c.rest_of_file_runs);
    EXPECT_EQ(env.contains("NEXT_FILE"), c.next_file_runs);
    // The first rule's condition error is logged under its own Log policy in every row and does
    // not affect the later rules.
    std::vector<std::string> expected = {"WARN Rule \"/rules/10-first.rules\" failed: Property \"MISSING\" not found"};
    if (c.logged) expected.push_back("WARN Rule \"/rules/10-first.rules\" failed: Invalid format string template");
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(RunRules, CommandsAndProviders) {
  const korvid::testing::TempDir dir;
  const std::string marker = (dir / "marker").string();
  Environment env;
  fill(env, {{"DEVNAME", "sda"}, {"OUT", marker}, {"KEEP", "old"}});
  // The command writes the shell-quoted DEVNAME into the marker, and the provider's padded output
  // is trimmed to x-sda. A provider printing nothing sets an empty value, while a failing provider
  // leaves KEEP untouched and stops its rule. exit 3 under Continue stops its rule silently, and a
  // provider whose key template fails never runs.
  run(env, RuleSet{{RuleFile{
               "/rules/cmd.rules",
               {Rule{kTrue, {command(T("printf '%s' {DEVNAME} > {OUT}")), provider(L("SERIAL"), T("printf '  x-{DEVNAME} \\n'"))}},
                Rule{kTrue, {provider(L("EMPTY"), L("true"))}},
                Rule{kTrue, {provider(L("KEEP"), L("echo new; exit 4")), set(L("NOT"), L("run"))}},
                Rule{kTrue, {command(L("exit 3")), set(L("NOT"), L("run"))}, OnError::Continue},
                Rule{kTrue, {provider(T("{NOPE}"), L("echo never"))}}}}}});
  EXPECT_EQ(env.get("SERIAL"), "x-sda");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("KEEP"), "old");
  EXPECT_FALSE(env.contains("NOT"));
  // The "e" in the mode asks glibc to open the stream close-on-exec.
  FILE* f = std::fopen(marker.c_str(), "re");
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "sda");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Rule \"/rules/cmd.rules\" failed: Failed to execute command \"echo new; exit 4\": "
                         "process exited with code 4",
                         "WARN Rule \"/rules/cmd.rules\" failed: Property \"NOPE\" not found"}));
}

TEST(ImportedProperties, LinesOfKeyAndValue) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string output;
    Pairs expected;
  };
  // Each line is trimmed of blanks and a CR end, and a value wrapped in matching quotes loses them
  // while an unmatched quote stays. Only the first = splits, so C=a=b keeps a=b. Lines with no
  // key, or a key starting with a digit or holding - or a space, are dropped. Duplicates are kept
  // in order, and keys the daemon acts on are never imported.
  const std::vector<Case> cases = {
      {"MD_LEVEL=raid1\nMD_DEVICES=2\n", {{"MD_LEVEL", "raid1"}, {"MD_DEVICES", "2"}}},
      // Quotes as dmsetup prints them, blanks around a line, a CR line end.
      {"  DM_VG_NAME='vg0'\r\nDM_LV_NAME=\"lv\"  \n", {{"DM_VG_NAME", "vg0"}, {"DM_LV_NAME", "lv"}}},
      {"A='x\"\nB=''\nC=a=b\nD=\n", {{"A", "'x\""}, {"B", ""}, {"C", "a=b"}, {"D", ""}}},
      // Not a property line.
      {"no equals\n=v\n1A=v\nA-B=v\nA B=v\n\n", {}},
      // What korvid acts on is never imported, whatever the program prints.
      {"DEVNAME=evil\nSYMLINKS=/etc/passwd\nMODE=0o777\nOWNER=root\nGROUP=root\nTAGS=uaccess\nCURRENT_TAGS=x\n"
       "DM_COOKIE=1\nNAME=eth9\nINTERFACE_OLD=eth0\nDEVTYPE=disk\nDEVPATH=/devices/x\nDEVNODE=/etc/shadow\n"
       "DEVROOT=/\nDM_UDEV_DISABLE_OTHER_RULES_FLAG=1\nDM_SUBSYSTEM_UDEV_FLAG0=1\nSUBSYSTEM=net\nOK=1",
       {{"OK", "1"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(imported_properties(c.output), c.expected);
  }
}

TEST_F(RunRules, ImportProviderSetsEachPropertyAndFailsWhole) {
  Environment env;
  fill(env, {{"DEVNAME", "md0"}, {"MD_LEVEL", "old"}});
  // i runs up to the limit inclusive, giving one line more than allowed. The third import
  // therefore fails as a whole and even K0 is not set. "\\n" reaches printf as backslash-n, which
  // printf turns into a line end.
  std::string many;
  for (std::size_t i = 0; i <= kMaxImportedProperties; ++i) many += fmt::format("K{}=v\\n", i);
  // The first import sets both MD keys, with {DEVNAME} expanded in its command; its DEVNAME line
  // is refused, so the name stays md0. The second prints LATE but exits 2, so nothing of its
  // output is imported.
  run(env, RuleSet{{RuleFile{
               "/rules/import.rules",
               {Rule{kTrue, {import(T("printf 'MD_LEVEL=raid1\\nMD_NAME=host:{DEVNAME}\\nDEVNAME=x\\n'"))}},
                Rule{kTrue, {import(L("printf 'LATE=1\\n'; exit 2"))}},
                Rule{kTrue, {import(L("printf '" + many + "'"))}}}}}});
  EXPECT_EQ(env.get("MD_LEVEL"), "raid1");
  EXPECT_EQ(env.get("MD_NAME"), "host:md0");
  EXPECT_EQ(env.get("DEVNAME"), "md0");
  EXPECT_FALSE(env.contains("LATE"));
  EXPECT_FALSE(env.contains("K0"));
  const std::vector<std::string> warnings = lines();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "WARN Rule \"/rules/import.rules\" failed: Failed to execute command \"printf 'LATE=1\\n'; exit 2\": "
            "process exited with code 2");
  // Only the end of this warning is checked, since its start repeats the long generated command
  // text.
  EXPECT_TRUE(warnings[1].ends_with("output holds more than 256 properties")) << warnings[1];
}

// Values that would run code if pasted into a command unquoted: the shell
// receives each as one argument, and no marker file appears.
TEST_F(RunRules, CommandTextsPassEachValueAsOneShellWord) {
  const korvid::testing::TempDir dir;
  const std::string marker = (dir / "injected").string();
  // Each value tries a different way out of a shell word: a separator, command substitution,
  // backquotes, a closing quote, a newline, and chaining with pipes. Padded blanks, the empty
  // string and multibyte text must also arrive unchanged.
  const std::vector<std::string> values = {
      "x;touch " + marker,
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "a'b';touch " + marker + ";'",
      "x\ntouch " + marker,
      "x && touch " + marker + " | cat > " + marker,
      "  spaced  out  ",
      "",
      "\xF0\x9F\x98\x80 é",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    log_.clear();
    const std::string out = (dir / "out").string();
    // The output file is removed first so a value that writes nothing cannot pass on the previous
    // case's file.
    std::remove(out.c_str());
    Environment env;
    fill(env, {{"X", value}, {"OUT", out}});
    run(env, RuleSet{{RuleFile{"/rules/quote.rules",
                               {Rule{kTrue,
                                     {command(T("printf '%s' {X} > {OUT}")),
                                      provider(L("P"), T("printf '[%s]' {X}")),
                                      set(L("S"), T("{X}"))}}}}}});
    std::string written;
    if (FILE* f = std::fopen(out.c_str(), "re")) {
      char buf[256];
      // Reads until fread returns 0; if the file was never created, written stays empty.
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) written.append(buf, n);
      std::fclose(f);
    }
    // printf '%s' writes its single argument, so the file holds exactly the value, the empty one
    // included.
    EXPECT_EQ(written, value);
    EXPECT_EQ(env.get("P"), "[" + value + "]");
    EXPECT_EQ(env.get("S"), value);  // Set inserts the value as it is
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(lines(), std::vector<std::string>{});
  }
}

// --- Built-ins -------------------------------------------------------------

// Answers "attr KEY NAME" with KEY=value-of-NAME (read from the environment,
// to show it gets the one the pass works on), "usb-id" with a failure, and
// records every call's words.
class FakeBuiltins : public Builtins {
 public:
  // The tests below never reach this with no words: a blank text fails in the engine and is never
  // recorded.
  boost::asio::awaitable<Result<BuiltinOutcome>> run(std::vector<std::string> words, const Environment& env) override {
    std::string joined;
    // Words are joined with single spaces for calls; arguments keeps them separate to show where
    // each value landed.
    for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
    calls.push_back(joined);
    arguments.push_back(words);
    if (words[0] == "usb-id") co_return RuleError::builtin_failed(joined, "no usb here");
    BuiltinOutcome outcome;
    // Every successful call asks the engine to unset STALE, so its absence after the pass shows
    // the outcome was applied.
    outcome.unset = {"STALE"};
    // With three words it sets words[1] to the property named by words[2], read from the
    // environment passed in.
    if (words.size() == 3) outcome.set = {{words[1], env.get(words[2]).value_or("?")}};
    co_return outcome;
  }
  std::vector<std::string> calls;
  std::vector<std::vector<std::string>> arguments;  // each call's words
};

TEST_F(RunRules, UseBuiltinSplitsTheExpandedTextAndAppliesTheOutcome) {
  FakeBuiltins builtins;
  Environment env;
  fill(env, {{"NAME", "idVendor"}, {"idVendor", "0403"}, {"STALE", "x"}, {"WHICH", "frobnicate"}});
  // A tab-and-space text splits into attr VID idVendor, and usb-id fails inside the fake.
  // frobnicate is refused as unknown without reaching the fake. A blank text fails silently under
  // Continue, and a missing property fails before any call.
  RuleSet rule_set{{RuleFile{"/rules/b.rules",
                             {Rule{kTrue, {builtin(T("attr\tVID  {NAME} ")), set(L("AFTER"), T("{VID}"))}},
                              Rule{kTrue, {builtin(L("usb-id")), set(L("NOT"), L("run"))}},
                              Rule{kTrue, {builtin(T("{WHICH} now")), set(L("NOT"), L("run"))}},
                              Rule{kTrue, {builtin(T("  ")), set(L("NOT"), L("run"))}, OnError::Continue},
                              Rule{kTrue, {builtin(T("{MISSING}"))}}}}}};
  // No observer is given; the last argument supplies the built-ins.
  io_.run(run_rules(env, std::make_shared<const RuleSet>(std::move(rule_set)), nullptr, &builtins));
  EXPECT_EQ(builtins.calls, (std::vector<std::string>{"attr VID idVendor", "usb-id"}));
  EXPECT_EQ(env.get("VID"), "0403");
  EXPECT_EQ(env.get("AFTER"), "0403");
  EXPECT_FALSE(env.contains("STALE"));
  EXPECT_FALSE(env.contains("NOT"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Rule \"/rules/b.rules\" failed: Built-in \"usb-id\" failed: no usb here",
                         "WARN Rule \"/rules/b.rules\" failed: Built-in \"frobnicate now\" failed: unknown built-in",
                         "WARN Rule \"/rules/b.rules\" failed: Property \"MISSING\" not found"}));
}

// The written text is split into words before its placeholders are
// expanded: a value (a device's MODALIAS, say) stays within its word,
// whatever white space or quotes it holds, and never adds arguments.
TEST_F(RunRules, UseBuiltinValuesStayWithinTheirWords) {
  struct Case {
    TextValue text;
    std::vector<std::string> words;
  };
  // Tabs, newlines, spaces and quotes in a value stay in one argument, and an empty value still
  // gives an empty word. Text next to a placeholder joins its word, and {{literal}} yields literal
  // braces.
  const std::vector<Case> cases = {
      {T("kmod load {ALIAS}"), {"kmod", "load", "pci:v1 usb_storage\tsnd-dummy\n"}},
      {T("kmod\tload  {QUOTED} {ALIAS}"), {"kmod", "load", "'a b' \"c d\"", "pci:v1 usb_storage\tsnd-dummy\n"}},
      {T("attr KEY pre-{SPACE}{SPACE}-post"), {"attr", "KEY", "pre-  -post"}},
      {T("kmod load {EMPTY}"), {"kmod", "load", ""}},
      {T("kmod load {PLAIN} {{literal}}"), {"kmod", "load", "usb:v0403p6001", "{literal}"}},
      // A literal is split as it always was.
      {L("  kmod  load\ta b  "), {"kmod", "load", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.text);
    FakeBuiltins builtins;
    Environment env;
    fill(env, {{"ALIAS", "pci:v1 usb_storage\tsnd-dummy\n"},
               {"QUOTED", "'a b' \"c d\""},
               {"SPACE", " "},
               {"EMPTY", ""},
               {"PLAIN", "usb:v0403p6001"}});
    RuleSet rule_set{{RuleFile{"/rules/b.rules", {Rule{kTrue, {builtin(c.text)}}}}}};
    io_.run(run_rules(env, std::make_shared<const RuleSet>(std::move(rule_set)), nullptr, &builtins));
    // Each case expects exactly one call, with these words.
    EXPECT_EQ(builtins.arguments, std::vector<std::vector<std::string>>{c.words});
    EXPECT_EQ(lines(), std::vector<std::string>{});
  }
}

TEST_F(RunRules, UseBuiltinWithoutBuiltinsFailsTheRule) {
  Environment env;
  // run passes no built-ins, so any UseBuiltin action fails its rule with this fixed reason.
  run(env, RuleSet{{RuleFile{"/rules/b.rules", {Rule{kTrue, {builtin(L("blkid")), set(L("NOT"), L("run"))}}}}}});
  EXPECT_FALSE(env.contains("NOT"));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "WARN Rule \"/rules/b.rules\" failed: Built-in \"blkid\" failed: built-ins are not "
                         "available here"}));
}

// --- Observing the rule pass ---------------------------------------------

// Writes each call as one line; skips commands whose text starts with "skip".
class Recorder : public Observer {
 public:
  // Each line names the file path and the rule's own line number, so the order and source of every
  // callback compare as one list.
  void rule_evaluated(const RuleFile& file, const Rule& rule, const Result<bool>& applies) override {
    calls.push_back("rule " + file.path.native() + ":" + std::to_string(rule.line) + " " + describe(applies));
  }
  CommandDecision command_starting(const Action&, const std::string& command) override {
    calls.push_back("starting " + command);
    // Skip makes the engine report a skipped effect instead of starting the process, as the third
    // case below shows.
    return command.starts_with("skip") ? CommandDecision::Skip : CommandDecision::Run;
  }
  void action_done(const Action&, const Result<ActionEffect>& effect) override {
    if (!effect) {
      calls.push_back("failed: " + effect.error().text());
      return;
    }
    // Indexed by the effect kind's numeric value, so these names must follow that enum's order.
    static constexpr const char* kKinds[] = {"set", "add", "unset", "ran", "skipped", "builtin"};
    calls.push_back(std::string(kKinds[static_cast<int>(effect->kind)]) + " key=" + effect->key +
                    " value=" + effect->value + " command=" + effect->command);
  }
  void rule_finished(const RuleFile&, const Rule& rule, const Result<void>& outcome) override {
    calls.push_back("finished " + std::to_string(rule.line) + (outcome ? " ok" : " failed: " + outcome.error().text()));
  }

  std::vector<std::string> calls;
};

// The rule is built from condition, actions and policy, then its line is set separately; the brace
// form used elsewhere leaves it 0.
Rule at_line(std::size_t line, When when, std::vector<Action> actions, OnError on_error = OnError::Log) {
  Rule rule{std::move(when), std::move(actions), on_error};
  rule.line = line;
  return rule;
}

TEST_F(RunRules, ObserverSeesEveryRuleAndActionInOrder) {
  struct Case {
    std::string name;
    RuleSet rules;
    Props expected_env;  // on top of DEVNAME=sda
    std::vector<std::string> expected_calls;
  };
  // Callbacks come in this order: rule_evaluated, then command_starting for each command or
  // provider followed by action_done, then rule_finished. A rule that does not apply, or whose
  // condition fails, still gets rule_finished. A skipped provider sets nothing, and the shell
  // joins out-'sda' into out-sda.
  const std::vector<Case> cases = {
      {"property actions and a rule that does not apply",
       RuleSet{{RuleFile{"/r/10-a.rules",
                         {at_line(2, match(L("DEVNAME"), L("sd.*")),
                                  {set(L("MODE"), L("0660")), add(L("SYMLINKS"), T("/dev/disk/{DEVNAME}")),
                                   unset(L("MODE"))}),
                          at_line(5, match(L("DEVNAME"), L("tty.*")), {set(L("NEVER"), L("1"))})}}}},
       {{"SYMLINKS", std::string("/dev/disk/sda\0", 14)}},
       {"rule /r/10-a.rules:2 true", "set key=MODE value=0660 command=", "add key=SYMLINKS value=/dev/disk/sda command=",
        "unset key=MODE value= command=", "finished 2 ok", "rule /r/10-a.rules:5 false", "finished 5 ok"}},
      {"a condition error and a failing action stop the file",
       RuleSet{{RuleFile{"/r/20-b.rules",
                         {at_line(1, match(T("{NOPE}"), L("x")), {set(L("NEVER"), L("1"))}),
                          at_line(3, kTrue, {set(L("A"), L("1")), set(L("B"), T("{NOPE}")), set(L("C"), L("1"))},
                                  OnError::StopFile),
                          at_line(9, kTrue, {set(L("NEVER"), L("1"))})}},
                RuleFile{"/r/30-c.rules", {at_line(1, kTrue, {})}}}},
       {{"A", "1"}},
       {"rule /r/20-b.rules:1 error: Property \"NOPE\" not found", "finished 1 failed: Property \"NOPE\" not found",
        "rule /r/20-b.rules:3 true", "set key=A value=1 command=", "failed: Property \"NOPE\" not found",
        "finished 3 failed: Property \"NOPE\" not found", "rule /r/30-c.rules:1 true", "finished 1 ok"}},
      {"commands skipped by the observer or run",
       RuleSet{{RuleFile{"/r/40-d.rules",
                         {at_line(4, kTrue,
                                  {command(T("skip {DEVNAME}")), provider(L("SERIAL"), T("skip-serial {DEVNAME}")),
                                   provider(L("OUT"), T("echo out-{DEVNAME}")), command(L("true")),
                                   command(L("exit 3"))})}}}},
       {{"OUT", "out-sda"}},
       {"rule /r/40-d.rules:4 true", "starting skip 'sda'", "skipped key= value= command=skip 'sda'",
        "starting skip-serial 'sda'", "skipped key=SERIAL value= command=skip-serial 'sda'",
        "starting echo out-'sda'", "set key=OUT value=out-sda command=echo out-'sda'", "starting true",
        "ran key= value= command=true", "starting exit 3",
        "failed: Failed to execute command \"exit 3\": process exited with code 3",
        "finished 4 failed: Failed to execute command \"exit 3\": process exited with code 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    env.set("DEVNAME", "sda");
    Recorder recorder;
    io_.run(run_rules(env, std::make_shared<const RuleSet>(c.rules), &recorder));
    EXPECT_EQ(recorder.calls, c.expected_calls);
    Props expected = c.expected_env;
    // DEVNAME is set by the loop for every case, so it is added to each expectation.
    expected.emplace("DEVNAME", "sda");
    const auto snapshot = env.snapshot();
    // The unordered snapshot is copied into an ordered map so it compares with Props.
    EXPECT_EQ(Props(snapshot.begin(), snapshot.end()), expected);
  }
}

TEST_F(RunRules, DebugLineNamesFileAndLineOfEachMatchedRule) {
  struct Case {
    std::string filter;
    std::vector<std::string> expected;
  };
  // At debug, each rule that applies and has a line logs a matched line before its actions. The
  // line-3 rule that does not apply and the line-0 rule log nothing. At info only the warning
  // remains.
  const std::vector<Case> cases = {
      {"rule::engine=debug",
       {"DEBUG Rule \"/r/50-x.rules\":12 matched", "DEBUG Rule \"/r/50-x.rules\":14 matched", "WARN Rule \"/r/50-x.rules\" failed: Property \"NOPE\" not found",
        "DEBUG Rule \"/r/60-y.rules\":1 matched"}},
      {"rule::engine=info", {"WARN Rule \"/r/50-x.rules\" failed: Property \"NOPE\" not found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // A second capture with this case's filter decides which levels reach the checked lines.
    korvid::testing::LogCapture log{c.filter};
    Environment env;
    env.set("DEVNAME", "sda");
    // Line 0 marks a rule not read from a file: it has no line to name.
    run(env, RuleSet{{RuleFile{"/r/50-x.rules",
                               {at_line(3, kFalse, {}), at_line(12, match(L("DEVNAME"), L("sda")), {}),
                                at_line(14, kTrue, {set(L("X"), T("{NOPE}"))}), Rule{kTrue, {}}}},
                      RuleFile{"/r/60-y.rules", {at_line(1, kTrue, {})}}}});
    EXPECT_EQ(log.lines_of("rule::engine"), c.expected);
  }
}

TEST_F(RunRules, EmptyOrMissingRuleSetDoesNothing) {
  Environment env;
  env.set("A", "1");
  // A null rule set, an empty one and a file without rules all leave the environment and the log
  // untouched.
  io_.run(run_rules(env, nullptr));
  run(env, RuleSet{});
  run(env, RuleSet{{RuleFile{"/rules/empty.rules", {}}}});
  EXPECT_EQ(env.snapshot(), (std::unordered_map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace rule
