// The rule-file reader: recursive descent, one function per production.
// Every production starts by skipping trivia itself, reports the first
// failure through the lexer and returns false, so callers just pass it up.

#include "rule/notation.hpp"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "builtin_names.hpp"
#include "korvid/utf8.hpp"
#include "notation_lexer.hpp"
#include "pattern.hpp"
#include "rule/builtin.hpp"

namespace rule {
namespace {

using notation::Lexer;

// Each enter for a bracket, parenthesis or payload counts one level; input nested deeper than this
// fails instead of recursing further.
constexpr std::size_t kNestingLimit = 128;
// The expectation quoted in errors for a text operand, which text_value_at accepts as a string, a
// char or a one-string array.
constexpr std::string_view kTextValueExpected = "string or array with a single string";

// An enum's name for messages plus its variant names; variant reports a match as the name's
// position in variants.
struct EnumType {
  std::string_view name;  // "When"
  std::string_view expected;  // "enum When"
  std::span<const std::string_view> variants;
};

// Order matters: when switches on the position, from 0 for All to 6 for PartMatch.
constexpr std::array<std::string_view, 7> kWhenVariants = {"All",  "Any",   "Not",      "True",
                                                           "False", "Match", "PartMatch"};
// Order matters: action switches on the position, from 0 for Command to 6 for ImportProvider.
constexpr std::array<std::string_view, 7> kActionVariants = {"Command",     "Add",        "Set",           "Unset",
                                                             "UseProvider", "UseBuiltin", "ImportProvider"};
// Each policy next to its name, so the order of the table decides nothing.
struct OnErrorName {
  std::string_view name;
  OnError value;
};
constexpr std::array<OnErrorName, 4> kOnErrorNames = {{{"Continue", OnError::Continue},
                                                       {"Log", OnError::Log},
                                                       {"StopFile", OnError::StopFile},
                                                       {"StopAll", OnError::StopAll}}};
// Derived from kOnErrorNames at compile time, so the index that on_error gets from this list also
// selects the right entry of kOnErrorNames.
constexpr auto kOnErrorVariants = [] {
  std::array<std::string_view, kOnErrorNames.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kOnErrorNames[i].name;
  return names;
}();

const EnumType kWhen{"When", "enum When", kWhenVariants};
const EnumType kAction{"Action", "enum Action", kActionVariants};
const EnumType kOnError{"OnError", "enum OnError", kOnErrorVariants};

// Reads rule notation through one Lexer, whose first failure ends the read. It also tracks nesting
// depth and keeps two caches that turn offsets into line numbers and positions.
class Reader {
 public:
  // Keeps a view of text and a reference to options, so both must outlive the Reader.
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options), lex_(text) {}

  const notation::Failure* failure() const { return lex_.failure() ? &*lex_.failure() : nullptr; }

  // file = rule_list trivia EOF
  bool rule_file(std::vector<Rule>& out) {
    // Trivia after the closing bracket is allowed; anything else fails.
    return rule_list(out) && end_of_input("trailing characters after the list of rules");
  }

  // condition_text = when trivia EOF
  bool condition_text(When& out) {
    return when(out) && end_of_input("trailing characters after the condition");
  }

 private:
  // --- helpers -----------------------------------------------------------

  bool fail(std::size_t at, std::string description) { return lex_.fail(at, std::move(description)); }

  bool end_of_input(std::string_view description) {
    if (!lex_.skip_trivia()) return false;
    if (!lex_.at_end()) return fail(lex_.offset(), std::string(description));
    return true;
  }

  bool enter(std::size_t at) {
    // Each successful call is paired with leave once the nested part closes; after a failure the
    // read is given up, so depth is not restored.
    if (++depth_ > kNestingLimit) return fail(at, fmt::format("exceeded the nesting limit of {}", kNestingLimit));
    return true;
  }
  void leave() { --depth_; }

