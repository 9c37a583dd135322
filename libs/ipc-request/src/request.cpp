/*
 * Decodes request bodies in two passes. parse_tree runs a strict SAX parse into an
 * order-preserving Node tree, refusing NUL bytes, comments and nesting beyond kMaxRequestDepth.
 * decode_tree then picks the method and hands the params to the decode_params overload for that
 * request type. Bodies are either {"method":...,"params":...} with other keys ignored, or a
 * two-element array [method, params]. The kMethods table ties each Request alternative to its wire
 * name, allowed callers and decoder, and is looked up by the variant's index. Encoding goes back
 * through params_to_json and condition_to_json, always in the object form.
 */
#include "ipc/request.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvid::ipc {

namespace {

using nlohmann::json;

// An order-preserving JSON tree. nlohmann's own DOM merges duplicate keys,
// but a second "method" must fail and key order decides nothing else, so the
// body is parsed into this instead.
struct Node {
  // Numbers keep only their kind, because no decoder here reads a numeric value.
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // a String's decoded value
  // Keys and children line up by index: key() pushes the key just before the value's add() pushes
  // its child. For {"a":1,"a":2}, keys is ["a","a"] and children holds two Numbers.
  std::vector<std::string> keys;  // an Object's keys, in order, duplicates kept
  std::vector<Node> children;     // Array elements, or Object values by key index
};

// SAX consumer building the Node tree; it refuses to open a level beyond
// kMaxRequestDepth, which ends the parse at once.
class TreeBuilder {
 public:
  bool null() { return add(Node::Kind::Null) != nullptr; }
  bool boolean(bool) { return add(Node::Kind::Boolean) != nullptr; }
  bool number_integer(json::number_integer_t) { return add(Node::Kind::Number) != nullptr; }
  bool number_unsigned(json::number_unsigned_t) { return add(Node::Kind::Number) != nullptr; }
  bool number_float(json::number_float_t, const json::string_t&) {
    return add(Node::Kind::Number) != nullptr;
  }
  bool string(json::string_t& value) {
    Node* node = add(Node::Kind::String);
    if (node == nullptr) return false;
    node->text = std::move(value);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& key) {
    // The parser calls key only inside an object, so open_.back() is the object that owns this
    // key.
    open_.back()->keys.push_back(std::move(key));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() { return close(); }
  // Any syntax error, including invalid UTF-8 or a trailing value in strict mode, ends the parse
  // through this false return.
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }

  std::optional<Node> take_root() {
    // Yields the tree only when exactly one value was built and every opened level was closed.
    if (!has_root_ || !open_.empty()) return std::nullopt;
    return std::move(root_);
  }

 private:
  // Pointers on open_ stay valid: only the innermost open node gains
  // children, and every node above it is the last child of its parent.
  Node* add(Node::Kind kind) {
    if (open_.empty()) {
      if (has_root_) return nullptr;
      has_root_ = true;
      root_.kind = kind;
      return &root_;
    }
    open_.back()->children.push_back(Node{kind, {}, {}, {}});
    return &open_.back()->children.back();
  }
  bool open(Node::Kind kind) {
    // The limit is checked before add, so a refused level leaves the tree unchanged. With the
    // limit at N, N nested levels fit and level N+1 stops the parse.
    if (open_.size() >= kMaxRequestDepth) return false;
    Node* node = add(kind);
    if (node == nullptr) return false;
    open_.push_back(node);
    return true;
  }
  bool close() {
    // Refusing an unmatched end keeps pop_back off an empty vector.
    if (open_.empty()) return false;
    open_.pop_back();
    return true;
  }

