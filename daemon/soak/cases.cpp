/*
 * Builds the weighted request cases the soak's clients send and judges each reply against what its
 * case expects. request_cases lists root's valid calls of every method, each with an expected
 * reply kind and a weight, then invalid bodies that must all get the exact bad-request reply.
 * user_cases lists what a user other than root may ask and what is refused. fits checks a reply by
 * exact text for Null, BadRequest and PermissionDenied, and by the shape of the parsed JSON
 * otherwise; printable makes a reply or body fit to print in a fault message.
 */
#include "cases.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "test_client.hpp"

namespace korvid::soak {
namespace {

using korvid::ipc::testing::kBadRequestReply;

// fits compares whole strings, so a refusal that differs from this text in any byte, spacing or
// key order included, counts as a wrong reply.
const std::string kPermissionDeniedReply = R"({"error":"/Tessaro/PermissionDenied@TESSARO_LITE_1"})";

// Wraps "True" in `depth` Not objects: depth 2 gives {"Not":{"Not":"True"}}. It is used on both
// sides of the nesting limit, with 126 expected to list and 127 expected to be refused.
std::string nested_not(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"Not":)";
  text += R"("True")";
  text.append(static_cast<std::size_t>(depth), '}');
  return text;
}

}  // namespace

// Parsing with exceptions off turns text that is not JSON into a discarded value, which is neither
// array nor object, so a malformed reply gives false instead of throwing.
bool fits(Expect expect, const std::string& reply) {
  switch (expect) {
    case Expect::Null:
      return reply == "null";
    case Expect::BadRequest:
      return reply == kBadRequestReply;
    case Expect::PermissionDenied:
      return reply == kPermissionDeniedReply;
    case Expect::List: {
      const auto json = nlohmann::json::parse(reply, nullptr, false);
      // An empty array passes, since all_of holds on no elements.
      return json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& e) { return e.is_string(); });
    }
    case Expect::Object:
    case Expect::ObjectOrBadRequest: {
      // ObjectOrBadRequest first takes the exact bad-request text, then falls through to the same
      // object check as Object.
      if (expect == Expect::ObjectOrBadRequest && reply == kBadRequestReply) return true;
      const auto json = nlohmann::json::parse(reply, nullptr, false);
      return json.is_object() && json.contains("DEVPATH");
    }
  }
  // Reached only for a value outside the enum's listed cases.
  return false;
}

std::string printable(const std::string& text) {
  std::string out;
  // Iterating as unsigned char keeps bytes of 0x80 and above positive, so they print as two hex
  // digits, e.g. 0xff as \xff.
  for (unsigned char c : text.substr(0, 160)) {
    if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else out += fmt::format("\\x{:02x}", c);
  }
  // A 200-byte text gives its first 160 bytes, escaped, then "...(200 bytes)".
  if (text.size() > 160) out += fmt::format("...({} bytes)", text.size());
  return out;
}

