#pragma once
// The daemon's IPC requests: the methods a client can call, their
// versioned method names, and the JSON forms that travel in request bodies.
//
// Each method is one row of a table (in request.cpp): its name on the wire,
// its request type below and whether only root may call it. The decoder,
// the encoder, method_name and root_only all read that row, so a method is
// named in one place.
//
// Decoding is strict and total: any body that is not exactly one valid
// request gives nullopt (answered BadRequest), never an exception. All
// functions here are pure; any thread may call them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rule/model.hpp"

namespace korvid::ipc {

// Replay uevents below the sysfs tree named by `scope` with `action`; both
// are taken as sent, the handler checks them. `subsystems`, when present,
// limits the trigger to the devices of those subsystems (at most
// kMaxTriggerSubsystems names of at most kMaxSubsystemNameBytes each).
struct Trigger {
  std::string scope;
  std::string action;
  std::optional<std::vector<std::string>> subsystems;
  bool operator==(const Trigger&) const = default;
};
inline constexpr std::size_t kMaxTriggerSubsystems = 64;
inline constexpr std::size_t kMaxSubsystemNameBytes = 64;
struct ReloadRules {
  bool operator==(const ReloadRules&) const = default;
};
// The registered devices that satisfy `condition`. Its Literal patterns are
// not compiled here (rule::precompile does that, if the handler wants it).
struct ListDevices {
  rule::When condition;
  bool operator==(const ListDevices&) const = default;
};
struct WaitForIdle {
  bool operator==(const WaitForIdle&) const = default;
};
// Answers once every event the kernel had sent when it arrived is handled.
struct Settle {
  bool operator==(const Settle&) const = default;
};

// The stored properties of one registered device, named by its DEVPATH or
// its node path (DEVNODE).
struct GetDevice {
  std::string device;
  bool operator==(const GetDevice&) const = default;
};
// Replaces the log filter; `filter` in the KORVID_LOG syntax.
struct SetLogFilter {
  std::string filter;
  bool operator==(const SetLogFilter&) const = default;
};

// A live feed of handled events (those satisfying `condition`, or all).
struct Monitor {
  std::optional<rule::When> condition;
  bool operator==(const Monitor&) const = default;
};

using Request = std::variant<Trigger, ReloadRules, ListDevices, WaitForIdle, Settle, GetDevice, SetLogFilter, Monitor>;

// Nesting of arrays and objects allowed in a body (the outermost counts).
inline constexpr std::size_t kMaxRequestDepth = 127;

// The versioned name of the request's method, as it travels:
// "/quennetos/Korvid/<Method>@KORVID_0.1.0".
std::string_view method_name(const Request& request);

// Whether only root may call the request's method: those that change the
// system or show what devices hold (Trigger, ReloadRules, GetDevice,
// SetLogFilter, Monitor). The rest are open to every local user.
bool root_only(const Request& request);

// One request frame body: {"method": ..., "params": ...} in either key order,
// extra keys ignored, or ["<method>", <params>].
std::optional<Request> decode_request(std::span<const std::uint8_t> body);
std::optional<Request> decode_request(std::string_view body);

// For clients: {"method":"<name>","params":...}; "params" is left out for
// the methods without one. Text that is not UTF-8 has each invalid byte
// replaced with U+FFFD.
std::string encode_request(const Request& request);

// The JSON form of a condition: "True"/"False", or {"<Variant>": payload}
// where a Match/PartMatch operand is "text" (Literal) or ["text"] (Template).
nlohmann::json condition_to_json(const rule::When& condition);
std::string encode_condition(const rule::When& condition);
// A condition written as JSON text on its own (for example on a client's
// command line), with the same rules and depth limit as inside a request.
std::optional<rule::When> decode_condition(std::string_view text);

}  // namespace korvid::ipc
