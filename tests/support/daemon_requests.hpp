#pragma once
// Test support: what a test sends korvid over its IPC socket. The socket
// and all eight method names are spelled out here rather than taken from
// korvid's own headers, so that a change of a name on the wire fails the
// tests instead of moving with them; tests name methods only through this
// header. request() builds the body of one call; quoted() and the
// conditions below build the JSON of a ListDevices or Monitor condition.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvid::testing {

inline const std::string kSocket = "verified:quennetos/korvid";
inline const std::string kTrigger = "/quennetos/Korvid/Trigger@KORVID_0.1.0";
inline const std::string kReload = "/quennetos/Korvid/ReloadRules@KORVID_0.1.0";
inline const std::string kList = "/quennetos/Korvid/ListDevices@KORVID_0.1.0";
inline const std::string kIdle = "/quennetos/Korvid/WaitForIdle@KORVID_0.1.0";
inline const std::string kSettle = "/quennetos/Korvid/Settle@KORVID_0.1.0";
inline const std::string kGetDevice = "/quennetos/Korvid/GetDevice@KORVID_0.1.0";
inline const std::string kSetLogFilter = "/quennetos/Korvid/SetLogFilter@KORVID_0.1.0";
inline const std::string kMonitor = "/quennetos/Korvid/Monitor@KORVID_0.1.0";

// The body of a call of `method`; `params` is JSON text, put in as it is.
inline std::string request(const std::string& method, const std::string& params = "null") {
  return R"({"method":")" + method + R"(","params":)" + params + "}";
}

// `text` as a JSON string, with its quotes and escapes.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// ListDevices and Monitor conditions as JSON text. In a namespace of their own: their
// short names would read ambiguously among a test's locals.
namespace conditions {

// The property `key` matches the regular expression `pattern`.
inline std::string match(const std::string& key, const std::string& pattern) {
  return R"({"Match":[)" + quoted(key) + "," + quoted(pattern) + "]}";
}

// Every one of `items` (each JSON text) holds.
inline std::string all(const std::vector<std::string>& items) {
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
  return R"({"All":[)" + joined + "]}";
}

}  // namespace conditions
}  // namespace korvid::testing