  Node root_;
  bool has_root_ = false;
  std::vector<Node*> open_;
};

std::optional<Node> parse_tree(std::string_view text) {
  // The parser treats a NUL byte as the end of its input and would accept
  // whatever came before it.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  TreeBuilder builder;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
  return builder.take_root();
}

// A plain string decodes as a literal: "sd.*" gives literal("sd.*"). A one-element array holding a
// string decodes as a template: ["{X}"] gives templated("{X}"). The arrays [], ["a","b"] and [1]
// are refused.
std::optional<rule::TextValue> decode_operand(const Node& node) {
  if (node.kind == Node::Kind::String) return rule::TextValue::literal(node.text);
  if (node.kind == Node::Kind::Array && node.children.size() == 1 &&
      node.children[0].kind == Node::Kind::String) {
    return rule::TextValue::templated(node.children[0].text);
  }
  return std::nullopt;
}

std::optional<rule::When> decode_when(const Node& node);

// One bad element refuses the whole list. An empty array gives an empty list, which both All and
// Any take.
std::optional<std::vector<rule::When>> decode_when_list(const Node& node) {
  if (node.kind != Node::Kind::Array) return std::nullopt;
  std::vector<rule::When> conditions;
  conditions.reserve(node.children.size());
  for (const Node& child : node.children) {
    auto condition = decode_when(child);
    if (!condition) return std::nullopt;
    conditions.push_back(std::move(*condition));
  }
  return conditions;
}

template <class Pattern>
std::optional<rule::When> decode_pattern(const Node& node) {
  // The payload must be exactly [key, pattern], each decoded by decode_operand.
  if (node.kind != Node::Kind::Array || node.children.size() != 2) return std::nullopt;
  auto key = decode_operand(node.children[0]);
  auto pattern = decode_operand(node.children[1]);
  if (!key || !pattern) return std::nullopt;
  return rule::When{Pattern{std::move(*key), std::move(*pattern), nullptr}};
}

// Recursion is bounded: the tree is at most kMaxRequestDepth levels deep.
std::optional<rule::When> decode_when(const Node& node) {
  // A bare string may only be "True" or "False", compared case-sensitively, so "true" and "All"
  // are refused.
  if (node.kind == Node::Kind::String) {
    if (node.text == "True") return rule::When{rule::True{}};
    if (node.text == "False") return rule::When{rule::False{}};
    return std::nullopt;
  }
  // Exactly one key is required. Duplicates are kept, so {"All":[],"All":[]} counts two keys and
  // fails. keys[0] pairs with children[0].
  if (node.kind != Node::Kind::Object || node.keys.size() != 1) return std::nullopt;
  const std::string& variant = node.keys[0];
  const Node& payload = node.children[0];
  if (variant == "All" || variant == "Any") {
    auto conditions = decode_when_list(payload);
    if (!conditions) return std::nullopt;
    if (variant == "All") return rule::When{rule::All{std::move(*conditions)}};
    return rule::When{rule::Any{std::move(*conditions)}};
  }
  // Not takes a single condition, so {"Not":["True"]} and {"Not":null} both fail. The inner result
  // is moved into a shared const holder.
  if (variant == "Not") {
    auto inner = decode_when(payload);
    if (!inner) return std::nullopt;
    return rule::When{rule::Not{std::make_shared<const rule::When>(std::move(*inner))}};
  }
  // The object spelling needs a null payload: {"True":null} is accepted, {"True":{}} is not.
  if (variant == "True" || variant == "False") {
    if (payload.kind != Node::Kind::Null) return std::nullopt;
    if (variant == "True") return rule::When{rule::True{}};
    return rule::When{rule::False{}};
  }
  if (variant == "Match") return decode_pattern<rule::Match>(payload);
  if (variant == "PartMatch") return decode_pattern<rule::PartMatch>(payload);
  return std::nullopt;
}

// What each request type takes as "params"; `params` is null when the body
// has none.
// [scope, action] or [scope, action, subsystems]; subsystems null is the
// same as none.
std::optional<Request> decode_params(std::type_identity<Trigger>, const Node* params) {
  // Trigger params are required and must be an array, so absent or null params fail.
  if (params == nullptr || params->kind != Node::Kind::Array) return std::nullopt;
  const auto& items = params->children;
  if (items.size() != 2 && items.size() != 3) return std::nullopt;
  if (items[0].kind != Node::Kind::String || items[1].kind != Node::Kind::String) return std::nullopt;
  Trigger trigger{items[0].text, items[1].text, std::nullopt};
  // A null third item leaves subsystems unset, the same as sending two items. An array, even [],
  // sets it, so [] and null decode to different Triggers.
  if (items.size() == 3 && items[2].kind != Node::Kind::Null) {
    const Node& names = items[2];
    // Both bounds are inclusive: exactly kMaxTriggerSubsystems names of kMaxSubsystemNameBytes
    // bytes each pass, and one more of either fails. Names are kept in order, duplicates included.
    if (names.kind != Node::Kind::Array || names.children.size() > kMaxTriggerSubsystems) return std::nullopt;
    trigger.subsystems.emplace();
    for (const Node& name : names.children) {
      if (name.kind != Node::Kind::String || name.text.size() > kMaxSubsystemNameBytes) return std::nullopt;
      trigger.subsystems->push_back(name.text);
    }
  }
  return trigger;
}

// No "params" at all, or null.
template <class Plain>
std::optional<Request> decode_no_params(const Node* params) {
  // Params that are present and not null, even {}, [] or "", refuse the request.
  if (params != nullptr && params->kind != Node::Kind::Null) return std::nullopt;
  return Plain{};
}
std::optional<Request> decode_params(std::type_identity<ReloadRules>, const Node* params) {
  return decode_no_params<ReloadRules>(params);
}
std::optional<Request> decode_params(std::type_identity<WaitForIdle>, const Node* params) {
  return decode_no_params<WaitForIdle>(params);
}
std::optional<Request> decode_params(std::type_identity<Settle>, const Node* params) {
  return decode_no_params<Settle>(params);
}

std::optional<Request> decode_params(std::type_identity<ListDevices>, const Node* params) {
  // Absent params fail here. Null params fail in decode_when, because null is not a condition.
  if (params == nullptr) return std::nullopt;
  auto condition = decode_when(*params);
  if (!condition) return std::nullopt;
  return ListDevices{std::move(*condition)};
}

// One string.
template <class WithText>
std::optional<Request> decode_text_params(const Node* params) {
  // Only a JSON string is taken, copied as sent, empty included. Null, an array or a number fails.
  if (params == nullptr || params->kind != Node::Kind::String) return std::nullopt;
  return WithText{params->text};
}
std::optional<Request> decode_params(std::type_identity<GetDevice>, const Node* params) {
  return decode_text_params<GetDevice>(params);
}
std::optional<Request> decode_params(std::type_identity<SetLogFilter>, const Node* params) {
  return decode_text_params<SetLogFilter>(params);
}

std::optional<Request> decode_params(std::type_identity<Monitor>, const Node* params) {
  // With no params or null, Monitor carries no condition. Any other value must decode as a
  // condition or the request fails.
  if (params == nullptr || params->kind == Node::Kind::Null) return Monitor{};
  auto condition = decode_when(*params);
  if (!condition) return std::nullopt;
  return Monitor{std::move(*condition)};
}

// The position of T among the alternatives of Request.
template <class T, class Variant>
struct AlternativeIndex;
template <class T, class... Types>
struct AlternativeIndex<T, std::variant<Types...>> {
  // Returns the first index whose is_same entry is true. A T absent from the variant yields
  // sizeof...(Types), one past the end, which then fails the row check below.
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Types>...};
    std::size_t i = 0;
    while (i < sizeof...(Types) && !same[i]) ++i;
    return i;
  }();
};

