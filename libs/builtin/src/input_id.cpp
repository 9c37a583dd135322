#include "builtin/input_id.hpp"

#include <linux/input-event-codes.h>

#include <bitset>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvid/error_text.hpp"

namespace builtin {
namespace {

// The kernel prints each bitmask as words of its `long`, highest first.
constexpr std::size_t kWordBits = sizeof(long) * CHAR_BIT;
// Words a bitmask may have beyond those the codes korvid knows need: room
// for a kernel with more codes than the header korvid was built with. Bits
// of codes korvid does not know are ignored.
constexpr std::size_t kSpareWords = 2;

struct Capabilities {
  std::bitset<EV_CNT> ev;
  std::bitset<KEY_CNT> key;
  std::bitset<REL_CNT> rel;
  std::bitset<ABS_CNT> abs;
  std::bitset<SW_CNT> sw;
  std::bitset<INPUT_PROP_CNT> prop;
};

// The bits of "1f 0 ff" (a kernel bitmask), or what is wrong with it.
template <std::size_t N>
std::optional<std::string> parse_bitmask(std::string_view text, std::bitset<N>& bits) {
  constexpr std::string_view kEnds = " \n";
  const std::size_t start = text.find_first_not_of(kEnds);
  if (start == std::string_view::npos) return "empty";
  text = text.substr(start, text.find_last_not_of(kEnds) - start + 1);

  std::vector<std::string_view> words;  // highest first, as printed
  for (std::size_t at = 0;;) {
    const std::size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? space : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  const std::size_t max_words = (N + kWordBits - 1) / kWordBits + kSpareWords;
  if (words.size() > max_words)
    return fmt::format("{} words, more than the {} its codes can need", words.size(), max_words);

  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[words.size() - 1 - i];  // word i holds bits i*kWordBits and up
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, 16);
    if (word.empty() || word.size() > kWordBits / 4 || error != std::errc() || end != word.data() + word.size())
      return fmt::format("\"{}\" is not a hexadecimal word", word);
    for (std::size_t bit = 0; bit < kWordBits && i * kWordBits + bit < N; ++bit)
      if ((value >> bit) & 1UL) bits.set(i * kWordBits + bit);
  }
  return std::nullopt;
}

template <std::size_t N>
bool any_in(const std::bitset<N>& bits, std::size_t first, std::size_t last) {
  for (std::size_t code = first; code <= last; ++code)
    if (bits[code]) return true;
  return false;
}

template <std::size_t N>
bool all_in(const std::bitset<N>& bits, std::size_t first, std::size_t last) {
  for (std::size_t code = first; code <= last; ++code)
    if (!bits[code]) return false;
  return true;
}

// Keys, not buttons: below the buttons, and the later key ranges between
// the button ranges (KEY_OK.., KEY_ALS_TOGGLE..).
bool has_keys(const Capabilities& c) {
  return any_in(c.key, KEY_ESC, BTN_MISC - 1) || any_in(c.key, KEY_OK, BTN_DPAD_UP - 1) ||
         any_in(c.key, KEY_ALS_TOGGLE, BTN_TRIGGER_HAPPY - 1);
}

// A full row of letter keys.
bool is_keyboard(const Capabilities& c) { return all_in(c.key, KEY_Q, KEY_P); }

bool has_abs_xy(const Capabilities& c) { return c.abs[ABS_X] && c.abs[ABS_Y]; }
bool has_rel_xy(const Capabilities& c) { return c.rel[REL_X] && c.rel[REL_Y]; }
bool has_touch_xy(const Capabilities& c) {
  return has_abs_xy(c) || (c.abs[ABS_MT_POSITION_X] && c.abs[ABS_MT_POSITION_Y]);
}

// The buttons, rings and strips beside a tablet's drawing area: numbered
// buttons and some tablet axis, but no tool of its own.
bool is_tablet_pad(const Capabilities& c) {
  return c.key[BTN_0] && !c.key[BTN_TOOL_PEN] && !c.key[BTN_TOOL_FINGER] &&
         (has_abs_xy(c) || c.abs[ABS_WHEEL] || c.abs[ABS_MISC]);
}

bool is_tablet(const Capabilities& c) {
  return is_tablet_pad(c) || (has_abs_xy(c) && (c.key[BTN_STYLUS] || c.key[BTN_TOOL_PEN]));
}

bool is_touchpad(const Capabilities& c) {
  return !is_tablet(c) && has_abs_xy(c) && c.key[BTN_TOOL_FINGER] && !c.prop[INPUT_PROP_DIRECT];
}

bool is_touchscreen(const Capabilities& c) {
  return !is_tablet(c) && !is_touchpad(c) && has_touch_xy(c) && (c.key[BTN_TOUCH] || c.prop[INPUT_PROP_DIRECT]);
}

// Relative motion with a left button; absolute motion with one when nothing
// else claims the axes (the pointer of a virtual machine's display).
bool is_mouse(const Capabilities& c) {
  if (!c.key[BTN_LEFT]) return false;
  return has_rel_xy(c) || (has_abs_xy(c) && !is_tablet(c) && !is_touchpad(c) && !is_touchscreen(c));
}

bool is_pointing_stick(const Capabilities& c) { return has_rel_xy(c) && c.prop[INPUT_PROP_POINTING_STICK]; }

bool is_joystick(const Capabilities& c) {
  const bool buttons =
      any_in(c.key, BTN_JOYSTICK, BTN_DIGI - 1) || any_in(c.key, BTN_TRIGGER_HAPPY, BTN_TRIGGER_HAPPY40);
  // Throttle, rudder, wheel, gas and brake: pedals and flight controls may
  // have no button at all.
  const bool axes = any_in(c.abs, ABS_THROTTLE, ABS_BRAKE);
  return (buttons || axes) && !is_keyboard(c) && !is_tablet(c);
}

bool is_accelerometer(const Capabilities& c) {
  if (c.prop[INPUT_PROP_ACCELEROMETER]) return true;
  const bool xyz = c.abs[ABS_X] && c.abs[ABS_Y] && c.abs[ABS_Z];
  return xyz && c.key.none() && !c.abs[ABS_MT_POSITION_X] && !c.abs[ABS_MT_SLOT];
}

bool is_switch(const Capabilities& c) { return c.sw.any(); }

std::vector<std::string_view> types_of(const Capabilities& c) {
  // An accelerometer's axes say nothing about pointers or joysticks.
  if (is_accelerometer(c)) return {"ACCELEROMETER"};
  std::vector<std::string_view> types;
  const auto add = [&](bool yes, std::string_view type) {
    if (yes) types.push_back(type);
  };
  add(has_keys(c), "KEY");
  add(is_keyboard(c), "KEYBOARD");
  add(is_mouse(c), "MOUSE");
  add(is_pointing_stick(c), "POINTINGSTICK");
  add(is_touchpad(c), "TOUCHPAD");
  add(is_touchscreen(c), "TOUCHSCREEN");
  add(is_tablet(c), "TABLET");
  add(is_tablet_pad(c), "TABLET_PAD");
  add(is_joystick(c), "JOYSTICK");
  add(is_switch(c), "SWITCH");
  return types;
}

rule::RuleError failed(std::string message) { return rule::RuleError::builtin_failed("input-id", std::move(message)); }

std::string read_failure(std::string_view path, int error) {
  if (error == EFBIG) return fmt::format("{}: larger than {} bytes", path, kMaxAttribute);
  return fmt::format("{}: {}", path, korvid::os_error_text(error));
}

// One bitmask file of the input device; a missing one has no bits.
template <std::size_t N>
std::optional<std::string> read_bitmask(const SysfsTree& tree, const std::string& device, std::string_view name,
                                        std::bitset<N>& bits) {
  const SysfsTree::File file = tree.read_file(device, name);
  const std::string path = device + "/" + std::string(name);
  if (file.error == ENOENT) return std::nullopt;
  if (file.error != 0) return read_failure(path, file.error);
  if (auto problem = parse_bitmask(file.text, bits)) return fmt::format("{}: {}", path, *problem);
  return std::nullopt;
}

}  // namespace

