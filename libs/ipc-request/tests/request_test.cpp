/*
 * Checks the request codec against whole bodies. It lists every accepted form with the Request it
 * must yield, and every form that must be refused. It also tests the byte-span entry, exact
 * encoder output that decodes back, each method's name and callers, and a condition coded on its
 * own. Helpers build conditions and bodies. The quoted method-name constants are spliced into body
 * text both as string values and as object keys.
 */
#include "ipc/request.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvid::ipc {
// Failures print the request in its JSON form.
void PrintTo(const Request& request, std::ostream* os) { *os << encode_request(request); }
}  // namespace korvid::ipc

namespace {

using namespace std::string_literals;
using korvid::ipc::decode_condition;
using korvid::ipc::decode_request;
using korvid::ipc::encode_condition;
using korvid::ipc::encode_request;
using korvid::ipc::method_name;
using korvid::ipc::root_only;
using korvid::ipc::ListDevices;
using korvid::ipc::ReloadRules;
using korvid::ipc::Request;
using korvid::ipc::Settle;
using korvid::ipc::GetDevice;
using korvid::ipc::SetLogFilter;
using korvid::ipc::Monitor;
using korvid::ipc::Trigger;
using korvid::ipc::WaitForIdle;
using rule::TextValue;
using rule::When;

// Each constant includes its JSON quotes. "{\"method\":" + T + "}" is already a full body, and "{"
// + T + ":null}" is the object form of a method.
const std::string T = R"("/quennetos/Korvid/Trigger@KORVID_0.1.0")";
const std::string R = R"("/quennetos/Korvid/ReloadRules@KORVID_0.1.0")";
const std::string L = R"("/quennetos/Korvid/ListDevices@KORVID_0.1.0")";
const std::string W = R"("/quennetos/Korvid/WaitForIdle@KORVID_0.1.0")";
const std::string S = R"("/quennetos/Korvid/Settle@KORVID_0.1.0")";
const std::string G = R"("/quennetos/Korvid/GetDevice@KORVID_0.1.0")";
const std::string F = R"("/quennetos/Korvid/SetLogFilter@KORVID_0.1.0")";
const std::string M = R"("/quennetos/Korvid/Monitor@KORVID_0.1.0")";

// These builders make expected values the way the decoder does. negate holds its argument in a
// shared const When, and match and part_match leave the third member null, like decode_when and
// decode_pattern.
When yes() { return When{rule::True{}}; }
When no() { return When{rule::False{}}; }
When negate(When inner) { return When{rule::Not{std::make_shared<const When>(std::move(inner))}}; }
When match(TextValue key, TextValue pattern) { return When{rule::Match{std::move(key), std::move(pattern), nullptr}}; }
When part_match(TextValue key, TextValue pattern) {
  return When{rule::PartMatch{std::move(key), std::move(pattern), nullptr}};
}
TextValue lit(std::string text) { return TextValue::literal(std::move(text)); }
TextValue tpl(std::string text) { return TextValue::templated(std::move(text)); }
// Wraps a condition as the ListDevices request that most condition cases use.
Request list(When condition) { return ListDevices{std::move(condition)}; }

// {"Not":{"Not":...{"Not":"True"}...}} with `levels` objects.
std::string nested_nots(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"Not":)";
  text += R"("True")";
  text += std::string(levels, '}');
  return text;
}
// Builds the value nested_nots(levels) must decode to: True wrapped in `levels` Nots.
When nested_not_condition(int levels) {
  When condition = yes();
  for (int i = 0; i < levels; ++i) condition = negate(std::move(condition));
  return condition;
}
// A JSON array of `count` names of `bytes` bytes each.
std::string subsystem_list(int count, int bytes) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i > 0 ? ",\"" : "\"") + std::string(static_cast<std::size_t>(bytes), 's') + "\"";
  return text + "]";
}
// nested_arrays(2) gives [[]], two array levels with nothing inside.
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// One accepted body: a label for the trace, the text, and the Request it must decode to.
struct Accepted {
  std::string name;
  std::string body;
  Request expected;
};