std::vector<Case> request_cases(const std::filesystem::path& dev_root) {
  using korvid::testing::conditions::all;
  using korvid::testing::conditions::match;
  std::vector<Case> cases;
  auto valid = [&](const std::string& kind, std::string body, Expect expect, int weight) {
    cases.push_back({kind, std::move(body), expect, weight});
  };
  // Every invalid case expects the exact bad-request reply; its weight defaults to 1.
  auto invalid = [&](const std::string& kind, std::string body, int weight = 1) {
    cases.push_back({kind, std::move(body), Expect::BadRequest, weight});
  };
  // Trigger walks only the fake sysfs tree (KORVID_SYSFS_ROOT).
  valid("Trigger", request(kTrigger, R"(["devices","change"])"), Expect::Null, 2);
  valid("Trigger", request(kTrigger, R"(["devices","add"])"), Expect::Null, 1);
  valid("Trigger", request(kTrigger, R"(["all","remove"])"), Expect::Null, 1);
  valid("Trigger", request(kTrigger, R"(["subsystem","change"])"), Expect::Null, 1);
  valid("ReloadRules", R"({"method":")" + kReload + R"("})", Expect::Null, 1);
  // The same method in object form with no params and in array form with null, beside the
  // builder's form.
  valid("ReloadRules", R"([")" + kReload + R"(",null])", Expect::Null, 1);
  valid("ListDevices", request(kList, R"("True")"), Expect::List, 4);
  valid("ListDevices", request(kList, match("SUBSYSTEM", "block")), Expect::List, 3);
  valid("ListDevices", request(kList, R"({"PartMatch":["DEVNAME","loop"]})"), Expect::List, 2);
  valid("ListDevices", request(kList, R"({"Match":["DEVNAME",["{DEVNAME}"]]})"), Expect::List, 1);
  valid("ListDevices", request(kList, R"({"Any":[{"Match":["DEVNAME","null"]},{"Not":"True"},{"All":[]}]})"),
        Expect::List, 1);
  valid("ListDevices", request(kList, nested_not(126)), Expect::List, 1);  // 127 levels with the request
  {
    // Close to the largest frame: two thousand conditions.
    std::vector<std::string> many;
    for (int i = 0; i < 2000; ++i) many.push_back(match("DEVNAME", fmt::format("x{}", i)));
    valid("ListDevices", request(kList, all(many)), Expect::List, 1);
  }
  valid("WaitForIdle", request(kIdle), Expect::Null, 2);
  valid("WaitForIdle", R"({"params":null,"id":7,"method":")" + kIdle + R"("})", Expect::Null, 1);
  valid("Settle", request(kSettle), Expect::Null, 2);
  // Either a device object or the bad-request reply passes, so this case holds whether or not the
  // daemon has that device registered when asked.
  valid("GetDevice", request(kGetDevice, quoted("/devices/virtual/mem/null")), Expect::ObjectOrBadRequest, 2);
  valid("GetDevice", request(kGetDevice, quoted((dev_root / "zero").string())), Expect::ObjectOrBadRequest, 1);
  // A path that cannot exist must get the bad-request reply, never an object.
  valid("GetDevice", request(kGetDevice, quoted("/devices/no/such/device")), Expect::BadRequest, 1);
  // The filter the run started with: every WARN and ERROR line stays visible.
  valid("SetLogFilter", request(kSetLogFilter, quoted("warn")), Expect::Null, 1);
  valid("SetLogFilter", request(kSetLogFilter, quoted("warn,korvid::ipc=warn")), Expect::Null, 1);

  invalid("invalid: empty body", "");
  invalid("invalid: not a request", "null");
  invalid("invalid: not a request", "42");
  invalid("invalid: not a request", "{}");
  invalid("invalid: not a request", "[]");
  invalid("invalid: bad JSON", R"({"method":)");
  invalid("invalid: bad JSON", R"({"method" "x"})");
  invalid("invalid: bad JSON", "[,]");
  // A name that differs from a known method only in its version, or only in letter case, must
  // still be refused.
  invalid("invalid: unknown method", request("/quennetos/Korvid/Reboot@KORVID_0.1.0"));
  invalid("invalid: unknown method", request("/quennetos/Korvid/Settle@KORVID_0.2.0"));
  invalid("invalid: unknown method", request("/quennetos/korvid/settle@KORVID_0.1.0"));
  invalid("invalid: wrong params", request(kTrigger, R"("devices")"));
  invalid("invalid: wrong params", request(kTrigger, R"(["devices"])"));
  invalid("invalid: wrong params", request(kTrigger, R"(["devices",1])"));
  invalid("invalid: wrong params", request(kReload, "{}"));
  invalid("invalid: wrong params", request(kIdle, "[]"));
  invalid("invalid: wrong params", request(kList, "null"));
  invalid("invalid: wrong params", request(kList, R"({"Match":["a"]})"));
  invalid("invalid: wrong params", request(kList, R"("Maybe")"));
  invalid("invalid: wrong params", request(kGetDevice, "5"));
  invalid("invalid: wrong params", request(kSetLogFilter, R"(["warn"])"));
  invalid("invalid: wrong params", request(kMonitor, "3"));
  // Trigger's action is matched exactly: a capital letter or a trailing space is refused.
  invalid("invalid: bad Trigger action", request(kTrigger, R"(["devices","Add"])"));
  invalid("invalid: bad Trigger action", request(kTrigger, R"(["devices","add "])"));
  invalid("invalid: bad log filter", request(kSetLogFilter, quoted("korvid=loud")));
  // The key is repeated with the same value, and the request must still be refused.
  invalid("invalid: duplicate key", R"({"method":")" + kIdle + R"(","method":")" + kIdle + R"("})");
  invalid("invalid: trailing data", request(kIdle) + " {}");
  // 0xff never occurs in UTF-8; 0xc3 followed by 0x28 is a lead byte without its continuation
  // byte.
  invalid("invalid: non-UTF-8", "{\"method\":\"" + kSettle + "\xff\"}");
  invalid("invalid: non-UTF-8", request(kGetDevice, "\"\xc3\x28\""));
  // The NUL comes after a complete, valid request.
  invalid("invalid: NUL byte", request(kIdle) + std::string(1, '\0'));
  invalid("invalid: too deep", request(kList, nested_not(127)));
  // Both bodies are 65535 bytes long: the second is 65533 letters between two quotes.
  invalid("invalid: 64 KiB", std::string(65535, '['));
  invalid("invalid: 64 KiB", "\"" + std::string(65533, 'a') + "\"");
  return cases;
}

// What a user other than root may and may not ask.
std::vector<Case> user_cases() {
  // The raw string uses j as its delimiter because the pattern holds ")". A malformed body from a
  // user gets the bad-request reply, not a refusal.
  return {
      {"user: ListDevices", request(kList, R"("True")"), Expect::List, 3},
      {"user: ListDevices", request(kList, R"j({"PartMatch":["DEVNAME","(loop|null)"]})j"), Expect::List, 2},
      {"user: WaitForIdle", request(kIdle), Expect::Null, 2},
      {"user: Settle", request(kSettle), Expect::Null, 1},
      {"user: refused", request(kTrigger, R"(["devices","change"])"), Expect::PermissionDenied, 1},
      {"user: refused", request(kReload), Expect::PermissionDenied, 1},
      {"user: refused", request(kGetDevice, quoted("/devices/virtual/mem/null")), Expect::PermissionDenied, 1},
      {"user: refused", request(kSetLogFilter, quoted("warn")), Expect::PermissionDenied, 1},
      {"user: refused", request(kMonitor), Expect::PermissionDenied, 1},
      {"user: invalid", R"({"method":)", Expect::BadRequest, 1},
  };
}

}  // namespace korvid::soak