  // Operands come in text order, so each position is counted on from the
  // previous one instead of from the start of the text.
  Position position_at(std::size_t offset) {
    // An offset before the last one restarts counting from the start of the text.
    if (offset < counted_offset_) {
      counted_offset_ = 0;
      counted_position_ = Position{};
    }
    // step is the 1-based position of offset counted from the last offset. If step stays on its
    // first line, step.column - 1 columns are added; otherwise the line grows by step.line - 1 and
    // the column is step's own. Example: from 4:10, step 1:3 gives 4:12 and step 3:2 gives 6:2.
    const Position step = notation::position_of(text_.substr(counted_offset_), offset - counted_offset_);
    counted_position_ = step.line > 1 ? Position{counted_position_.line + step.line - 1, step.column}
                                      : Position{counted_position_.line, counted_position_.column + step.column - 1};
    counted_offset_ = offset;
    return counted_position_;
  }

  // The optional work on an operand just read at `at`.
  bool operand_read(std::string_view variant, const TextValue* key, const TextValue& value, std::size_t at) {
    // A template names its built-in only when it runs.
    if (variant == "UseBuiltin" && value.kind == TextValue::Kind::Literal) {
      // Only a literal can be checked here. Its first word must be a known built-in name, and an
      // empty text fails too.
      const std::vector<std::string> words = builtin_words(value.text);
      if (words.empty() || !is_builtin_name(words.front()))
        return fail(at, fmt::format("unknown built-in {}, expected one of {}",
                                    notation::quote_for_message(words.empty() ? std::string() : words.front()),
                                    fmt::join(kBuiltinNames, ", ")));
    }
    // key is non-null only for a pair's second operand, so for Match and PartMatch only the
    // pattern is compiled, and only when compile_patterns asks for it.
    const bool is_pattern = key != nullptr && (variant == "Match" || variant == "PartMatch");
    if (options_.compile_patterns && is_pattern && value.kind == TextValue::Kind::Literal) {
      // Match compiles its text through match_expression, and PartMatch uses the text unchanged.
      const CompiledPattern compiled(variant == "Match" ? match_expression(value.text) : value.text);
      if (!compiled.regex.ok())
        return fail(at, fmt::format("invalid pattern {}: {}", notation::quote_for_message(value.text),
                                    compiled.regex.error()));
    }
    // Positions are computed only when a callback is set, and operands arrive in text order as
    // position_at expects.
    if (options_.on_operand) options_.on_operand(WrittenOperand{variant, key, value, position_at(at)});
    return true;
  }

  bool at_value() const {
    // Whether the cursor is at a token that can start some value; this decides between the
    // invalid-type and the unexpected-token message.
    const int c = lex_.peek();
    return lex_.at_string() || lex_.at_char() || lex_.at_number() || lex_.at_identifier() || c == '[' ||
           c == '{' || c == '(';
  }

  // The kind of the value at the cursor, as in "invalid type: {kind}".
  bool describe_value(std::string& kind) {
    // Reads the value only far enough to name it, then puts the cursor back at start, so only the
    // message depends on it. A parenthesis counts as a struct when an identifier and a colon
    // follow it.
    const std::size_t start = lex_.offset();
    bool ok = true;
    if (lex_.at_string()) {
      std::string s;
      ok = lex_.string(s);
      kind = "string " + notation::quote_for_message(s);
    } else if (lex_.at_char()) {
      std::string c;
      ok = lex_.char_literal(c);
      kind = fmt::format("char '{}'", notation::char_for_message(c));
    } else if (lex_.at_number()) {
      std::string_view text;
      bool is_float = false;
      ok = lex_.number(text, is_float);
      kind = fmt::format("{} `{}`", is_float ? "floating point" : "integer", text);
    } else if (lex_.at_identifier()) {
      const std::string_view name = lex_.identifier();
      kind = name == "true" || name == "false" ? fmt::format("boolean `{}`", name)
                                               : fmt::format("identifier `{}`", name);
    } else if (lex_.peek() == '[') {
      kind = "sequence";
    } else if (lex_.peek() == '{') {
      kind = "map";
    } else {  // '('
      lex_.consume('(');
      ok = lex_.skip_trivia();
      if (lex_.peek() == ')') {
        kind = "unit value";
      } else {
        bool is_struct = false;
        if (lex_.at_identifier()) {
          lex_.identifier();
          ok = ok && lex_.skip_trivia();
          is_struct = lex_.peek() == ':';
        }
        kind = is_struct ? "struct" : "tuple";
      }
    }
    lex_.reset(start);
    return ok;
  }