enum class Callers : std::uint8_t { anyone, root_only };

struct MethodRow {
  std::string_view name;  // as it travels
  std::size_t type;       // the index of its request type in Request
  Callers callers;
  std::optional<Request> (*decode)(const Node* params);
};

template <class T>
constexpr MethodRow method(std::string_view name, Callers callers) {
  return {name, AlternativeIndex<T, Request>::value, callers,
          [](const Node* params) { return decode_params(std::type_identity<T>{}, params); }};
}

// Every method of the interface, one row each, in the order of Request's
// alternatives (checked below), so request.index() finds a request's row.
// Root alone may call the methods that change the system or show what
// devices hold.
constexpr std::array kMethods = {
    method<Trigger>("/quennetos/Korvid/Trigger@KORVID_0.1.0", Callers::root_only),
    method<ReloadRules>("/quennetos/Korvid/ReloadRules@KORVID_0.1.0", Callers::root_only),
    method<ListDevices>("/quennetos/Korvid/ListDevices@KORVID_0.1.0", Callers::anyone),
    method<WaitForIdle>("/quennetos/Korvid/WaitForIdle@KORVID_0.1.0", Callers::anyone),
    method<Settle>("/quennetos/Korvid/Settle@KORVID_0.1.0", Callers::anyone),
    method<GetDevice>("/quennetos/Korvid/GetDevice@KORVID_0.1.0", Callers::root_only),
    method<SetLogFilter>("/quennetos/Korvid/SetLogFilter@KORVID_0.1.0", Callers::root_only),
    method<Monitor>("/quennetos/Korvid/Monitor@KORVID_0.1.0", Callers::root_only),
};