// Covers both body shapes, params before or after method, and absent versus null params. Also the
// object form of method, ignored extra keys that themselves hold "method" and "params",
// whitespace, escapes, raw UTF-8 kept byte for byte, and each condition spelling. For the limit,
// nested_nots(126) inside the body object makes 127 levels and is still accepted.
TEST(DecodeRequest, AcceptsEveryValidForm) {
  const std::vector<Accepted> cases = {
      {"trigger", "{\"method\":" + T + ",\"params\":[\"devices\",\"change\"]}", Trigger{"devices", "change"}},
      {"trigger params first", "{\"params\":[\"all\",\"add\"],\"method\":" + T + "}", Trigger{"all", "add"}},
      {"reload params first", "{\"params\":null,\"method\":" + R + "}", ReloadRules{}},
      {"list params first", "{\"params\":\"True\",\"method\":" + L + "}", list(yes())},
      {"wait params first", "{\"params\":null,\"method\":" + W + "}", WaitForIdle{}},
      {"reload without params", "{\"method\":" + R + "}", ReloadRules{}},
      {"reload with null params", "{\"method\":" + R + ",\"params\":null}", ReloadRules{}},
      {"wait without params", "{\"method\":" + W + "}", WaitForIdle{}},
      {"settle without params", "{\"method\":" + S + "}", Settle{}},
      {"settle with null params", "[" + S + ",null]", Settle{}},
      {"get device by devpath", "{\"method\":" + G + ",\"params\":\"/devices/virtual/mem/null\"}",
       GetDevice{"/devices/virtual/mem/null"}},
      {"get device array form", "[" + G + ",\"/dev/sda\"]", GetDevice{"/dev/sda"}},
      {"monitor everything", "{\"method\":" + M + "}", Monitor{}},
      {"monitor with null", "[" + M + ",null]", Monitor{}},
      {"monitor a condition", "[" + M + ",{\"Match\":[\"SUBSYSTEM\",\"mem\"]}]",
       Monitor{match(lit("SUBSYSTEM"), lit("mem"))}},
      {"set log filter", "{\"params\":\"warn,korvid::uevent=debug\",\"method\":" + F + "}",
       SetLogFilter{"warn,korvid::uevent=debug"}},
      {"extra keys before, between, after",
       "{\"id\":{\"method\":[1,{\"params\":2}]},\"method\":" + W +
           ",\"Method\":\"x\",\"params\":null,\"id\":[true,false,null,-1.5e3,\"\\u00e9\"]}",
       WaitForIdle{}},
      {"extra key with trigger params", "{\"method\":" + T + ",\"id\":7,\"params\":[\"a\",\"b\"],\"x\":{}}",
       Trigger{"a", "b"}},
      {"method object form", "{\"method\":{" + W + ":null}}", WaitForIdle{}},
      {"method object form with params", "{\"params\":[\"s\",\"a\"],\"method\":{" + T + ":null}}",
       Trigger{"s", "a"}},
      {"array form wait", "[" + W + ",null]", WaitForIdle{}},
      {"array form reload", "[" + R + ",null]", ReloadRules{}},
      {"array form trigger", "[" + T + ",[\"devices\",\"remove\"]]", Trigger{"devices", "remove"}},
      {"trigger subsystems", "[" + T + ",[\"devices\",\"add\",[\"block\",\"net\",\"block\"]]]",
       Trigger{"devices", "add", std::vector<std::string>{"block", "net", "block"}}},
      {"trigger no subsystems", "[" + T + ",[\"all\",\"add\",[]]]", Trigger{"all", "add", std::vector<std::string>{}}},
      {"trigger null subsystems", "[" + T + ",[\"all\",\"add\",null]]", Trigger{"all", "add"}},
      {"trigger subsystems at their limits", "[" + T + ",[\"devices\",\"add\"," + subsystem_list(64, 64) + "]]",
       Trigger{"devices", "add", std::vector<std::string>(64, std::string(64, 's'))}},
      {"array form list", "[" + L + ",{\"Not\":\"False\"}]", list(negate(no()))},
      {"surrounding whitespace", " \t\r\n{\"method\":" + W + "}\n", WaitForIdle{}},
      {"whitespace inside", "{ \"method\" :\t" + W + " ,\n\"params\" : null }", WaitForIdle{}},
      {"trigger texts kept as sent", "[" + T + ",[\" devices\",\"Add \"]]", Trigger{" devices", "Add "}},
      {"escapes decoded", "[" + T + R"(,["dev\u0069ces\/","\"\\\n\u00e9\ud83d\ude00"]])",
       Trigger{"devices/", "\"\\\n\xc3\xa9\xf0\x9f\x98\x80"}},
      {"raw utf-8 kept", "[" + T + ",[\"\xc3\xa9\",\"\xe2\x82\xac\"]]", Trigger{"\xc3\xa9", "\xe2\x82\xac"}},
      {"when false string", "[" + L + ",\"False\"]", list(no())},
      {"when true object", "[" + L + ",{\"True\":null}]", list(yes())},
      {"when false object", "[" + L + ",{\"False\":null}]", list(no())},
      {"when empty all", "[" + L + ",{\"All\":[]}]", list(When{rule::All{}})},
      {"when any", "[" + L + ",{\"Any\":[\"True\",{\"Not\":\"False\"}]}]",
       list(When{rule::Any{{yes(), negate(no())}}})},
      {"when match literals", "[" + L + ",{\"Match\":[\"SUBSYSTEM\",\"block\"]}]",
       list(match(lit("SUBSYSTEM"), lit("block")))},
      {"when match template key", "[" + L + ",{\"Match\":[[\"{DEVNAME}\"],\"sd.*\"]}]",
       list(match(tpl("{DEVNAME}"), lit("sd.*")))},
      {"when part match template pattern", "[" + L + ",{\"PartMatch\":[\"DEVNAME\",[\"\"]]}]",
       list(part_match(lit("DEVNAME"), tpl("")))},
      {"when nested", "[" + L + ",{\"All\":[{\"Any\":[]},{\"Not\":{\"Match\":[\"A\",[\"b\"]]}}]}]",
       list(When{rule::All{{When{rule::Any{}}, negate(match(lit("A"), tpl("b")))}}})},
      {"depth 127 in the condition", "{\"method\":" + L + ",\"params\":" + nested_nots(126) + "}",
       list(nested_not_condition(126))},
      {"depth 127 in an extra key", "{\"method\":" + W + ",\"x\":" + nested_arrays(126) + "}", WaitForIdle{}},
  };
  for (const auto& c : cases) {
    // Bodies are cut to 200 characters to keep the trace readable.
    SCOPED_TRACE(c.name + ": " + c.body.substr(0, 200));
    auto decoded = decode_request(c.body);
    // ASSERT rather than EXPECT, because the next line dereferences the result. The test stops at
    // the first body that fails to decode.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.expected);
  }
}