  // Something other than `expected` is at the cursor: a value of another
  // kind ("invalid type") or a token that starts no value ("unexpected").
  bool unexpected_value(std::string_view expected, std::string_view expected_token) {
    // Example: a number where a text operand belongs gives "invalid type: integer `5`, expected
    // ..."; a stray "}" gets the unexpected-token message instead.
    const std::size_t at = lex_.offset();
    if (at_value()) {
      std::string kind;
      if (!describe_value(kind)) return false;
      return fail(at, fmt::format("invalid type: {}, expected {}", kind, expected));
    }
    return unexpected_token(expected_token);
  }
  bool unexpected_value(std::string_view expected) { return unexpected_value(expected, expected); }

  bool unexpected_token(std::string_view expected) {
    const std::string found = lex_.describe_token();
    // At the end of input the message says end of file instead of naming a token.
    return fail(lex_.offset(), lex_.at_end() ? fmt::format("unexpected end of file, expected {}", expected)
                                             : fmt::format("unexpected {}, expected {}", found, expected));
  }

  bool expect(char c) {
    if (!lex_.skip_trivia()) return false;
    if (lex_.consume(c)) return true;
    return unexpected_token(fmt::format("`{}`", c));
  }

  // Reads `element` until `close`, with commas between and an optional
  // comma at the end; the opening bracket is already consumed.
  template <typename Element>
  bool elements(char close, Element element) {
    // Accepts an empty list and one trailing comma: "[a,]" closes right after the comma, while in
    // "[,]" the comma reaches element and fails there.
    for (;;) {
      if (!lex_.skip_trivia()) return false;
      if (lex_.consume(close)) return true;
      if (!element()) return false;
      if (!lex_.skip_trivia()) return false;
      if (lex_.consume(close)) return true;
      if (!lex_.consume(',')) return unexpected_token(fmt::format("`,` or `{}`", close));
    }
  }

  // A bracketed list: "[" element,* "]" as one nesting level.
  template <typename Element>
  bool list(std::string_view expected, Element element) {
    if (!lex_.skip_trivia()) return false;
    const std::size_t at = lex_.offset();
    // A missing "[" is reported at the token found, as a value of the wrong kind if one starts
    // there.
    if (!lex_.consume('[')) return unexpected_value(expected);
    if (!enter(at)) return false;
    if (!elements(']', element)) return false;
    leave();
    return true;
  }

  // The name of a variant of `type`; `index` is its table position.
  bool variant(const EnumType& type, std::size_t& index, std::string_view& name) {
    if (!lex_.skip_trivia()) return false;
    const std::size_t at = lex_.offset();
    if (!lex_.at_identifier()) return unexpected_value(type.expected, "variant identifier");
    name = lex_.identifier();
    // On a match, index is the table position the callers' switches depend on.
    for (index = 0; index < type.variants.size(); ++index)
      if (type.variants[index] == name) return true;
    std::string names;
    // Builds the list of names for the message, such as "`All`, `Any`" and so on up to the last
    // variant.
    for (std::string_view v : type.variants) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", v);
    return fail(at, fmt::format("unknown variant `{}`, expected one of {}", name, names));
  }

  bool at_payload() {
    if (!lex_.skip_trivia()) return false;
    return lex_.peek() == '(';
  }