rule::Result<rule::BuiltinOutcome> input_id(const SysfsTree& tree, std::string_view devpath) {
  rule::BuiltinOutcome outcome;
  std::string device;
  SysfsTree::File ev;
  for (const std::string& candidate : parent_chain(devpath)) {
    ev = tree.read_file(candidate, "capabilities/ev");
    if (ev.error == ENOENT || ev.error == ENOTDIR) continue;
    if (ev.error != 0) return failed(read_failure(candidate + "/capabilities/ev", ev.error));
    device = candidate;
    break;
  }
  if (device.empty()) return outcome;

  Capabilities c;
  if (auto problem = parse_bitmask(ev.text, c.ev)) return failed(device + "/capabilities/ev: " + *problem);
  for (auto problem :
       {read_bitmask(tree, device, "capabilities/key", c.key), read_bitmask(tree, device, "capabilities/rel", c.rel),
        read_bitmask(tree, device, "capabilities/abs", c.abs), read_bitmask(tree, device, "capabilities/sw", c.sw),
        read_bitmask(tree, device, "properties", c.prop)}) {
    if (problem) return failed(std::move(*problem));
  }
  // Codes of an event type the device does not send do not count.
  if (!c.ev[EV_KEY]) c.key.reset();
  if (!c.ev[EV_REL]) c.rel.reset();
  if (!c.ev[EV_ABS]) c.abs.reset();
  if (!c.ev[EV_SW]) c.sw.reset();

  outcome.set.emplace_back("ID_INPUT", "1");
  for (const std::string_view type : types_of(c)) outcome.set.emplace_back("ID_INPUT_" + std::string(type), "1");
  return outcome;
}

}  // namespace builtin