// Each body must decode to nullopt. Cases include wrong top-level kinds, duplicate method or
// params, wrong params per method, and names differing by version, case or a trailing blank.
// Others cover bad condition shapes, trailing values, comments, NUL bytes, invalid UTF-8 or
// escapes anywhere, and nesting of 128 levels or far deeper. The NUL cases use the s suffix so the
// NUL stays inside the std::string.
TEST(DecodeRequest, RejectsEveryInvalidForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"only whitespace", " \n"},
      {"null", "null"},
      {"string", W},
      {"number", "42"},
      {"boolean", "true"},
      {"empty object", "{}"},
      {"no method", "{\"params\":null}"},
      {"second method", "{\"method\":" + W + ",\"method\":" + W + "}"},
      {"second method after params", "{\"method\":" + R + ",\"params\":null,\"method\":" + R + "}"},
      {"second params", "{\"method\":" + W + ",\"params\":null,\"params\":null}"},
      {"reload params empty object", "{\"method\":" + R + ",\"params\":{}}"},
      {"reload params empty array", "{\"method\":" + R + ",\"params\":[]}"},
      {"reload params string", "{\"method\":" + R + ",\"params\":\"\"}"},
      {"wait params number", "{\"method\":" + W + ",\"params\":0}"},
      {"wait params false", "[" + W + ",false]"},
      {"settle params object", "{\"method\":" + S + ",\"params\":{\"timeout\":1}}"},
      {"get device without params", "{\"method\":" + G + "}"},
      {"get device null", "[" + G + ",null]"},
      {"get device array", "[" + G + ",[\"/dev/sda\"]]"},
      {"set log filter number", "[" + F + ",3]"},
      {"monitor a bad condition", "[" + M + ",\"Maybe\"]"},
      {"array form one element", "[" + W + "]"},
      {"array form three elements", "[" + W + ",null,null]"},
      {"array form empty", "[]"},
      {"array form object method", "[{" + W + ":null},null]"},
      {"other version tag", "{\"method\":\"/quennetos/Korvid/WaitForIdle@KORVID_0.1.1\"}"},
      {"other case", "{\"method\":\"/quennetos/korvid/WaitForIdle@KORVID_0.1.0\"}"},
      {"trailing blank in method", "{\"method\":\"/quennetos/Korvid/WaitForIdle@KORVID_0.1.0 \"}"},
      {"unknown method", "{\"method\":\"/quennetos/Korvid/Reboot@KORVID_0.1.0\"}"},
      {"method null", "{\"method\":null}"},
      {"method in array", "{\"method\":[" + W + "]}"},
      {"method object non-null value", "{\"method\":{" + W + ":0}}"},
      {"method object two keys", "{\"method\":{" + W + ":null,\"x\":null}}"},
      {"method object empty", "{\"method\":{}}"},
      {"trigger without params", "{\"method\":" + T + "}"},
      {"trigger null params", "[" + T + ",null]"},
      {"trigger no strings", "[" + T + ",[]]"},
      {"trigger one string", "[" + T + ",[\"devices\"]]"},
      {"trigger three strings", "[" + T + ",[\"devices\",\"add\",\"x\"]]"},
      {"trigger number action", "[" + T + ",[\"devices\",1]]"},
      {"trigger null scope", "[" + T + ",[null,\"add\"]]"},
      {"trigger params string", "[" + T + ",\"devices add\"]"},
      {"trigger params object", "[" + T + ",{\"scope\":\"devices\",\"action\":\"add\"}]"},
      {"trigger four items", "[" + T + ",[\"devices\",\"add\",[],[]]]"},
      {"trigger subsystems object", "[" + T + ",[\"devices\",\"add\",{\"block\":null}]]"},
      {"trigger subsystem number", "[" + T + ",[\"devices\",\"add\",[\"block\",1]]]"},
      {"trigger subsystem null", "[" + T + ",[\"devices\",\"add\",[null]]]"},
      {"trigger subsystem array", "[" + T + ",[\"devices\",\"add\",[[\"block\"]]]]"},
      {"trigger 65 subsystems", "[" + T + ",[\"devices\",\"add\"," + subsystem_list(65, 1) + "]]"},
      {"trigger subsystem of 65 bytes", "[" + T + ",[\"devices\",\"add\"," + subsystem_list(1, 65) + "]]"},
      {"list without params", "{\"method\":" + L + "}"},
      {"list null params", "[" + L + ",null]"},
      {"when lower-case true", "[" + L + ",\"true\"]"},
      {"when other string", "[" + L + ",\"All\"]"},
      {"when empty object", "[" + L + ",{}]"},
      {"when unknown variant", "[" + L + ",{\"Maybe\":null}]"},
      {"when lower-case variant", "[" + L + ",{\"all\":[]}]"},
      {"when two keys", "[" + L + ",{\"All\":[],\"Any\":[]}]"},
      {"when duplicate key", "[" + L + ",{\"All\":[],\"All\":[]}]"},
      {"when all not array", "[" + L + ",{\"All\":{}}]"},
      {"when all with bad element", "[" + L + ",{\"All\":[\"True\",\"bogus\"]}]"},
      {"when not null", "[" + L + ",{\"Not\":null}]"},
      {"when not array", "[" + L + ",{\"Not\":[\"True\"]}]"},
      {"when true with payload", "[" + L + ",{\"True\":{}}]"},
      {"when false with payload", "[" + L + ",{\"False\":false}]"},
      {"match one operand", "[" + L + ",{\"Match\":[\"A\"]}]"},
      {"match three operands", "[" + L + ",{\"Match\":[\"A\",\"b\",\"c\"]}]"},
      {"match not array", "[" + L + ",{\"Match\":\"A\"}]"},
      {"operand array of none", "[" + L + ",{\"Match\":[[],\"b\"]}]"},
      {"operand array of two", "[" + L + ",{\"PartMatch\":[\"A\",[\"b\",\"c\"]]}]"},
      {"operand array of number", "[" + L + ",{\"Match\":[[1],\"b\"]}]"},
      {"operand null", "[" + L + ",{\"Match\":[null,\"b\"]}]"},
      {"trailing second value", "{\"method\":" + W + "}{\"method\":" + W + "}"},
      {"trailing value after newline", "{\"method\":" + W + "}\n{}"},
      {"trailing garbage", "{\"method\":" + W + "} x"},
      {"unterminated", "{\"method\":" + W},
      {"comment", "{\"method\":" + W + "/* hi */}"},
      {"NUL after the value", "{\"method\":" + W + "}\0"s},
      {"NUL before trailing value", "{\"method\":" + W + "}\0{}"s},
      {"NUL inside a string", "[" + T + ",[\"dev\0ices\",\"add\"]]"s},
      {"invalid utf-8 byte", "[" + T + ",[\"\xff\",\"add\"]]"},
      {"overlong utf-8", "[" + T + ",[\"\xc0\xaf\",\"add\"]]"},
      {"utf-8 surrogate", "[" + T + ",[\"\xed\xa0\x80\",\"add\"]]"},
      {"truncated utf-8", "[" + T + ",[\"\xc3\",\"add\"]]"},
      {"invalid utf-8 in an ignored key", "{\"method\":" + W + ",\"id\":\"\xfe\"}"},
      {"invalid utf-8 outside strings", "{\"method\":" + W + "}\xc2\xa0"},
      {"unknown escape", "[" + T + R"(,["\x41","add"]])"},
      {"short unicode escape", "[" + T + R"(,["\u12","add"]])"},
      {"lone high surrogate", "[" + T + R"(,["\ud83d","add"]])"},
      {"lone low surrogate", "[" + T + R"(,["\ude00","add"]])"},
      {"raw control character", "[" + T + ",[\"a\x01\",\"add\"]]"},
      {"depth 128 in the condition", "{\"method\":" + L + ",\"params\":" + nested_nots(127) + "}"},
      {"depth 128 in an extra key", "{\"method\":" + W + ",\"x\":" + nested_arrays(127) + "}"},
      {"depth far beyond the limit", "[" + W + "," + nested_arrays(100000) + "]"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name + ": " + body.substr(0, 200));
    // A wrongly accepted body makes this comparison fail for that case while the loop goes on to
    // the rest.
    EXPECT_EQ(decode_request(body), std::nullopt);
  }
}