  bool unit_payload(const EnumType& type, std::string_view name) {
    if (!lex_.skip_trivia()) return false;
    // A payload after a unit variant is reported at its "(".
    if (lex_.peek() == '(')
      return fail(lex_.offset(), fmt::format("invalid type: tuple variant, expected unit variant {}::{}", type.name, name));
    return true;
  }

  // "(" value ","? ")" for one-value variants.
  template <typename Value>
  bool newtype_payload(const EnumType& type, std::string_view name, Value value) {
    if (!lex_.skip_trivia()) return false;
    const std::size_t at = lex_.offset();
    if (!lex_.consume('('))
      return fail(at, fmt::format("invalid type: unit variant, expected newtype variant {}::{}", type.name, name));
    if (!enter(at) || !value() || !lex_.skip_trivia()) return false;
    // One trailing comma is allowed before ")".
    lex_.consume(',');
    if (!expect(')')) return false;
    leave();
    return true;
  }

  // "(" text_value "," text_value ","? ")" for two-value variants; a wrong
  // count is reported where it shows: at ")" when short, at the third value.
  bool pair_payload(const EnumType& type, std::string_view name, TextValue& first, TextValue& second) {
    const std::string expected = fmt::format("tuple variant {}::{} with 2 elements", type.name, name);
    if (!lex_.skip_trivia()) return false;
    const std::size_t at = lex_.offset();
    if (!lex_.consume('(')) return fail(at, fmt::format("invalid type: unit variant, expected {}", expected));
    if (!enter(at)) return false;
    std::size_t count = 0;
    const bool ok = elements(')', [&] {
      // A third element fails where it starts. The second element gets the first as its key, which
      // operand_read uses to recognise a pattern.
      if (count == 2) return fail(lex_.offset(), fmt::format("invalid length 3, expected {}", expected));
      const bool is_first = count++ == 0;
      return is_first ? text_value(first, name, nullptr) : text_value(second, name, &first);
    });
    if (!ok) return false;
    // elements consumed ")" last, so offset - 1 points at it. Example: Match("A") fails there with
    // invalid length 1.
    if (count < 2) return fail(lex_.offset() - 1, fmt::format("invalid length {}, expected {}", count, expected));
    leave();
    return true;
  }

  // --- productions -------------------------------------------------------

  // rule_list = "[" (rule ("," rule)* ","?)? "]"
  bool rule_list(std::vector<Rule>& out) {
    return list("a list of rules", [&] {
      Rule r;
      if (!rule(r)) return false;
      out.push_back(std::move(r));
      return true;
    });
  }

  // rule = "Rule"? "(" (field ("," field)* ","?)? ")"
  bool rule(Rule& out) {
    if (!lex_.skip_trivia()) return false;
    const std::size_t name_at = lex_.offset();
    // The rule's line is that of its name, or of its "(" when the name is left out.
    out.line = line_at(name_at);
    if (lex_.at_identifier()) {
      const std::string_view name = lex_.identifier();
      if (name != "Rule") return fail(name_at, fmt::format("unexpected record name `{}`, expected `Rule`", name));
      if (!expect('(')) return false;
    } else if (!lex_.consume('(')) {
      return unexpected_value("struct Rule");
    }
    // The "(" just consumed lies one byte before the offset.
    if (!enter(lex_.offset() - 1)) return false;
    bool have_when = false, have_actions = false, have_on_error = false;
    const bool ok = elements(')', [&] { return rule_field(out, have_when, have_actions, have_on_error); });
    if (!ok) return false;
    const std::size_t close_at = lex_.offset() - 1;
    // Missing fields are reported at the closing ")". on_error may be left out and keeps Rule's
    // default.
    if (!have_when) return fail(close_at, "missing field `when`");
    if (!have_actions) return fail(close_at, "missing field `actions`");
    leave();
    return true;
  }

