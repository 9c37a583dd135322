// input-id over fake sysfs trees: each input device is the inputN
// directory a kernel shows, with its capability bitmasks as the kernel
// prints them (words of a 64-bit long, highest first, no leading zero
// words), and an eventN child.

#include "builtin/input_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace builtin {
namespace {

namespace fs = std::filesystem;
using Props = std::map<std::string, std::string>;

const std::string kInput = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:1234:5678.0001/input/input7";
const std::string kEvent = kInput + "/event7";

// The files of an input device; none: the file is missing.
struct Bitmasks {
  std::optional<std::string> ev = "0";
  std::optional<std::string> key = "0";
  std::optional<std::string> rel = "0";
  std::optional<std::string> abs = "0";
  std::optional<std::string> sw = "0";
  std::optional<std::string> properties = "0";
};

class InputTree {
 public:
  explicit InputTree(const Bitmasks& masks) {
    fs::create_directories(path(kEvent));
    fs::create_directories(path(kInput) / "capabilities");
    const std::vector<std::pair<std::string, const std::optional<std::string>*>> files = {
        {"capabilities/ev", &masks.ev},   {"capabilities/key", &masks.key}, {"capabilities/rel", &masks.rel},
        {"capabilities/abs", &masks.abs}, {"capabilities/sw", &masks.sw},   {"properties", &masks.properties}};
    for (const auto& [name, text] : files)
      if (*text) std::ofstream(path(kInput) / name) << **text << "\n";
  }

  fs::path path(const std::string& devpath) const { return dir_.path() / devpath.substr(1); }
  fs::path root() const { return dir_.path(); }
  SysfsTree tree() const { return SysfsTree(dir_.path().string()); }