// A byte span reaches the same decoder as text. An empty span is refused like an empty body.
TEST(DecodeRequest, TakesBodyBytes) {
  const std::string body = "[" + W + ",null]";
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  EXPECT_EQ(decode_request(std::span<const std::uint8_t>(bytes)), Request{WaitForIdle{}});
  EXPECT_EQ(decode_request(std::span<const std::uint8_t>()), std::nullopt);
}

// Encoding always writes the compact object form. Types without params, and a Monitor without a
// condition, leave params out. An empty subsystem list is written as [], and quotes and newlines
// are escaped.
TEST(EncodeRequest, WritesCompactObjectsThatDecodeBack) {
  const std::vector<std::pair<Request, std::string>> cases = {
      {Trigger{"devices", "add"}, "{\"method\":" + T + ",\"params\":[\"devices\",\"add\"]}"},
      {Trigger{"a\"b", "\n\xc3\xa9"}, "{\"method\":" + T + ",\"params\":[\"a\\\"b\",\"\\n\xc3\xa9\"]}"},
      {Trigger{"devices", "add", std::vector<std::string>{"block", "n\"et"}},
       "{\"method\":" + T + ",\"params\":[\"devices\",\"add\",[\"block\",\"n\\\"et\"]]}"},
      {Trigger{"all", "add", std::vector<std::string>{}}, "{\"method\":" + T + ",\"params\":[\"all\",\"add\",[]]}"},
      {ReloadRules{}, "{\"method\":" + R + "}"},
      {WaitForIdle{}, "{\"method\":" + W + "}"},
      {Settle{}, "{\"method\":" + S + "}"},
      {GetDevice{"/devices/a"}, "{\"method\":" + G + ",\"params\":\"/devices/a\"}"},
      {Monitor{}, "{\"method\":" + M + "}"},
      {Monitor{When{rule::True{}}}, "{\"method\":" + M + ",\"params\":\"True\"}"},
      {SetLogFilter{"debug"}, "{\"method\":" + F + ",\"params\":\"debug\"}"},
      {list(When{rule::All{{yes(), match(lit("SUBSYSTEM"), tpl("{X}")), negate(no())}}}),
       "{\"method\":" + L + R"(,"params":{"All":["True",{"Match":["SUBSYSTEM",["{X}"]]},{"Not":"False"}]}})"},
      {list(When{rule::Any{{part_match(tpl("K"), lit("v"))}}}),
       "{\"method\":" + L + R"(,"params":{"Any":[{"PartMatch":[["K"],"v"]}]}})"},
  };
  for (const auto& [request, text] : cases) {
    SCOPED_TRACE(text);
    // Checks the exact text first, then that this text decodes back to the same request, so
    // encoder and decoder invert each other on every case.
    EXPECT_EQ(encode_request(request), text);
    EXPECT_EQ(decode_request(text), request);
  }
}