  // rule_field = identifier ":" value; "actions" and "do" are one field.
  bool rule_field(Rule& out, bool& have_when, bool& have_actions, bool& have_on_error) {
    const std::size_t at = lex_.offset();
    if (!lex_.at_identifier()) return unexpected_value("field identifier");
    const std::string_view name = lex_.identifier();
    if (!expect(':')) return false;
    // A repeated field fails at its name; "actions" and "do" share one flag, so giving both counts
    // as a duplicate.
    auto once = [&](bool& seen, std::string_view field) {
      if (seen) return fail(at, fmt::format("duplicate field `{}`", field));
      seen = true;
      return true;
    };
    if (name == "when") return once(have_when, "when") && when(out.when);
    if (name == "actions" || name == "do") return once(have_actions, "actions") && action_list(out.actions);
    if (name == "on_error") return once(have_on_error, "on_error") && on_error(out.on_error);
    // An unknown field's value is read in full, so its syntax is still checked, and then dropped.
    return ignored_value();
  }

  // when = "All" "(" when_list ")" | "Any" "(" when_list ")" | "Not" "(" when ")"
  //      | "True" | "False" | "Match" pair | "PartMatch" pair
  bool when(When& out) {
    std::size_t index = 0;
    std::string_view name;
    if (!variant(kWhen, index, name)) return false;
    // index is the position in kWhenVariants.
    switch (index) {
      case 0:
      case 1: {
        std::vector<When> conditions;
        if (!newtype_payload(kWhen, name, [&] { return when_list(conditions); })) return false;
        if (index == 0)
          out.value = All{std::move(conditions)};
        else
          out.value = Any{std::move(conditions)};
        return true;
      }
      case 2: {
        When inner;
        if (!newtype_payload(kWhen, name, [&] { return when(inner); })) return false;
        out.value = Not{std::make_shared<const When>(std::move(inner))};
        return true;
      }
      case 3:
        out.value = True{};
        return unit_payload(kWhen, name);
      case 4:
        out.value = False{};
        return unit_payload(kWhen, name);
      case 5: {
        Match m;
        if (!pair_payload(kWhen, name, m.key, m.pattern)) return false;
        out.value = std::move(m);
        return true;
      }
      default: {
        PartMatch m;
        if (!pair_payload(kWhen, name, m.key, m.pattern)) return false;
        out.value = std::move(m);
        return true;
      }
    }
  }

  // when_list = "[" (when ("," when)* ","?)? "]"
  bool when_list(std::vector<When>& out) {
    return list("a sequence", [&] {
      When w;
      if (!when(w)) return false;
      out.push_back(std::move(w));
      return true;
    });
  }

  // action_list = "[" (action ("," action)* ","?)? "]"
  bool action_list(std::vector<Action>& out) {
    return list("a sequence", [&] {
      Action a;
      if (!action(a)) return false;
      out.push_back(std::move(a));
      return true;
    });
  }

  // action = "Command" "(" text_value ")" | "Add" pair | "Set" pair
  //        | "Unset" "(" text_value ")" | "UseProvider" pair
  //        | "UseBuiltin" "(" text_value ")" | "ImportProvider" "(" text_value ")"
  bool action(Action& out) {
    std::size_t index = 0;
    std::string_view name;
    if (!variant(kAction, index, name)) return false;
    // index is the position in kActionVariants.
    switch (index) {
      case 0: {
        action::Command c;
        if (!newtype_payload(kAction, name, [&] { return text_value(c.command, name, nullptr); })) return false;
        out.value = std::move(c);
        return true;
      }
      case 1: {
        action::Add a;
        if (!pair_payload(kAction, name, a.key, a.value)) return false;
        out.value = std::move(a);
        return true;
      }
      case 2: {
        action::Set s;
        if (!pair_payload(kAction, name, s.key, s.value)) return false;
        out.value = std::move(s);
        return true;
      }
      case 3: {
        action::Unset u;
        if (!newtype_payload(kAction, name, [&] { return text_value(u.key, name, nullptr); })) return false;
        out.value = std::move(u);
        return true;
      }
      case 4: {
        action::UseProvider p;
        if (!pair_payload(kAction, name, p.key, p.command)) return false;
        out.value = std::move(p);
        return true;
      }
      case 5: {
        action::UseBuiltin b;
        if (!newtype_payload(kAction, name, [&] { return text_value(b.text, name, nullptr); })) return false;
        out.value = std::move(b);
        return true;
      }
      default: {
        action::ImportProvider i;
        if (!newtype_payload(kAction, name, [&] { return text_value(i.command, name, nullptr); })) return false;
        out.value = std::move(i);
        return true;
      }
    }
  }