// At compile time: one row per alternative, row i carries index i, and no name repeats, so lookup
// by index and lookup by name agree.
constexpr bool rows_follow_request() {
  if (kMethods.size() != std::variant_size_v<Request>) return false;
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].type != i) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kMethods[j].name == kMethods[i].name) return false;
  }
  return true;
}
static_assert(rows_follow_request(), "one row per request type, in the order of Request, each with its own name");

// A Request left valueless by an exception has index variant_npos, which at() rejects with
// std::out_of_range.
const MethodRow& row_of(const Request& request) { return kMethods.at(request.index()); }

// Linear search with exact byte comparison, so a different case, version or a trailing blank finds
// no row.
const MethodRow* method_from_name(std::string_view name) {
  for (const MethodRow& row : kMethods)
    if (row.name == name) return &row;
  return nullptr;
}

// The object form also takes {"<method>": null} for the method.
const MethodRow* decode_method(const Node& node, bool allow_object_form) {
  // The array form accepts only a string method. The object form also takes a one-key object with
  // a null value, so {"<name>":0} or {} fails.
  if (node.kind == Node::Kind::String) return method_from_name(node.text);
  if (allow_object_form && node.kind == Node::Kind::Object && node.keys.size() == 1 &&
      node.children[0].kind == Node::Kind::Null) {
    return method_from_name(node.keys[0]);
  }
  return nullptr;
}

std::optional<Request> decode_tree(const Node& root) {
  // In the array form params is always a node. A null second element therefore reaches decode as a
  // Null node, not as absent: GetDevice refuses it, ReloadRules accepts it.
  if (root.kind == Node::Kind::Array) {
    if (root.children.size() != 2) return std::nullopt;
    const MethodRow* method = decode_method(root.children[0], /*allow_object_form=*/false);
    if (method == nullptr) return std::nullopt;
    return method->decode(&root.children[1]);
  }
  if (root.kind != Node::Kind::Object) return std::nullopt;
  // The whole body is already parsed, so "params" before "method" needs no
  // special holding: both are looked up first, then decoded in one order.
  const Node* method_node = nullptr;
  const Node* params = nullptr;
  // Keys other than "method" and "params" are skipped whatever they hold. Nested keys with those
  // names sit deeper in the tree and are never seen here.
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const Node** slot = root.keys[i] == "method"   ? &method_node
                        : root.keys[i] == "params" ? &params
                                                   : nullptr;
    if (slot == nullptr) continue;
    // A second "method" or "params" refuses the body.
    if (*slot != nullptr) return std::nullopt;
    *slot = &root.children[i];
  }
  if (method_node == nullptr) return std::nullopt;
  const MethodRow* method = decode_method(*method_node, /*allow_object_form=*/true);
  if (method == nullptr) return std::nullopt;
  return method->decode(params);
}