TEST(EncodeRequest, ReplacesTextThatIsNotUtf8) {
  // 0xFF is not valid UTF-8, so the encoder writes the three bytes of U+FFFD in its place instead
  // of failing.
  EXPECT_EQ(encode_request(Trigger{"a\xff", "add"}),
            "{\"method\":" + T + ",\"params\":[\"a\xef\xbf\xbd\",\"add\"]}");
}

// Covers every request type. Only ListDevices, WaitForIdle and Settle are open to any caller.
// Monitor appears with and without a condition, and both map to the same row.
TEST(Methods, EachRequestHasItsNameAndItsCallers) {
  const struct {
    Request request;
    std::string name;  // quoted, as in the bodies above
    bool root_only;
  } cases[] = {
      {Trigger{"devices", "add"}, T, true},
      {ReloadRules{}, R, true},
      {list(yes()), L, false},
      {WaitForIdle{}, W, false},
      {Settle{}, S, false},
      {GetDevice{"/dev/null"}, G, true},
      {SetLogFilter{"debug"}, F, true},
      {Monitor{}, M, true},
      {Monitor{yes()}, M, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // method_name returns the bare name, so it is wrapped in quotes to compare with the constants.
    EXPECT_EQ("\"" + std::string(method_name(c.request)) + "\"", c.name);
    EXPECT_EQ(root_only(c.request), c.root_only);
  }
}

// Tests the condition codec alone: exact compact text for one nested condition and its decode
// back, whitespace around a bare "False", and the refusals below.
TEST(Condition, RoundTripsOnItsOwn) {
  const When condition = When{rule::Any{{negate(part_match(lit("DEVNAME"), tpl("x"))), When{rule::All{}}}}};
  const std::string text = R"({"Any":[{"Not":{"PartMatch":["DEVNAME",["x"]]}},{"All":[]}]})";
  EXPECT_EQ(encode_condition(condition), text);
  EXPECT_EQ(decode_condition(text), condition);
  EXPECT_EQ(decode_condition(" \"False\"\n"), no());
  // On its own the condition is the outermost level.
  EXPECT_EQ(decode_condition(nested_nots(127)), nested_not_condition(127));
  // 128 object levels exceed the limit, while the 127 just above pass.
  EXPECT_EQ(decode_condition(nested_nots(128)), std::nullopt);
  // A Match with one operand is refused here as it is inside a body.
  EXPECT_EQ(decode_condition("{\"Match\":[\"A\"]}"), std::nullopt);
  // Two top-level values fail the strict parse.
  EXPECT_EQ(decode_condition("\"True\" \"True\""), std::nullopt);
  // The s suffix keeps the trailing NUL in the string, and parse_tree refuses it before the parser
  // runs.
  EXPECT_EQ(decode_condition("\"True\"\0"s), std::nullopt);
}

}  // namespace