  // on_error = "Continue" | "Log" | "StopFile" | "StopAll"
  bool on_error(OnError& out) {
    std::size_t index = 0;
    std::string_view name;
    if (!variant(kOnError, index, name)) return false;
    // kOnErrorVariants mirrors kOnErrorNames in order, so the index selects the matching policy.
    out = kOnErrorNames[index].value;
    return unit_payload(kOnError, name);
  }

  // text_value = string | char | "[" string ","? "]"
  // `variant` and `key` say where the operand stands, for operand_read.
  bool text_value(TextValue& out, std::string_view variant, const TextValue* key) {
    if (!lex_.skip_trivia()) return false;
    // Taken after trivia, so the operand's reported position is its first character.
    const std::size_t at = lex_.offset();
    if (!text_value_at(out)) return false;
    return operand_read(variant, key, out, at);
  }

  bool text_value_at(TextValue& out) {
    if (lex_.at_string()) {
      out.kind = TextValue::Kind::Literal;
      return lex_.string(out.text);
    }
    if (lex_.at_char()) {
      out.kind = TextValue::Kind::Literal;
      return lex_.char_literal(out.text);
    }
    const std::size_t at = lex_.offset();
    // Example: ["a"] gives a Template with text a, while [] fails with invalid length 0. ["a",
    // "b"] fails with invalid length 2 at the second string, and ["a",] is allowed.
    if (!lex_.consume('[')) return unexpected_value(kTextValueExpected);
    if (!enter(at) || !lex_.skip_trivia()) return false;
    if (lex_.peek() == ']') return fail(at, fmt::format("invalid length 0, expected {}", kTextValueExpected));
    if (!lex_.at_string()) return unexpected_value("a string");
    out.kind = TextValue::Kind::Template;
    if (!lex_.string(out.text) || !lex_.skip_trivia()) return false;
    if (lex_.consume(',')) {
      if (!lex_.skip_trivia()) return false;
      if (lex_.peek() != ']')
        return fail(lex_.offset(), fmt::format("invalid length 2, expected {}", kTextValueExpected));
    }
    if (!expect(']')) return false;
    leave();
    return true;
  }

  // ignored_value = string | char | number | list | map | group
  //               | identifier group?
  // The value of a field the rules do not know: read fully, then dropped.
  bool ignored_value() {
    if (!lex_.skip_trivia()) return false;
    const std::size_t at = lex_.offset();
    if (lex_.at_string() || lex_.at_char()) {
      std::string scratch;
      return lex_.at_string() ? lex_.string(scratch) : lex_.char_literal(scratch);
    }
    if (lex_.at_number()) {
      std::string_view text;
      bool is_float = false;
      return lex_.number(text, is_float);
    }
    if (lex_.at_identifier()) {
      lex_.identifier();
      // at_payload is false both when no "(" follows and when skipping trivia failed; the lexer's
      // failure tells the two apart.
      if (!at_payload()) return !lex_.failure();
      return ignored_group();
    }
    if (lex_.consume('[')) {
      if (!enter(at) || !elements(']', [&] { return ignored_value(); })) return false;
      leave();
      return true;
    }
    if (lex_.consume('{')) {
      if (!enter(at)) return false;
      const bool ok = elements('}', [&] { return ignored_value() && expect(':') && ignored_value(); });
      if (!ok) return false;
      leave();
      return true;
    }
    if (lex_.peek() == '(') return ignored_group();
    return unexpected_value("a value");
  }