json operand_to_json(const rule::TextValue& value) {
  if (value.kind == rule::TextValue::Kind::Template) return json::array({value.text});
  return value.text;
}

template <class Pattern>
json pattern_to_json(const char* name, const Pattern& pattern) {
  return json::object({{name, json::array({operand_to_json(pattern.key), operand_to_json(pattern.pattern)})}});
}

std::string dump(const json& value) {
  // Compact output with non-ASCII left unescaped. Invalid UTF-8 is replaced with U+FFFD rather
  // than thrown on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The "params" of each request type as sent; nullopt leaves the key out.
std::optional<json> params_to_json(const Trigger& r) {
  // scope and action always go out. Set subsystems become a third item, so an empty list goes out
  // as [] and decodes back set.
  json params = json::array({r.scope, r.action});
  if (r.subsystems) params.push_back(*r.subsystems);
  return params;
}
std::optional<json> params_to_json(const ReloadRules&) { return std::nullopt; }
std::optional<json> params_to_json(const ListDevices& r) { return condition_to_json(r.condition); }
std::optional<json> params_to_json(const WaitForIdle&) { return std::nullopt; }
std::optional<json> params_to_json(const Settle&) { return std::nullopt; }
std::optional<json> params_to_json(const GetDevice& r) { return json(r.device); }
std::optional<json> params_to_json(const SetLogFilter& r) { return json(r.filter); }
std::optional<json> params_to_json(const Monitor& r) {
  if (!r.condition) return std::nullopt;
  return condition_to_json(*r.condition);
}

}  // namespace

std::string_view method_name(const Request& request) { return row_of(request).name; }

bool root_only(const Request& request) { return row_of(request).callers == Callers::root_only; }

std::optional<Request> decode_request(std::span<const std::uint8_t> body) {
  // Views the same bytes as characters without copying. An empty span arrives as an empty view and
  // is refused.
  return decode_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::optional<Request> decode_request(std::string_view body) {
  // The whole body is parsed before any field is looked at, so invalid text even in an ignored key
  // refuses the request.
  auto tree = parse_tree(body);
  if (!tree) return std::nullopt;
  return decode_tree(*tree);
}

json condition_to_json(const rule::When& condition) {
  struct Visitor {
    json operator()(const rule::All& all) const { return list("All", all.conditions); }
    json operator()(const rule::Any& any) const { return list("Any", any.conditions); }
    json operator()(const rule::Not& negation) const {
      // A Not without its condition cannot be read back; null keeps it so.
      return json::object({{"Not", negation.condition ? condition_to_json(*negation.condition) : json()}});
    }
    json operator()(const rule::True&) const { return "True"; }
    json operator()(const rule::False&) const { return "False"; }
    json operator()(const rule::Match& match) const { return pattern_to_json("Match", match); }
    json operator()(const rule::PartMatch& match) const { return pattern_to_json("PartMatch", match); }

    static json list(const char* name, const std::vector<rule::When>& conditions) {
      json items = json::array();
      for (const rule::When& c : conditions) items.push_back(condition_to_json(c));
      return json::object({{name, std::move(items)}});
    }
  };
  // Each alternative of condition.value has its own overload, so a new alternative without one
  // fails to compile.
  return std::visit(Visitor{}, condition.value);
}

std::string encode_condition(const rule::When& condition) { return dump(condition_to_json(condition)); }

std::optional<rule::When> decode_condition(std::string_view text) {
  // Here the condition is itself the top level, so it gets one more nesting level than a condition
  // placed in params.
  auto tree = parse_tree(text);
  if (!tree) return std::nullopt;
  return decode_when(*tree);
}

std::string encode_request(const Request& request) {
  // nlohmann's default object keeps keys sorted, which puts "method" before "params" in the
  // output.
  json body = json::object();
  body["method"] = std::string(method_name(request));
  auto params = std::visit([](const auto& r) { return params_to_json(r); }, request);
  if (params) body["params"] = std::move(*params);
  return dump(body);
}

}  // namespace korvid::ipc