 private:
  korvid::testing::TempDir dir_;
};

Props props(const rule::BuiltinOutcome& outcome) { return Props(outcome.set.begin(), outcome.set.end()); }

// ID_INPUT=1 and ID_INPUT_<TYPE>=1 for each type.
Props input_types(const std::vector<std::string>& types) {
  Props expected{{"ID_INPUT", "1"}};
  for (const std::string& type : types) expected.emplace("ID_INPUT_" + type, "1");
  return expected;
}

TEST(InputId, ClassifiesRealKindsOfDevices) {
  if (sizeof(long) != 8) GTEST_SKIP() << "the bitmasks below are those of a kernel with a 64-bit long";
  struct Case {
    std::string name;
    Bitmasks masks;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases = {
      // EV_SYN EV_KEY EV_MSC EV_LED EV_REP; KEY_ESC..KEY_KPDOT, KEY_ZENKAKUHANKAKU..KEY_F12,
      // KEY_KPENTER..KEY_DELETE, KEY_MUTE..KEY_PAUSE, KEY_KPCOMMA, KEY_HANGEUL, KEY_HANJA, KEY_YEN,
      // KEY_LEFTMETA..KEY_COMPOSE, KEY_STOP..KEY_FRONT, KEY_OPEN, KEY_PASTE, KEY_FIND, KEY_CUT, KEY_HELP,
      // KEY_F13..KEY_F24, KEY_UNKNOWN
      {"usb keyboard",
       {.ev = "120013", .key = "1000000000007 ff800000000007df fefeffff01efffff fffffffffffffffe"},
       {"KEY", "KEYBOARD"}},
      // BTN_LEFT..BTN_TASK; REL_X REL_Y REL_HWHEEL REL_WHEEL REL_WHEEL_HI_RES REL_HWHEEL_HI_RES
      {"mouse with a wheel", {.ev = "17", .key = "ff0000 0 0 0 0", .rel = "1943"}, {"MOUSE"}},
      // BTN_LEFT BTN_RIGHT BTN_MIDDLE BTN_TOOL_FINGER BTN_TOUCH BTN_TOOL_DOUBLETAP..QUADTAP; ABS_X ABS_Y
      // ABS_PRESSURE ABS_TOOL_WIDTH ABS_MT_SLOT ABS_MT_POSITION_X/Y ABS_MT_TRACKING_ID ABS_MT_PRESSURE;
      // INPUT_PROP_POINTER
      {"touchpad with buttons",
       {.ev = "b", .key = "e420 70000 0 0 0 0", .abs = "660800011000003", .properties = "1"},
       {"TOUCHPAD"}},
      // BTN_LEFT BTN_TOOL_FINGER BTN_TOOL_QUINTTAP BTN_TOUCH BTN_TOOL_DOUBLETAP..QUADTAP; ABS_X ABS_Y
      // ABS_PRESSURE ABS_MT_SLOT ABS_MT_POSITION_X/Y ABS_MT_TOOL_TYPE ABS_MT_TRACKING_ID ABS_MT_PRESSURE;
      // INPUT_PROP_POINTER INPUT_PROP_BUTTONPAD
      {"clickpad: no buttons but the pad",
       {.ev = "b", .key = "e520 10000 0 0 0 0", .abs = "6e0800001000003", .properties = "5"},
       {"TOUCHPAD"}},
      // BTN_TOUCH; ABS_X ABS_Y ABS_MT_SLOT ABS_MT_POSITION_X/Y ABS_MT_TRACKING_ID; INPUT_PROP_DIRECT
      {"touchscreen",
       {.ev = "b", .key = "400 0 0 0 0 0", .abs = "260800000000003", .properties = "2"},
       {"TOUCHSCREEN"}},
      // BTN_TOOL_FINGER BTN_TOUCH BTN_TOOL_DOUBLETAP; ABS_X ABS_Y ABS_MT_SLOT ABS_MT_POSITION_X/Y
      // ABS_MT_TRACKING_ID; INPUT_PROP_DIRECT: a finger tool on the screen itself
      {"touchscreen with a finger tool",
       {.ev = "b", .key = "2420 0 0 0 0 0", .abs = "260800000000003", .properties = "2"},
       {"TOUCHSCREEN"}},
      // EV_MSC too; BTN_TOOL_PEN BTN_TOOL_RUBBER BTN_TOUCH BTN_STYLUS BTN_STYLUS2; ABS_X ABS_Y ABS_PRESSURE
      // ABS_TILT_X ABS_TILT_Y ABS_DISTANCE ABS_MISC; INPUT_PROP_POINTER
      {"drawing tablet: the pen",
       {.ev = "1b", .key = "1c03 0 0 0 0 0", .abs = "1000f000003", .properties = "1"},
       {"TABLET"}},
      // BTN_0..BTN_3 BTN_STYLUS; ABS_X ABS_Y ABS_WHEEL (the ring) ABS_MISC
      {"drawing tablet: its pad", {.ev = "b", .key = "800 f 0 0 0 0", .abs = "10000000103"}, {"TABLET", "TABLET_PAD"}},
      // EV_FF too; BTN_SOUTH BTN_EAST BTN_NORTH BTN_WEST BTN_TL BTN_TR BTN_SELECT BTN_START BTN_MODE
      // BTN_THUMBL BTN_THUMBR; ABS_X ABS_Y ABS_Z ABS_RX ABS_RY ABS_RZ ABS_HAT0X ABS_HAT0Y
      {"gamepad", {.ev = "20000b", .key = "7cdb000000000000 0 0 0 0", .abs = "3003f"}, {"JOYSTICK"}},
      // ABS_X ABS_Y ABS_Z; INPUT_PROP_ACCELEROMETER
      {"accelerometer", {.ev = "9", .abs = "7", .properties = "40"}, {"ACCELEROMETER"}},
      {"accelerometer of an older driver: X, Y and Z without keys", {.ev = "9", .abs = "7"}, {"ACCELEROMETER"}},
      // KEY_POWER
      {"power button", {.ev = "3", .key = "10000000000000 0"}, {"KEY"}},
      // SW_LID
      {"lid switch", {.ev = "21", .sw = "1"}, {"SWITCH"}},
      // KEY_MUTE KEY_VOLUMEDOWN KEY_VOLUMEUP KEY_CALC KEY_SLEEP KEY_WWW KEY_MAIL KEY_BOOKMARKS KEY_COMPUTER
      // KEY_BACK KEY_FORWARD KEY_NEXTSONG KEY_PLAYPAUSE KEY_PREVIOUSSONG KEY_STOPCD KEY_HOMEPAGE
      // KEY_REFRESH KEY_SEARCH; REL_HWHEEL
      {"keyboard with media keys only",
       {.ev = "17", .key = "2000000 3078f8405000 e000000000000 0", .rel = "40"},
       {"KEY"}},
      // BTN_LEFT BTN_RIGHT BTN_MIDDLE; REL_X REL_Y; INPUT_PROP_POINTER INPUT_PROP_POINTING_STICK
      {"pointing stick",
       {.ev = "7", .key = "70000 0 0 0 0", .rel = "3", .properties = "21"},
       {"MOUSE", "POINTINGSTICK"}},
      // BTN_LEFT BTN_RIGHT BTN_MIDDLE; REL_WHEEL; ABS_X ABS_Y
      {"a virtual machine's absolute pointer",
       {.ev = "1f", .key = "70000 0 0 0 0", .rel = "100", .abs = "3"},
       {"MOUSE"}},
      // ABS_GAS ABS_BRAKE
      {"pedals without buttons", {.ev = "9", .abs = "600"}, {"JOYSTICK"}},
      // KEY_OK KEY_EPG KEY_CHANNELUP: keys above the buttons
      {"remote control", {.ev = "3", .key = "40000 200100000000 0 0 0 0 0"}, {"KEY"}},
      // EV_SND only
      {"pc speaker: an input device of no type", {.ev = "40001"}, {}},
      {"power button without the files of other event types",
       {.ev = "3", .key = "10000000000000 0", .rel = {}, .abs = {}, .sw = {}, .properties = {}},
       {"KEY"}},
      // A whole keyboard's keys, but the device sends no EV_KEY.
      {"bits of an event type the device does not send",
       {.ev = "1", .key = "1000000000007 ff800000000007df fefeffff01efffff fffffffffffffffe", .sw = "1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputTree sysfs(c.masks);
    const Props expected = input_types(c.types);
    for (const std::string& devpath : {kInput, kEvent}) {
      const auto outcome = input_id(sysfs.tree(), devpath);
      ASSERT_TRUE(outcome) << devpath << ": " << outcome.error().text();
      EXPECT_EQ(props(*outcome), expected) << devpath;
      EXPECT_TRUE(outcome->unset.empty());
    }
  }
}

// Not an input device: nothing up the chain has capabilities/ev.
TEST(InputId, WithoutCapabilitiesUpTheChainSetsNothing) {
  InputTree sysfs({.ev = {}, .key = "10000000000000 0"});
  fs::create_directories(sysfs.path("/devices/virtual/tty/tty1"));
  for (const std::string& devpath :
       {kEvent, kInput, std::string("/devices/virtual/tty/tty1"), std::string("/devices/no/such/device")}) {
    const auto outcome = input_id(sysfs.tree(), devpath);
    ASSERT_TRUE(outcome) << devpath << ": " << outcome.error().text();
    EXPECT_EQ(*outcome, rule::BuiltinOutcome{}) << devpath;
  }
}

TEST(InputId, BadCapabilityFilesFail) {
  const korvid::testing::TempDir outside;
  std::ofstream(outside / "key") << "ffffffff\n";
  struct Case {
    std::string name;
    Bitmasks masks;
    std::string file;  // replaced by a link out of the tree, when not empty
    std::string message;
  };
  const std::string at = kInput + "/capabilities/";
  const std::vector<Case> cases = {
      {"a word that is not hexadecimal", {.ev = "3", .key = "12 zz"}, "", at + "key: \"zz\" is not a hexadecimal word"},
      {"a sign", {.ev = "3", .key = "-1"}, "", at + "key: \"-1\" is not a hexadecimal word"},
      {"a prefix", {.ev = "0x3"}, "", at + "ev: \"0x3\" is not a hexadecimal word"},
      {"an empty word", {.ev = "b", .abs = "3  0"}, "", at + "abs: \"\" is not a hexadecimal word"},
      {"a word wider than a long",
       {.ev = "3", .sw = "10000000000000000"},
       "",
       at + "sw: \"10000000000000000\" is not a hexadecimal word"},
      {"an empty file", {.ev = "3", .rel = ""}, "", at + "rel: empty"},
      {"more words than event types need",
       {.ev = "1 0 0 3"},
       "",
       at + "ev: 4 words, more than the 3 its codes can need"},
      {"more words than key codes need",
       {.ev = "3", .key = "1 0 0 0 0 0 0 0 0 0 0 0 0 0 0"},
       "",
       at + "key: 15 words, more than the 14 its codes can need"},
      {"1 MiB of bitmask", {.ev = "3", .key = std::string(1 << 20, 'f')}, "", at + "key: larger than 4096 bytes"},
      {"bad properties", {.ev = "3", .properties = "g"}, "", kInput + "/properties: \"g\" is not a hexadecimal word"},
      {"a link out of the tree",
       {.ev = "3"},
       "capabilities/key",
       at + "key: Too many levels of symbolic links (os error 40)"},
      {"capabilities a link out of the tree",
       {.ev = "3"},
       "capabilities",
       at + "ev: Too many levels of symbolic links (os error 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InputTree sysfs(c.masks);
    if (!c.file.empty()) {
      fs::remove_all(sysfs.path(kInput) / c.file);
      fs::create_symlink(c.file == "capabilities" ? outside.path() : outside / "key", sysfs.path(kInput) / c.file);
    }
    for (const std::string& devpath : {kInput, kEvent}) {
      const auto outcome = input_id(sysfs.tree(), devpath);
      ASSERT_FALSE(outcome) << devpath;
      EXPECT_EQ(outcome.error().kind(), rule::RuleError::Kind::BuiltinFailed);
      EXPECT_EQ(outcome.error().text(), "Built-in \"input-id\" failed: " + c.message) << devpath;
    }
  }
}

// The widest words and the spare words a newer kernel may print are fine;
// bits of codes beyond those korvid knows are ignored.
TEST(InputId, FullWordsAndSpareWordsAreRead) {
  if (sizeof(long) != 8) GTEST_SKIP() << "the bitmasks below are those of a kernel with a 64-bit long";
  const InputTree sysfs({.ev = "ffffffff00000021 0 21", .sw = "ffffffffffffffff 0 1"});
  const auto outcome = input_id(sysfs.tree(), kEvent);
  ASSERT_TRUE(outcome) << outcome.error().text();
  EXPECT_EQ(props(*outcome), input_types({"SWITCH"}));
}

}  // namespace
}  // namespace builtin