  // group = "(" ")" | "(" value,* ")" | "(" (identifier ":" value),* ")"
  bool ignored_group() {
    const std::size_t at = lex_.offset();
    lex_.consume('(');
    if (!enter(at) || !lex_.skip_trivia()) return false;
    bool is_struct = false;
    if (lex_.at_identifier()) {
      const std::size_t start = lex_.offset();
      lex_.identifier();
      if (!lex_.skip_trivia()) return false;
      is_struct = lex_.peek() == ':';
      // Looks ahead for an identifier and a colon, then goes back so the chosen element reader
      // sees the identifier again.
      lex_.reset(start);
    }
    const bool ok = is_struct ? elements(')',
                                         [&] {
                                           if (!lex_.at_identifier()) return unexpected_value("field identifier");
                                           lex_.identifier();
                                           return expect(':') && ignored_value();
                                         })
                              : elements(')', [&] { return ignored_value(); });
    if (!ok) return false;
    leave();
    return true;
  }

  // The line of `offset`. Rules are read front to back, so counting on from
  // the last asked offset keeps a large file linear rather than quadratic.
  std::size_t line_at(std::size_t offset) {
    // An offset before the last one restarts from the top. Example: an offset at the start of the
    // third line passes two newlines and gives 3.
    if (offset < counted_to_) {
      counted_to_ = 0;
      counted_line_ = 1;
    }
    for (; counted_to_ < offset && counted_to_ < text_.size(); ++counted_to_) {
      if (text_[counted_to_] == '\n') ++counted_line_;
    }
    return counted_line_;
  }

  std::string_view text_;
  const ReadOptions& options_;
  Lexer lex_;
  // Current nesting depth, compared against kNestingLimit by enter.
  std::size_t depth_ = 0;
  // Cache for position_at: the last offset asked for and its position.
  std::size_t counted_offset_ = 0;
  Position counted_position_;
  // Cache for line_at, kept apart from position_at's.
  std::size_t counted_to_ = 0;
  std::size_t counted_line_ = 1;
};

template <typename T, typename Production>
Result<T> read(std::string_view text, const ReadOptions& options, Production production) {
  // Invalid UTF-8 is reported at the first bad byte before any lexing.
  if (const auto bad = korvid::first_invalid_utf8(text))
    return RuleError::parse(notation::position_of(text, *bad), std::nullopt, "invalid UTF-8");
  Reader reader(text, options);
  T value{};
  if (!production(reader, value)) {
    const notation::Failure* f = reader.failure();
    // A production that fails without a lexer failure gets a generic message at a default
    // position.
    if (f == nullptr) return RuleError::parse(Position{}, std::nullopt, "unreadable rule notation");
    // The lexer reports byte offsets, which become line and column only here.
    return RuleError::parse(notation::position_of(text, f->offset), std::nullopt, f->description);
  }
  return value;
}

}  // namespace

std::string_view on_error_name(OnError on_error) {
  for (const OnErrorName& name : kOnErrorNames)
    if (name.value == on_error) return name.name;
  // Fallback for a value missing from kOnErrorNames.
  return "Log";
}

Result<std::vector<Rule>> parse_rules(std::string_view text) { return parse_rules(text, ReadOptions{}); }

Result<std::vector<Rule>> parse_rules(std::string_view text, const ReadOptions& options) {
  return read<std::vector<Rule>>(text, options,
                                 [](Reader& r, std::vector<Rule>& out) { return r.rule_file(out); });
}

Result<When> parse_condition(std::string_view text) {
  // Reads a single condition rather than a rule list, with default options.
  return read<When>(text, ReadOptions{}, [](Reader& r, When& out) { return r.condition_text(out); });
}

}  // namespace rule
