// The rule files korvid ships: each one reads, and together they give the
// device classes of a Debian-like system the expected group, mode, links and
// tags, run in the order korvid takes them (by name). The built-ins run
// as in korvidctl test (a dry run) over an empty sysfs tree; input-id
// answers from the device's row, a sound card's announcement is written
// into a fixture sysfs tree and read back as the kernel would send it, and
// a network interface's names come from a fixture sysfs tree.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "builtin/runner.hpp"
#include "temp_dir.hpp"
#include "log_capture.hpp"
#include "rule/engine.hpp"
#include "rule/event.hpp"
#include "rule/builtin.hpp"
#include "rule/loading.hpp"

namespace {

namespace fs = std::filesystem;
using Properties = std::map<std::string, std::string>;

std::vector<fs::path> shipped_files() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(KORVID_SHIPPED_RULES_DIR)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Puts a directory of stand-in programs first in PATH, which rule commands
// inherit, for as long as it lives.
class PathPrefix {
 public:
  explicit PathPrefix(const fs::path& directory) {
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", (directory.native() + ":" + saved_).c_str(), 1);
  }
  ~PathPrefix() { ::setenv("PATH", saved_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string saved_;
};

// A NUL-terminated SYMLINKS value, as the engine's Add builds it.
std::string link_list(const std::vector<std::string>& links) {
  std::string value;
  for (const auto& link : links) value += link + '\0';
  return value;
}

class ShippedRules : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& path : shipped_files()) {
      auto file = rule::read_rule_file(path);
      ASSERT_TRUE(file.has_value()) << path.native() << ": " << file.error().text();
      files_.push_back(std::move(*file));
    }
    ASSERT_FALSE(files_.empty());
  }

  // The files in the order korvid runs them: by name.
  std::shared_ptr<const rule::RuleSet> rule_set() const {
    auto set = std::make_shared<rule::RuleSet>();
    set->files = files_;
    return set;
  }

  // The built-ins over an empty sysfs tree, without probing any node: the
  // file system facts are those the test's event carries. input-id answers
  // with `input_id` (what it finds in a device's capabilities is its own
  // tests' business); the notes of the dry run are kept.
  class Builtins : public builtin::Runner {
   public:
    Builtins(const std::string& sysfs, bool dry_run, Properties input_id)
        : Runner(Options{sysfs, nullptr, dry_run}), input_id_(std::move(input_id)) {}

    boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run(std::vector<std::string> words,
                                                                   const rule::Environment& env) override {
      if (words.front() == "input-id") {
        ++input_id_runs;
        rule::BuiltinOutcome outcome;
        outcome.set.assign(input_id_.begin(), input_id_.end());
        co_return outcome;
      }
      // Named first (GCC bug 100611).
      auto running = Runner::run(std::move(words), env);
      auto outcome = co_await std::move(running);
      if (outcome) notes.insert(notes.end(), outcome->notes.begin(), outcome->notes.end());
      co_return outcome;
    }

    int input_id_runs = 0;
    std::vector<std::string> notes;

   protected:
    boost::asio::awaitable<rule::Result<rule::BuiltinOutcome>> run_job(Job job) override {
      if (job.kind == Job::Kind::DeviceRead) co_return rule::BuiltinOutcome{};
      co_return job.work();
    }

   private:
    Properties input_id_;
  };

  struct Pass {
    bool links = false;  // the rules asked for `links`
    bool watch = false;  // the rules asked for `watch`
    int input_id_runs = 0;
    std::vector<std::string> notes;
  };

  // Runs the rules as the daemon does, then settles the tags as it does.
  Pass run(rule::Environment& env, std::shared_ptr<const rule::RuleSet> set, const Properties& input_id = {},
           bool dry_run = true, const std::string& sysfs = {}) {
    Builtins builtins(sysfs.empty() ? sysfs_.path().native() : sysfs, dry_run, input_id);
    const auto tags_before = env.get("TAGS");
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io, rule::run_rules(env, std::move(set), nullptr, &builtins), boost::asio::use_future);
    io.run();
    done.get();
    rule::settle_event_tags(tags_before, env);
    return {builtins.links_requested(), builtins.watch_requested(), builtins.input_id_runs, builtins.notes};
  }

  // A new device as the daemon's "add" builds it before the rules run, with
  // DEVROOT, and DEVNODE below it, from `dev_root`.
  static std::unique_ptr<rule::Environment> new_device(const Properties& event, std::string_view dev_root = "/dev") {
    auto env = std::make_unique<rule::Environment>();
    rule::set_device_root(*env, dev_root);
    rule::import_event(*env, dev_root, event);
    return env;
  }

  std::vector<rule::RuleFile> files_;
  korvid::testing::TempDir sysfs_;
  korvid::testing::LogCapture log_{"warn"};
};

TEST_F(ShippedRules, EveryFileHasRulesAndWritesModesAndLinksInTheirDaemonForm) {
  const RE2 mode("0o[0-7]{3,4}");
  for (const auto& file : files_) {
    SCOPED_TRACE(file.path.native());
    EXPECT_FALSE(file.rules.empty());
    for (const auto& rule : file.rules) {
      for (const auto& action : rule.actions) {
        if (const auto* set = std::get_if<rule::action::Set>(&action.value); set && set->key.text == "MODE") {
          EXPECT_TRUE(RE2::FullMatch(set->value.text, mode)) << set->value.text;
        }
        if (const auto* add = std::get_if<rule::action::Add>(&action.value); add && add->key.text == "SYMLINKS") {
          // Relative entries would land in the daemon's working directory.
          EXPECT_EQ(add->value.kind, rule::TextValue::Kind::Template) << add->value.text;
          EXPECT_TRUE(add->value.text.starts_with("{DEVROOT}/")) << add->value.text;
        }
      }
    }
  }
}

struct DeviceCase {
  const char* name;
  Properties event;
  std::optional<std::string> group;
  std::optional<std::string> mode;
  std::vector<std::string> links;
  std::vector<std::string> tags = {};
  // What input-id gives the device.
  Properties input_id = {};
  // The dry run's notes on "add".
  std::vector<std::string> notes = {};
};

void PrintTo(const DeviceCase& device, std::ostream* os) { *os << device.name; }

// The dry run's note of `watch`: block disks and partitions are watched.
const std::string kWatchNote = "would watch the node for writes";
const std::string kUsbInput = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:046D:C31C.0001/input/input3";
const std::string kGpu = "/devices/pci0000:00/0000:00:02.0";
const std::string kSoundCard = "/devices/pci0000:00/0000:00:1f.3/sound/card0";

Properties add_event(Properties properties) {
  properties.emplace("ACTION", "add");
  return properties;
}

const std::vector<DeviceCase>& device_cases() {
  static const std::vector<DeviceCase> cases = {
      {"controlling_terminal", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "tty"}}), "tty", "0o666", {}},
      {"ptmx", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ptmx"}}), "tty", "0o666", {}},
      {"console", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "console"}}), std::nullopt, "0o600", {}},
      {"virtual_console", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "tty1"}}), "tty", "0o620", {}, {"systemd"}},
      {"console_memory", add_event({{"SUBSYSTEM", "vc"}, {"DEVNAME", "vcsa1"}}), "tty", "0o660", {}},
      {"serial_port", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ttyS0"}}), "dialout", "0o660", {}, {"systemd"}},
      {"usb_serial", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ttyUSB3"}}), "dialout", "0o660", {}, {"systemd"}},
      {"usb_modem", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ttyACM0"}}), "dialout", "0o660", {}, {"systemd"}},
      // Names that only start like a known node get nothing.
      {"serial_lookalike", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ttyS0x"}}), std::nullopt, std::nullopt, {}},
      {"pty_slave_name", add_event({{"SUBSYSTEM", "tty"}, {"DEVNAME", "ttyp0"}}), std::nullopt, std::nullopt, {}},
      {"disk_with_diskseq",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sda"}, {"DISKSEQ", "9"}}),
       "disk", "0o660", {"/dev/disk/by-diskseq/9"}, {"systemd"}, {}, {kWatchNote}},
      {"disk_without_diskseq", add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sdb"}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"partition_with_label",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda1"}, {"PARTN", "1"},
                  {"PARTNAME", "EFI system"}}),
       "disk", "0o660", {"/dev/disk/by-partlabel/EFI system"}, {"systemd"}, {}, {kWatchNote}},
      {"partition_label_with_slash",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda2"}, {"PARTNAME", "../../etc"}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"partition_label_dot_dot",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda3"}, {"PARTNAME", ".."}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"partition_label_dots_and_more",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda4"}, {"PARTNAME", "..data"}}),
       "disk", "0o660", {"/dev/disk/by-partlabel/..data"}, {"systemd"}, {}, {kWatchNote}},
      // File system facts as blkid leaves them: names only from _ENC values.
      {"file_system_on_a_partition",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda6"}, {"PARTN", "6"},
                  {"ID_FS_USAGE", "filesystem"}, {"ID_FS_UUID_ENC", "1234-ABCD"},
                  {"ID_FS_LABEL_ENC", "my\\x2f..\\x2fdisk"}, {"ID_PART_ENTRY_UUID", "0a1b2c3d-06"}}),
       "disk", "0o660",
       {"/dev/disk/by-uuid/1234-ABCD", "/dev/disk/by-label/my\\x2f..\\x2fdisk", "/dev/disk/by-partuuid/0a1b2c3d-06"},
       {"systemd"}, {}, {kWatchNote}},
      // The members of a RAID1 array share the array's UUID: no by-uuid.
      {"raid_member",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sdd1"}, {"ID_FS_USAGE", "raid"},
                  {"ID_FS_TYPE", "linux_raid_member"}, {"ID_FS_UUID_ENC", "0a1b2c3d-0a1b-0a1b-0a1b-0a1b2c3d4e5f"},
                  {"ID_FS_LABEL_ENC", "host:md0"}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"luks_container",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "vdb"}, {"ID_FS_USAGE", "crypto"},
                  {"ID_FS_UUID_ENC", "5d2c1f0e-7a6b-4c3d-9e8f-1a2b3c4d5e6f"}}),
       "disk", "0o660", {"/dev/disk/by-uuid/5d2c1f0e-7a6b-4c3d-9e8f-1a2b3c4d5e6f"}, {"systemd"}, {}, {kWatchNote}},
      {"file_system_label_dot_dot",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sdc"}, {"ID_FS_USAGE", "filesystem"},
                  {"ID_FS_LABEL_ENC", ".."}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"partition_without_label", add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "partition"}, {"DEVNAME", "sda5"}}),
       "disk", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"loop_device",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "loop0"}, {"DISKSEQ", "1"}}),
       "disk", "0o660", {"/dev/disk/by-diskseq/1"}, {"systemd"}, {}, {kWatchNote}},
      // Memory, not storage: not watched.
      {"ram_disk", add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "ram0"}}), "disk", "0o660", {}, {"systemd"}},
      {"zram_swap", add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "zram0"}}), "disk", "0o660", {}, {"systemd"}},
      {"loop_control", add_event({{"SUBSYSTEM", "misc"}, {"DEVNAME", "loop-control"}}), "disk", "0o660", {}},
      {"optical_drive",
       add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sr0"}, {"DISKSEQ", "12"}}),
       "cdrom", "0o660", {"/dev/disk/by-diskseq/12", "/dev/cdrom"}, {"systemd"}, {}, {kWatchNote}},
      {"second_optical_drive", add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sr1"}}),
       "cdrom", "0o660", {}, {"systemd"}, {}, {kWatchNote}},
      {"scsi_generic", add_event({{"SUBSYSTEM", "scsi_generic"}, {"DEVNAME", "sg0"}}), "disk", "0o660", {}},
      {"input_event", add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event0"}}), "input", "0o660", {},
       {"seat"}},
      {"input_parent_without_node", add_event({{"SUBSYSTEM", "input"}}), std::nullopt, std::nullopt, {}, {"seat"}},
      {"sound_control", add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/controlC0"}}), "audio", "0o660", {},
       {"uaccess"}},
      {"sound_timer", add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/timer"}}), "audio", "0o660", {},
       {"uaccess"}},
      {"camera", add_event({{"SUBSYSTEM", "video4linux"}, {"DEVNAME", "video0"}}), "video", "0o660", {},
       {"uaccess"}},
      {"graphics_card", add_event({{"SUBSYSTEM", "drm"}, {"DEVNAME", "dri/card0"}}), "video", "0o660", {},
       {"seat", "master-of-seat", "uaccess"}},
      {"render_node", add_event({{"SUBSYSTEM", "drm"}, {"DEVNAME", "dri/renderD128"}}), "render", "0o666", {},
       {"uaccess"}},
      {"frame_buffer", add_event({{"SUBSYSTEM", "graphics"}, {"DEVNAME", "fb0"}}), "video", "0o660", {}, {"seat"}},

      // A desktop's devices as the kernel announces them. USB input nodes
      // carry what usb-id and path-id would find.
      {"usb_keyboard",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event3"}, {"DEVPATH", kUsbInput + "/event3"},
                  {"ID_BUS", "usb"}, {"ID_SERIAL", "Logitech_USB_Keyboard"}, {"ID_USB_INTERFACE_NUM", "00"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.0"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-Logitech_USB_Keyboard-if00-event-kbd",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:2:1.0-event-kbd"},
       {"seat"}, {{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}, {"ID_INPUT_KEYBOARD", "1"}}},
      // The same keyboard's second interface: media keys only, no keyboard.
      {"usb_keyboard_media_keys",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event4"}, {"DEVPATH", kUsbInput + "/event4"},
                  {"ID_BUS", "usb"}, {"ID_SERIAL", "Logitech_USB_Keyboard"}, {"ID_USB_INTERFACE_NUM", "01"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:2:1.1"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-Logitech_USB_Keyboard-if01-event",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:2:1.1-event"},
       {"seat"}, {{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}}},
      {"usb_mouse",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event5"}, {"ID_BUS", "usb"},
                  {"ID_SERIAL", "PixArt_USB_Optical_Mouse"}, {"ID_USB_INTERFACE_NUM", "00"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-PixArt_USB_Optical_Mouse-if00-event-mouse",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:3:1.0-event-mouse"},
       {"seat"}, {{"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}}},
      {"usb_mouse_legacy_node",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/mouse0"}, {"ID_BUS", "usb"},
                  {"ID_SERIAL", "PixArt_USB_Optical_Mouse"}, {"ID_USB_INTERFACE_NUM", "00"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:3:1.0"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-PixArt_USB_Optical_Mouse-if00-mouse",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:3:1.0-mouse"},
       {"seat"}, {{"ID_INPUT", "1"}, {"ID_INPUT_MOUSE", "1"}}},
      // A keyboard that also moves a pointer is named a keyboard.
      {"usb_keyboard_with_touchpad",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event6"}, {"ID_BUS", "usb"},
                  {"ID_SERIAL", "Logitech_K400"}, {"ID_USB_INTERFACE_NUM", "02"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:4:1.2"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-Logitech_K400-if02-event-kbd",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:4:1.2-event-kbd"},
       {"seat"},
       {{"ID_INPUT", "1"}, {"ID_INPUT_KEY", "1"}, {"ID_INPUT_KEYBOARD", "1"}, {"ID_INPUT_MOUSE", "1"}}},
      {"usb_gamepad",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event7"}, {"ID_BUS", "usb"},
                  {"ID_SERIAL", "Sony_Wireless_Controller"}, {"ID_USB_INTERFACE_NUM", "03"},
                  {"ID_PATH", "pci-0000:00:14.0-usb-0:5:1.3"}}),
       "input", "0o660",
       {"/dev/input/by-id/usb-Sony_Wireless_Controller-if03-event-joystick",
        "/dev/input/by-path/pci-0000:00:14.0-usb-0:5:1.3-event-joystick"},
       {"seat", "uaccess"}, {{"ID_INPUT", "1"}, {"ID_INPUT_JOYSTICK", "1"}}},
      {"gamepad_legacy_joystick_node", add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/js0"}}), "input",
       "0o660", {}, {"seat", "uaccess"}, {{"ID_INPUT", "1"}, {"ID_INPUT_JOYSTICK", "1"}}},
      // Not on USB: no stable name, the rest as for any input device.
      {"laptop_touchpad",
       add_event({{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event8"},
                  {"DEVPATH", "/devices/platform/i8042/serio1/input/input8/event8"}}),
       "input", "0o660", {}, {"seat"}, {{"ID_INPUT", "1"}, {"ID_INPUT_TOUCHPAD", "1"}}},
      {"drm_card0", add_event({{"SUBSYSTEM", "drm"}, {"DEVNAME", "dri/card0"}, {"DEVPATH", kGpu + "/drm/card0"}}),
       "video", "0o660", {}, {"seat", "master-of-seat", "uaccess"}},
      {"drm_connector", add_event({{"SUBSYSTEM", "drm"}, {"DEVPATH", kGpu + "/drm/card0/card0-HDMI-A-1"}}),
       std::nullopt, std::nullopt, {}},
      {"drm_render_node",
       add_event({{"SUBSYSTEM", "drm"}, {"DEVNAME", "dri/renderD128"}, {"DEVPATH", kGpu + "/drm/renderD128"}}),
       "render", "0o666", {}, {"uaccess"}},
      // The card has no node: its group and mode are never applied.
      {"sound_card", add_event({{"SUBSYSTEM", "sound"}, {"DEVPATH", kSoundCard}}), "audio", "0o660", {},
       {"seat", "systemd", "uaccess"}},
      {"sound_card_control",
       add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/controlC0"}, {"DEVPATH", kSoundCard + "/controlC0"}}),
       "audio", "0o660", {}, {"uaccess"}, {},
       {"would write \"change UUID SOUNDINITIALIZED=1\" to " + kSoundCard + "/uevent"}},
      {"sound_pcm",
       add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/pcmC0D0p"}, {"DEVPATH", kSoundCard + "/pcmC0D0p"}}),
       "audio", "0o660", {}, {"uaccess"}},
      {"sound_sequencer",
       add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/seq"}, {"DEVPATH", "/devices/virtual/sound/seq"}}),
       "audio", "0o660", {}, {"uaccess"}},
      {"fb0",
       add_event({{"SUBSYSTEM", "graphics"}, {"DEVNAME", "fb0"}, {"DEVPATH", kGpu + "/graphics/fb0"}}),
       "video", "0o660", {}, {"seat"}},
      {"fbcon", add_event({{"SUBSYSTEM", "graphics"}, {"DEVPATH", "/devices/virtual/graphics/fbcon"}}), "video",
       "0o660", {}},
      {"video0",
       add_event({{"SUBSYSTEM", "video4linux"}, {"DEVNAME", "video0"},
                  {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-6/1-6:1.0/video4linux/video0"}}),
       "video", "0o660", {}, {"uaccess"}},
      {"backlight",
       add_event({{"SUBSYSTEM", "backlight"}, {"DEVPATH", kGpu + "/drm/card0/card0-eDP-1/intel_backlight"}}),
       std::nullopt, std::nullopt, {}, {"seat", "systemd"}},
      {"led", add_event({{"SUBSYSTEM", "leds"}, {"DEVPATH", kUsbInput + "/input3::capslock"}}), std::nullopt,
       std::nullopt, {}, {"seat", "systemd"}},
      {"null", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "null"}}), std::nullopt, "0o666", {}},
      {"zero", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "zero"}}), std::nullopt, "0o666", {}},
      {"full", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "full"}}), std::nullopt, "0o666", {}},
      {"random", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "random"}}), std::nullopt, "0o666", {}},
      {"urandom", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "urandom"}}), std::nullopt, "0o666", {}},
      // A top-level alternation without a group would anchor only its ends.
      {"null_lookalike", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "nullx"}}), std::nullopt, std::nullopt, {}},
      {"physical_memory", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "mem"}}), "kmem", "0o640", {}},
      {"kernel_log", add_event({{"SUBSYSTEM", "mem"}, {"DEVNAME", "kmsg"}}), std::nullopt, "0o644", {}},
      {"kvm", add_event({{"SUBSYSTEM", "misc"}, {"DEVNAME", "kvm"}}), "kvm", "0o660", {}},
      {"vhost_net", add_event({{"SUBSYSTEM", "misc"}, {"DEVNAME", "vhost-net"}}), "kvm", "0o660", {}},
      {"fuse", add_event({{"SUBSYSTEM", "misc"}, {"DEVNAME", "fuse"}}), std::nullopt, "0o666", {}},
      {"tun", add_event({{"SUBSYSTEM", "misc"}, {"DEVNAME", "net/tun"}}), std::nullopt, "0o666", {}},
      {"rtc", add_event({{"SUBSYSTEM", "rtc"}, {"DEVNAME", "rtc0"}}), std::nullopt, std::nullopt, {"/dev/rtc"}},
      {"second_rtc", add_event({{"SUBSYSTEM", "rtc"}, {"DEVNAME", "rtc1"}}), std::nullopt, std::nullopt, {}},
      {"unknown_class", add_event({{"SUBSYSTEM", "hidraw"}, {"DEVNAME", "hidraw0"}}), std::nullopt, std::nullopt, {}},
      // No node; its name candidates are read from sysfs (see below).
      {"network_interface",
       add_event({{"SUBSYSTEM", "net"}, {"INTERFACE", "eth0"}, {"IFINDEX", "2"},
                  {"DEVPATH", "/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0"}}),
       std::nullopt, std::nullopt, {}, {"systemd"}},
  };
  return cases;
}

class ShippedRulesPerDevice : public ShippedRules, public ::testing::WithParamInterface<DeviceCase> {};

// Files of one directory come in listing order, which is not sorted: the
// outcome must not depend on it.
std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

std::vector<std::string> tags_of(const rule::Environment& env) {
  return sorted(rule::list_entries(env.get("TAGS").value_or("")));
}

TEST_P(ShippedRulesPerDevice, GiveGroupModeLinksAndTags) {
  const auto& device = GetParam();
  {
    const auto known = new_device(device.event);
    rule::Environment& env = *known;
    const Pass pass = run(env, rule_set(), device.input_id);
    EXPECT_EQ(env.get("GROUP"), device.group);
    EXPECT_EQ(env.get("MODE"), device.mode);
    EXPECT_EQ(env.get("OWNER"), std::nullopt);
    if (device.links.empty()) {
      EXPECT_EQ(env.get("SYMLINKS"), std::nullopt);
    } else {
      EXPECT_EQ(env.get("SYMLINKS"), link_list(device.links));
    }
    EXPECT_EQ(tags_of(env), sorted(device.tags));
    EXPECT_EQ(pass.notes, device.notes);
    EXPECT_EQ(pass.watch, std::find(device.notes.begin(), device.notes.end(), kWatchNote) != device.notes.end());
    // Every input device is classified; the link rules' helper is gone.
    EXPECT_EQ(pass.input_id_runs > 0, device.event.at("SUBSYSTEM") == "input");
    EXPECT_EQ(env.get("INPUT_LINK_KIND"), std::nullopt);
    for (const auto& [key, value] : device.input_id) EXPECT_EQ(env.get(key), value) << key;
    EXPECT_EQ(env.get("SOUND_INITIALIZED"), std::nullopt);
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// The stored environment of a registered device goes through the rules again
// on "change" and "remove": links must not be appended a second time, or the
// remove would unlink each one twice.
TEST_P(ShippedRulesPerDevice, LaterEventsKeepTheLinkListOfTheAdd) {
  const auto& device = GetParam();
  const auto known = new_device(device.event);
  rule::Environment& env = *known;
  run(env, rule_set(), device.input_id);
  const auto links_after_add = env.get("SYMLINKS");
  const bool watched = std::find(device.notes.begin(), device.notes.end(), kWatchNote) != device.notes.end();
  for (const char* action : {"change", "remove"}) {
    SCOPED_TRACE(action);
    // The kernel repeats the device's properties with each event.
    Properties later = device.event;
    later["ACTION"] = action;
    rule::import_event(env, "/dev", later);
    const auto before = env.get("SYMLINKS");
    // A block device's "change" lists its links anew, as the daemon reads
    // them after such a pass.
    const Pass pass = run(env, rule_set(), device.input_id);
    if (pass.links) rule::take_event_links(before, env);
    EXPECT_EQ(env.get("SYMLINKS"), links_after_add);
    EXPECT_EQ(env.get("GROUP"), device.group);
    EXPECT_EQ(env.get("MODE"), device.mode);
    EXPECT_EQ(tags_of(env), sorted(device.tags));
    EXPECT_EQ(sorted(rule::list_entries(env.get("CURRENT_TAGS").value_or(""))), sorted(device.tags));
    // Capabilities are read again on "change"; a removed device has none.
    EXPECT_EQ(pass.input_id_runs > 0, device.event.at("SUBSYSTEM") == "input" && std::string(action) == "change");
    // No device is announced again.
    for (const auto& note : pass.notes) EXPECT_EQ(note.find("uevent"), std::string::npos) << note;
    // A watched device asks again with every "change"; its removal ends the watch.
    EXPECT_EQ(pass.watch, watched && std::string(action) == "change");
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeviceClasses, ShippedRulesPerDevice, ::testing::ValuesIn(device_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The event the kernel makes of a synthetic request written into a device's
// uevent file ("change UUID KEY=VALUE..."): the action, SYNTH_UUID (0 when
// the request has none) and one SYNTH_ARG_KEY per argument, with the
// device's own DEVPATH and SUBSYSTEM.
Properties kernel_event_for(const std::string& request, const std::string& devpath, const std::string& subsystem) {
  std::vector<std::string> words = rule::builtin_words(request);
  Properties event{{"ACTION", words.at(0)}, {"DEVPATH", devpath}, {"SUBSYSTEM", subsystem}, {"SYNTH_UUID", "0"}};
  if (words.size() > 1) event["SYNTH_UUID"] = words[1];
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::size_t equals = words[i].find('=');
    event["SYNTH_ARG_" + words[i].substr(0, equals)] = words[i].substr(equals + 1);
  }
  return event;
}

// A sound card is announced again once its control device exists: the
// control's "add" writes the request into the card's uevent file (a fixture
// sysfs tree here: no kernel turns it into an event), and the card's
// "change" that the kernel makes of it leaves the rules with
// SOUND_INITIALIZED=1, which the database and the rebroadcast then carry.
TEST_F(ShippedRules, ASoundCardIsAnnouncedReadyOnceItsControlDeviceIsAdded) {
  {
    korvid::testing::TempDir sysfs;
    fs::create_directories(sysfs / (kSoundCard.substr(1) + "/controlC0"));
    std::ofstream(sysfs / (kSoundCard.substr(1) + "/uevent")).flush();
    const auto read_request = [&] {
      std::ifstream in(sysfs / (kSoundCard.substr(1) + "/uevent"));
      return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto card = new_device(add_event({{"SUBSYSTEM", "sound"}, {"DEVPATH", kSoundCard}}));
    run(*card, rule_set(), {}, false, sysfs.path().native());
    EXPECT_EQ(card->get("SOUND_INITIALIZED"), std::nullopt);
    // Its other devices come first and announce nothing.
    const auto pcm = new_device(
        add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/pcmC0D0p"}, {"DEVPATH", kSoundCard + "/pcmC0D0p"}}));
    run(*pcm, rule_set(), {}, false, sysfs.path().native());
    EXPECT_EQ(read_request(), "");

    const auto control = new_device(
        add_event({{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/controlC0"}, {"DEVPATH", kSoundCard + "/controlC0"}}));
    run(*control, rule_set(), {}, false, sysfs.path().native());
    const std::string request = read_request();
    EXPECT_TRUE(RE2::FullMatch(request, "change [0-9a-f-]{36} SOUNDINITIALIZED=1")) << request;
    EXPECT_EQ(control->get("SOUND_INITIALIZED"), std::nullopt);

    rule::import_event(*card, "/dev", kernel_event_for(request, kSoundCard, "sound"));
    run(*card, rule_set(), {}, false, sysfs.path().native());
    EXPECT_EQ(card->get("ACTION"), "change");
    EXPECT_EQ(card->get("SOUND_INITIALIZED"), "1");
    EXPECT_EQ(sorted(rule::list_entries(card->get("CURRENT_TAGS").value_or(""))),
              (std::vector<std::string>{"seat", "systemd", "uaccess"}));
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// Any other "change" of a card (a coldplug's, say) does not make it ready.
TEST_F(ShippedRules, APlainChangeOfASoundCardIsNoAnnouncement) {
  const auto card = new_device(add_event({{"SUBSYSTEM", "sound"}, {"DEVPATH", kSoundCard}}));
  run(*card, rule_set());
  rule::import_event(*card, "/dev", kernel_event_for("change", kSoundCard, "sound"));
  run(*card, rule_set());
  EXPECT_EQ(card->get("SOUND_INITIALIZED"), std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// A network interface gets its name candidates from sysfs on "add", and a
// "change" replaces them in full; nothing renames it.
TEST_F(ShippedRules, NetworkInterfacesGetTheirNameCandidates) {
  korvid::testing::TempDir sysfs;
  const std::string pci = "devices/pci0000:00/0000:00:1f.6";
  const std::string interface = pci + "/net/eth0";
  fs::create_directories(sysfs / interface);
  fs::create_directories(sysfs / "bus/pci");
  fs::create_directories(sysfs / "class/net");
  fs::create_directory_symlink("../../../bus/pci", sysfs / pci / "subsystem");
  fs::create_directory_symlink("../../../../../class/net", sysfs / interface / "subsystem");
  const auto write = [&](const std::string& path, const std::string& text) { std::ofstream(sysfs / path) << text; };
  write(pci + "/config", std::string(64, '\0'));
  write(pci + "/acpi_index", "1\n");
  for (const auto& [name, value] : Properties{{"type", "1\n"},
                                              {"addr_assign_type", "0\n"},
                                              {"addr_len", "6\n"},
                                              {"address", "54:ee:75:cb:1d:c0\n"},
                                              {"dev_port", "0\n"}})
    write(interface + "/" + name, value);
  const Properties event = {{"SUBSYSTEM", "net"}, {"DEVPATH", "/" + interface}, {"INTERFACE", "eth0"}, {"IFINDEX", "2"}};

  {
    write(pci + "/acpi_index", "1\n");
    const auto device = new_device(add_event(event));
    run(*device, rule_set(), {}, true, sysfs.path().native());
    EXPECT_EQ(device->get("ID_NET_NAME_ONBOARD"), "eno1");
    EXPECT_EQ(device->get("ID_NET_NAME_PATH"), "enp0s31f6");
    EXPECT_EQ(device->get("ID_NET_NAME_MAC"), "enx54ee75cb1dc0");
    EXPECT_EQ(device->get("NAME"), std::nullopt);

    // The firmware's index is gone by the next "change": so is its name.
    fs::remove(sysfs / pci / "acpi_index");
    Properties change = event;
    change["ACTION"] = "change";
    rule::import_event(*device, "/dev", change);
    run(*device, rule_set(), {}, true, sysfs.path().native());
    EXPECT_EQ(device->get("ID_NET_NAME_ONBOARD"), std::nullopt);
    EXPECT_EQ(device->get("ID_NET_NAME_PATH"), "enp0s31f6");
    EXPECT_EQ(device->get("NAME"), std::nullopt);
  }
  // Another device below the same PCI function gets none.
  const auto disk = new_device(add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sdz"},
                                          {"DEVPATH", "/" + pci + "/block/sdz"}}));
  run(*disk, rule_set(), {}, true, sysfs.path().native());
  EXPECT_EQ(disk->get("ID_NET_NAME_PATH"), std::nullopt);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// The opt-in naming file, after the shipped ones: an Ethernet interface the
// kernel named in probe order gets the first candidate it has (on-board,
// slot, path) as NAME on "add"; one named otherwise, a WWAN modem and a
// "change" get none.
TEST_F(ShippedRules, OptInNamingPicksOnboardThenSlotThenPath) {
  auto opt_in = rule::read_rule_file(fs::path(KORVID_OPT_IN_RULES_DIR) / "net-names.rules");
  ASSERT_TRUE(opt_in.has_value()) << opt_in.error().text();
  struct Case {
    std::string name;
    std::string interface = "eth0";
    bool onboard = false, slot = false, wwan = false;
    std::string action = "add";
    std::optional<std::string> chosen;  // the candidate NAME is taken from
  };
  const Case cases[] = {
      {.name = "on-board index and slot", .onboard = true, .slot = true, .chosen = "ID_NET_NAME_ONBOARD"},
      {.name = "slot", .slot = true, .chosen = "ID_NET_NAME_SLOT"},
      {.name = "place on the buses only", .chosen = "ID_NET_NAME_PATH"},
      {.name = "named by its owner", .interface = "lan0", .onboard = true},
      {.name = "WWAN modem", .interface = "wwan0", .wwan = true},
      {.name = "change", .onboard = true, .action = "change"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvid::testing::TempDir sysfs;
    const std::string pci = "devices/pci0000:00/0000:00:19.0";
    const std::string interface = pci + "/net/" + c.interface;
    fs::create_directories(sysfs / interface);
    fs::create_directories(sysfs / "bus/pci");
    fs::create_directories(sysfs / "class/net");
    fs::create_directory_symlink("../../../bus/pci", sysfs / pci / "subsystem");
    fs::create_directory_symlink("../../../../../class/net", sysfs / interface / "subsystem");
    const auto write = [&](const std::string& path, const std::string& text) { std::ofstream(sysfs / path) << text; };
    write(pci + "/config", std::string(64, '\0'));
    if (c.onboard) write(pci + "/acpi_index", "2\n");
    if (c.slot) {
      fs::create_directories(sysfs / "devices/LNXSYSTM:00/device:19");
      write("devices/LNXSYSTM:00/device:19/sun", "7\n");
      fs::create_directory_symlink("../../LNXSYSTM:00/device:19", sysfs / pci / "firmware_node");
    }
    if (c.wwan) write(interface + "/uevent", "DEVTYPE=wwan\nINTERFACE=" + c.interface + "\n");
    for (const auto& [name, value] : Properties{{"type", "1\n"}, {"addr_assign_type", "0\n"}, {"addr_len", "6\n"},
                                                {"address", "00:11:22:33:44:55\n"}, {"dev_port", "0\n"}})
      write(interface + "/" + name, value);
    Properties event = {{"ACTION", c.action}, {"SUBSYSTEM", "net"}, {"DEVPATH", "/" + interface},
                        {"INTERFACE", c.interface}, {"IFINDEX", "3"}};
    if (c.wwan) event["DEVTYPE"] = "wwan";

    auto set = std::make_shared<rule::RuleSet>(*rule_set());
    set->files.push_back(*opt_in);
    const auto device = new_device(event);
    run(*device, set, {}, true, sysfs.path().native());
    if (c.chosen) {
      const std::optional<std::string> candidate = device->get(*c.chosen);
      ASSERT_TRUE(candidate.has_value());
      EXPECT_TRUE(candidate->starts_with("en")) << *candidate;
      EXPECT_EQ(device->get("NAME"), candidate);
      // Every later candidate is there too: the order decided.
      if (c.onboard && c.slot) {
        EXPECT_TRUE(device->get("ID_NET_NAME_SLOT").has_value());
      }
      EXPECT_TRUE(device->get("ID_NET_NAME_PATH").has_value());
    } else {
      EXPECT_EQ(device->get("NAME"), std::nullopt);
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// Links follow the device root the daemon runs with.
TEST_F(ShippedRules, LinksAreBuiltFromTheDeviceRoot) {
  const auto known = new_device(
      add_event({{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sr0"}, {"DISKSEQ", "4"}}), "/tmp/devroot");
  run(*known, rule_set());
  EXPECT_EQ(known->get("SYMLINKS"), link_list({"/tmp/devroot/disk/by-diskseq/4", "/tmp/devroot/cdrom"}));
}

// The opt-in activation file, after the shipped ones: a RAID member runs
// mdadm --incremental, an LVM physical volume lvm pvscan (stand-ins earlier
// in PATH write down how they were called); a device libdevmapper keeps
// private, a suspended one and any other file system run nothing.
TEST_F(ShippedRules, OptInActivationAssemblesArraysAndVolumeGroups) {
  auto opt_in = rule::read_rule_file(fs::path(KORVID_OPT_IN_RULES_DIR) / "storage-activation.rules");
  ASSERT_TRUE(opt_in.has_value()) << opt_in.error().text();
  auto set = std::make_shared<rule::RuleSet>(*rule_set());
  set->files.push_back(*opt_in);

  korvid::testing::TempDir bin;
  const fs::path calls = bin / "calls";
  for (const char* tool : {"mdadm", "lvm"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\necho \"" << tool << " $*\" >> '" << calls.native() << "'\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }
  const PathPrefix stand_ins(bin.path());

  struct Case {
    const char* name;
    Properties event;
    std::string called;  // empty: nothing
  };
  const Properties disk = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "sdx"}, {"MAJOR", "8"},
                           {"MINOR", "16"}};
  auto with = [&](const Properties& extra) {
    Properties event = add_event(disk);
    for (const auto& [key, value] : extra) event[key] = value;
    return event;
  };
  const std::vector<Case> cases = {
      {"raid_member", with({{"ID_FS_TYPE", "linux_raid_member"}}),
       "mdadm --incremental --export /dev/sdx --offroot\n"},
      {"physical_volume", with({{"ID_FS_TYPE", "LVM2_member"}}), "lvm pvscan --cache --activate ay --major 8 --minor 16\n"},
      {"raid_member_goes", with({{"ACTION", "remove"}, {"ID_FS_TYPE", "linux_raid_member"}}),
       "mdadm --incremental --fail sdx\n"},
      {"private_device", with({{"ID_FS_TYPE", "LVM2_member"}, {"DM_UDEV_DISABLE_OTHER_RULES_FLAG", "1"}}), ""},
      {"suspended_device", with({{"ID_FS_TYPE", "linux_raid_member"}, {"DM_SUSPENDED", "1"}}), ""},
      {"file_system", with({{"ID_FS_TYPE", "ext4"}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(calls);
    const auto device = new_device(c.event);
    run(*device, set);
    std::ifstream file(calls);
    const std::string called((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(called, c.called);
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// Device-mapper devices over a fixture sysfs tree: the dm built-in reads
// dm/name, dm/uuid, dm/suspended and size, the event's cookie carries its
// flags.
TEST_F(ShippedRules, DeviceMapperDevicesGetTheirNamesAndReadiness) {
  struct Case {
    const char* name;
    std::string dm_name, dm_uuid, suspended, size;
    std::optional<std::string> cookie;
    std::vector<std::string> links;
    std::optional<std::string> ready;  // SYSTEMD_READY
    bool watched;
    Properties expected = {};
  };
  const std::string cookie_private = std::to_string((0x0002u | 0x0004u | 0x0008u | 0x0040u) << 16 | 0x1234u);
  const std::string cookie_primary = std::to_string((0x0020u | 0x0040u) << 16 | 0x1234u);
  const std::vector<Case> cases = {
      {"linear", "lin", "TEST-LIN", "0", "16384", cookie_primary,
       {"/dev/mapper/lin", "/dev/disk/by-id/dm-name-lin", "/dev/disk/by-id/dm-uuid-TEST-LIN"}, std::nullopt, true,
       {{"DM_NAME", "lin"}, {"DM_UDEV_PRIMARY_SOURCE_FLAG", "1"}, {"DM_UDEV_DISABLE_LIBRARY_FALLBACK_FLAG", "1"}}},
      {"lvm_volume", "vg0-lv--x", "LVM-0123456789abcdef", "0", "16384", cookie_primary,
       {"/dev/mapper/vg0-lv--x", "/dev/disk/by-id/dm-name-vg0-lv--x",
        "/dev/disk/by-id/dm-uuid-LVM-0123456789abcdef", "/dev/vg0/lv-x"},
       std::nullopt, true, {{"DM_VG_NAME", "vg0"}, {"DM_LV_NAME", "lv-x"}}},
      {"lvm_layer", "vg0-pool-tpool", "LVM-0123456789abcdef-tpool", "0", "16384", std::nullopt,
       {"/dev/mapper/vg0-pool-tpool", "/dev/disk/by-id/dm-name-vg0-pool-tpool",
        "/dev/disk/by-id/dm-uuid-LVM-0123456789abcdef-tpool"},
       std::nullopt, true, {{"DM_LV_LAYER", "tpool"}}},
      // A coldplug brings no flags: LVM's reserved names keep a hidden
      // sub-volume out of /dev/VG, and a volume group named like a
      // directory of the device root does not get into it.
      {"lvm_sub_volume_without_flags", "vg0-lv_rimage_0", "LVM-0123", "0", "16384", std::nullopt,
       {"/dev/mapper/vg0-lv_rimage_0", "/dev/disk/by-id/dm-name-vg0-lv_rimage_0", "/dev/disk/by-id/dm-uuid-LVM-0123"},
       std::nullopt, true},
      {"volume_group_named_mapper", "mapper-cryptroot", "LVM-0123", "0", "16384", std::nullopt,
       {"/dev/mapper/mapper-cryptroot", "/dev/disk/by-id/dm-name-mapper-cryptroot", "/dev/disk/by-id/dm-uuid-LVM-0123"},
       std::nullopt, true, {{"DM_VG_NAME", "mapper"}, {"DM_LV_NAME", "cryptroot"}}},
      // LVM's private devices: their name only.
      {"private", "vg0-lv_rimage_0", "LVM-0123456789abcdef", "0", "16384", cookie_private,
       {"/dev/mapper/vg0-lv_rimage_0"}, "0", false, {{"DM_UDEV_DISABLE_OTHER_RULES_FLAG", "1"}}},
      // Made, no table yet: the name the tools wait for, nothing more.
      {"just_created", "crypt", "CRYPT-LUKS2-0123-crypt", "0", "0", std::nullopt, {"/dev/mapper/crypt"}, "0", true,
       {{"DM_TABLE_LOADED", "0"}}},
      // A suspend says nothing about readiness.
      {"suspended", "lin", "", "1", "16384", std::nullopt, {"/dev/mapper/lin", "/dev/disk/by-id/dm-name-lin"},
       std::nullopt, true, {{"DM_SUSPENDED", "1"}}},
      // Names that would leave their directory are encoded, or not linked.
      {"name_with_slash_and_space", "a b/..", "", "0", "16384", std::nullopt,
       {"/dev/mapper/a\\x20b\\x2f..", "/dev/disk/by-id/dm-name-a\\x20b\\x2f.."}, std::nullopt, true},
      {"name_dot_dot", "..", "..", "0", "16384", std::nullopt, {}, std::nullopt, true},
      {"name_control", "control", "", "0", "16384", std::nullopt, {"/dev/disk/by-id/dm-name-control"}, std::nullopt,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvid::testing::TempDir sysfs;
    const std::string devpath = "devices/virtual/block/dm-0";
    fs::create_directories(sysfs / devpath / "dm");
    const auto write = [&](const std::string& path, const std::string& text) {
      std::ofstream(sysfs / devpath / path) << text << "\n";
    };
    write("dm/name", c.dm_name);
    write("dm/uuid", c.dm_uuid);
    write("dm/suspended", c.suspended);
    write("size", c.size);
    Properties event = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "dm-0"}, {"DEVPATH", "/" + devpath}};
    if (c.cookie) event["DM_COOKIE"] = *c.cookie;
    {
      const auto device = new_device(add_event(event));
      const Pass pass = run(*device, rule_set(), {}, true, sysfs.path().native());
      EXPECT_EQ(rule::list_entries(device->get("SYMLINKS").value_or("")), c.links);
      EXPECT_EQ(device->get("SYSTEMD_READY"), c.ready);
      EXPECT_EQ(pass.watch, c.watched);
      for (const auto& [key, value] : c.expected) EXPECT_EQ(device->get(key), value) << key;
      EXPECT_EQ(device->get("GROUP"), "disk");
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// An LVM volume's flags outlive the event that brought them: a coldplug
// "change" (no cookie) keeps a private device private.
TEST_F(ShippedRules, AChangeWithoutACookieKeepsTheFlagsOfTheLastCookie) {
  korvid::testing::TempDir sysfs;
  const std::string devpath = "devices/virtual/block/dm-1";
  fs::create_directories(sysfs / devpath / "dm");
  std::ofstream(sysfs / devpath / "dm/name") << "vg0-lv_rmeta_0\n";
  std::ofstream(sysfs / devpath / "dm/uuid") << "LVM-x\n";
  std::ofstream(sysfs / devpath / "size") << "8\n";
  const Properties event = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "dm-1"}, {"DEVPATH", "/" + devpath}};
  Properties with_cookie = add_event(event);
  with_cookie["ACTION"] = "change";
  with_cookie["DM_COOKIE"] = std::to_string((0x0002u | 0x0004u | 0x0008u | 0x0040u) << 16 | 0x77u);
  const auto device = new_device(with_cookie);
  run(*device, rule_set(), {}, true, sysfs.path().native());
  ASSERT_EQ(device->get("SYSTEMD_READY"), "0");

  Properties coldplug = event;
  coldplug["ACTION"] = "change";
  rule::import_event(*device, "/dev", coldplug);
  ASSERT_EQ(device->get("DM_COOKIE"), std::nullopt);
  const Pass pass = run(*device, rule_set(), {}, true, sysfs.path().native());
  EXPECT_EQ(device->get("DM_UDEV_DISABLE_OTHER_RULES_FLAG"), "1");
  EXPECT_EQ(device->get("SYSTEMD_READY"), "0");
  EXPECT_FALSE(pass.watch);
  // Both passes listed the one name (the daemon keeps the change's list).
  EXPECT_EQ(rule::list_entries(device->get("SYMLINKS").value_or("")),
            (std::vector<std::string>{"/dev/mapper/vg0-lv_rmeta_0", "/dev/mapper/vg0-lv_rmeta_0"}));
}

// md arrays: level and state from sysfs, names from what mdadm --detail
// --export prints (a stand-in earlier in PATH), which never sets what korvid
// acts on itself.
TEST_F(ShippedRules, MdArraysGetLevelNamesAndReadiness) {
  korvid::testing::TempDir bin, sysfs;
  {
    std::ofstream script(bin / "mdadm");
    script << "#!/bin/sh\n"
              "[ \"$1 $2 $3\" = \"--detail --export /dev/md127\" ] || exit 9\n"
              "printf '%s\\n' MD_LEVEL=raid1 MD_DEVICES=2 MD_METADATA=1.2 MD_UUID=0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9 "
              "MD_DEVNAME=mdt MD_NAME=host:mdt MD_DEVICE_dev_loop0_ROLE=0 DEVNAME=evil "
              "\"SYMLINKS=/etc/passwd\" MODE=0o777\n";
  }
  fs::permissions(bin / "mdadm", fs::perms::owner_all);
  const PathPrefix stand_ins(bin.path());

  const std::string devpath = "devices/virtual/block/md127";
  fs::create_directories(sysfs / devpath / "md");
  const auto write = [&](const std::string& path, const std::string& text) {
    std::ofstream(sysfs / devpath / path) << text << "\n";
  };
  write("md/level", "raid1");
  const Properties event = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", "md127"}, {"DEVPATH", "/" + devpath}};

  // Made, not yet started: no names, not ready.
  write("md/array_state", "clear");
  const auto device = new_device(add_event(event));
  run(*device, rule_set(), {}, true, sysfs.path().native());
  EXPECT_EQ(device->get("MD_ARRAY_STATE"), "clear");
  EXPECT_EQ(device->get("MD_UUID"), std::nullopt);
  EXPECT_EQ(device->get("SYSTEMD_READY"), "0");

  // Started: the kernel's "change".
  write("md/array_state", "clean");
  Properties change = event;
  change["ACTION"] = "change";
  rule::import_event(*device, "/dev", change);
  run(*device, rule_set(), {}, true, sysfs.path().native());
  EXPECT_EQ(device->get("MD_LEVEL"), "raid1");
  EXPECT_EQ(device->get("MD_UUID"), "0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9");
  EXPECT_EQ(device->get("MD_DEVNAME"), "mdt");
  EXPECT_EQ(device->get("MD_DEVICE_dev_loop0_ROLE"), "0");
  EXPECT_EQ(device->get("SYSTEMD_READY"), std::nullopt);
  EXPECT_EQ(device->get("DEVNAME"), "md127");
  EXPECT_EQ(device->get("MODE"), "0o660");
  EXPECT_EQ(rule::list_entries(device->get("SYMLINKS").value_or("")),
            (std::vector<std::string>{"/dev/md/mdt", "/dev/disk/by-id/md-name-host:mdt",
                                      "/dev/disk/by-id/md-uuid-0a1b2c3d:4e5f6071:8293a4b5:c6d7e8f9"}));

  // Stopped: the names go with the next event.
  write("md/array_state", "inactive");
  rule::import_event(*device, "/dev", change);
  run(*device, rule_set(), {}, true, sysfs.path().native());
  EXPECT_EQ(device->get("MD_UUID"), std::nullopt);
  EXPECT_EQ(device->get("MD_DEVNAME"), std::nullopt);
  EXPECT_EQ(device->get("SYSTEMD_READY"), "0");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}


// systemd reads what it knows of a device from the database (see
// systemd.device(5)): the tag "systemd" makes a device unit of it,
// SYSTEMD_READY=0 keeps the unit inactive, SYSTEMD_WANTS names the units the
// device pulls in and SYSTEMD_ALIAS another name for its unit.

// Writes `files` (paths below the device's directory; no value: the file is
// removed) into a fixture sysfs tree.
void write_sysfs(const fs::path& sysfs, const std::string& devpath,
                 const std::map<std::string, std::optional<std::string>>& files) {
  const fs::path device = sysfs / devpath.substr(1);
  fs::create_directories(device);
  for (const auto& [name, text] : files) {
    if (!text) {
      fs::remove(device / name);
      continue;
    }
    fs::create_directories((device / name).parent_path());
    std::ofstream(device / name) << *text << "\n";
  }
}

bool has_entry(const rule::Environment& env, const std::string& key, const std::string& entry) {
  const std::vector<std::string> entries = rule::list_entries(env.get(key).value_or(""));
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// A stand-in for `mdadm --detail --export` of a running array that knows
// nothing more of it; md-raid.rules runs it for every array that runs.
class QuietMdadm {
 public:
  QuietMdadm() {
    std::ofstream(bin_ / "mdadm") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bin_ / "mdadm", fs::perms::owner_all);
  }

 private:
  korvid::testing::TempDir bin_;
  PathPrefix path_{bin_.path()};
};

const std::string kAtaDisk = "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
const std::string kUsbPort = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";

TEST_F(ShippedRules, SystemdSeesTheDeviceKindsItHasUnitsFor) {
  struct Case {
    const char* name;
    Properties event;  // an "add", with DEVPATH
    std::map<std::string, std::optional<std::string>> sysfs = {};
    bool tagged = false;
    std::optional<std::string> ready = std::nullopt;
    std::optional<std::string> wants = std::nullopt;
    std::optional<std::string> alias = std::nullopt;
  };
  const auto block = [](const std::string& devname, const std::string& devpath, const std::string& devtype = "disk") {
    return Properties{{"SUBSYSTEM", "block"}, {"DEVTYPE", devtype}, {"DEVNAME", devname}, {"DEVPATH", devpath}};
  };
  const auto tty = [](const std::string& devname, const std::string& devpath) {
    return Properties{{"SUBSYSTEM", "tty"}, {"DEVNAME", devname}, {"DEVPATH", devpath}};
  };
  const auto usb_interface = [](const std::string& interface) {
    return Properties{{"SUBSYSTEM", "usb"}, {"DEVTYPE", "usb_interface"}, {"INTERFACE", interface},
                      {"DEVPATH", kUsbPort + "/1-3:1.0"}};
  };
  const std::string virtual_block = "/devices/virtual/block/";
  const std::vector<Case> cases = {
      // Block devices, each kind.
      {.name = "disk", .event = block("sda", kAtaDisk), .sysfs = {{"size", "41943040"}}, .tagged = true},
      {.name = "partition", .event = block("sda1", kAtaDisk + "/sda1", "partition"), .tagged = true},
      {.name = "optical_drive", .event = block("sr0", "/devices/pci0000:00/0000:00:1f.2/ata2/host1/target1:0:0/1:0:0:0/block/sr0"),
       .tagged = true},
      {.name = "loop_without_file", .event = block("loop0", virtual_block + "loop0"), .sysfs = {{"size", "0"}},
       .tagged = true, .ready = "0"},
      {.name = "loop_with_file", .event = block("loop1", virtual_block + "loop1"),
       .sysfs = {{"size", "2048"}, {"loop/backing_file", "/srv/disk.img"}}, .tagged = true},
      {.name = "loop_partition", .event = block("loop1p1", virtual_block + "loop1/loop1p1", "partition"),
       .tagged = true},
      {.name = "nbd_unconnected", .event = block("nbd0", virtual_block + "nbd0"), .sysfs = {{"size", "0"}},
       .tagged = true, .ready = "0"},
      {.name = "nbd_connected", .event = block("nbd1", virtual_block + "nbd1"), .sysfs = {{"size", "2097152"}},
       .tagged = true},
      {.name = "dm_without_table", .event = block("dm-0", virtual_block + "dm-0"),
       .sysfs = {{"dm/name", "crypt"}, {"dm/uuid", ""}, {"dm/suspended", "0"}, {"size", "0"}}, .tagged = true,
       .ready = "0"},
      {.name = "dm_before_its_sysfs_directory", .event = block("dm-1", virtual_block + "dm-1"),
       .sysfs = {{"size", "16384"}}, .tagged = true, .ready = "0"},
      {.name = "dm_with_table", .event = block("dm-2", virtual_block + "dm-2"),
       .sysfs = {{"dm/name", "lin"}, {"dm/uuid", ""}, {"dm/suspended", "0"}, {"size", "16384"}}, .tagged = true},
      {.name = "md_inactive", .event = block("md127", virtual_block + "md127"),
       .sysfs = {{"md/array_state", "inactive"}, {"size", "0"}}, .tagged = true, .ready = "0"},
      {.name = "md_clear", .event = block("md126", virtual_block + "md126"),
       .sysfs = {{"md/array_state", "clear"}, {"size", "0"}}, .tagged = true, .ready = "0"},
      {.name = "md_running", .event = block("md125", virtual_block + "md125"),
       .sysfs = {{"md/array_state", "clean"}, {"md/level", "raid1"}, {"size", "2048"}}, .tagged = true},
      {.name = "zram", .event = block("zram0", virtual_block + "zram0"), .tagged = true},

      // Network interfaces are known by their name too.
      {.name = "network_interface",
       .event = {{"SUBSYSTEM", "net"}, {"INTERFACE", "eth0"}, {"IFINDEX", "2"},
                 {"DEVPATH", "/devices/pci0000:00/0000:00:03.0/virtio2/net/eth0"}},
       .tagged = true, .alias = "/sys/subsystem/net/devices/eth0"},
      {.name = "virtual_interface",
       .event = {{"SUBSYSTEM", "net"}, {"INTERFACE", "br-lan"}, {"IFINDEX", "7"},
                 {"DEVPATH", "/devices/virtual/net/br-lan"}},
       .tagged = true, .alias = "/sys/subsystem/net/devices/br-lan"},

      // Terminals a getty may run on, and the rest.
      {.name = "virtual_console", .event = tty("tty1", "/devices/virtual/tty/tty1"), .tagged = true},
      {.name = "serial_port", .event = tty("ttyS0", "/devices/pnp0/00:04/tty/ttyS0"), .tagged = true},
      {.name = "usb_serial", .event = tty("ttyUSB0", kUsbPort + "/1-3:1.0/ttyUSB0/tty/ttyUSB0"), .tagged = true},
      {.name = "usb_modem", .event = tty("ttyACM0", kUsbPort + "/1-3:1.0/tty/ttyACM0"), .tagged = true},
      {.name = "hypervisor_console", .event = tty("hvc0", "/devices/virtual/tty/hvc0"), .tagged = true},
      {.name = "controlling_terminal", .event = tty("tty", "/devices/virtual/tty/tty")},
      {.name = "ptmx", .event = tty("ptmx", "/devices/virtual/tty/ptmx")},
      {.name = "console", .event = tty("console", "/devices/virtual/tty/console")},
      {.name = "pty_slave_name", .event = tty("ttyp0", "/devices/virtual/tty/ttyp0")},
      {.name = "serial_lookalike", .event = tty("ttyS0x", "/devices/virtual/tty/ttyS0x")},

      // Hardware that starts a target of its own.
      {.name = "sound_card", .event = {{"SUBSYSTEM", "sound"}, {"DEVPATH", kSoundCard}}, .tagged = true,
       .wants = "sound.target"},
      {.name = "sound_pcm",
       .event = {{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/pcmC0D0p"}, {"DEVPATH", kSoundCard + "/pcmC0D0p"}}},
      {.name = "sound_control",
       .event = {{"SUBSYSTEM", "sound"}, {"DEVNAME", "snd/controlC0"}, {"DEVPATH", kSoundCard + "/controlC0"}}},
      {.name = "bluetooth_controller",
       .event = {{"SUBSYSTEM", "bluetooth"}, {"DEVTYPE", "host"}, {"DEVPATH", kUsbPort + "/1-3:1.0/bluetooth/hci0"}},
       .tagged = true, .wants = "bluetooth.target"},
      {.name = "bluetooth_connection",
       .event = {{"SUBSYSTEM", "bluetooth"}, {"DEVTYPE", "link"},
                 {"DEVPATH", kUsbPort + "/1-3:1.0/bluetooth/hci0/hci0:11"}}},
      {.name = "rfkill",
       .event = {{"SUBSYSTEM", "rfkill"}, {"DEVPATH", kUsbPort + "/1-3:1.0/bluetooth/hci0/rfkill3"}},
       .tagged = true, .wants = "systemd-rfkill.socket"},
      {.name = "usb_printer_interface", .event = usb_interface("7/1/2"), .tagged = true, .wants = "printer.target"},
      {.name = "usb_printer_node",
       .event = {{"SUBSYSTEM", "usbmisc"}, {"DEVNAME", "usb/lp0"}, {"DEVPATH", kUsbPort + "/1-3:1.0/usbmisc/lp0"}},
       .tagged = true, .wants = "printer.target"},
      {.name = "parallel_printer",
       .event = {{"SUBSYSTEM", "printer"}, {"DEVNAME", "lp0"}, {"DEVPATH", "/devices/pnp0/00:05/printer/lp0"}},
       .tagged = true, .wants = "printer.target"},
      {.name = "smart_card_reader", .event = usb_interface("11/0/0"), .tagged = true, .wants = "smartcard.target"},
      {.name = "usb_keyboard_interface", .event = usb_interface("3/1/1")},
      {.name = "usb_device_controller",
       .event = {{"SUBSYSTEM", "udc"}, {"DEVPATH", "/devices/platform/soc/fe980000.usb/udc/fe980000.usb"}},
       .tagged = true, .wants = "usb-gadget.target"},

      // Backlights and LEDs: systemd-backlight@ keeps the brightness of a
      // display's and a keyboard's.
      {.name = "display_backlight",
       .event = {{"SUBSYSTEM", "backlight"}, {"DEVPATH", kGpu + "/drm/card0/card0-eDP-1/intel_backlight"}},
       .tagged = true, .wants = "systemd-backlight@backlight:intel_backlight.service"},
      {.name = "keyboard_backlight",
       .event = {{"SUBSYSTEM", "leds"}, {"DEVPATH", "/devices/platform/thinkpad_acpi/leds/tpacpi::kbd_backlight"}},
       .tagged = true, .wants = "systemd-backlight@leds:tpacpi::kbd_backlight.service"},
      {.name = "caps_lock_led", .event = {{"SUBSYSTEM", "leds"}, {"DEVPATH", kUsbInput + "/input3::capslock"}},
       .tagged = true},
      // A name that is no valid unit name wants nothing.
      {.name = "backlight_named_oddly",
       .event = {{"SUBSYSTEM", "backlight"}, {"DEVPATH", kGpu + "/drm/card0/card0-eDP-1/back light"}},
       .tagged = true},

      // Devices systemd has no unit for.
      {.name = "input_event",
       .event = {{"SUBSYSTEM", "input"}, {"DEVNAME", "input/event3"}, {"DEVPATH", kUsbInput + "/event3"}}},
      {.name = "graphics_card",
       .event = {{"SUBSYSTEM", "drm"}, {"DEVNAME", "dri/card0"}, {"DEVPATH", kGpu + "/drm/card0"}}},
      {.name = "null", .event = {{"SUBSYSTEM", "mem"}, {"DEVNAME", "null"}, {"DEVPATH", "/devices/virtual/mem/null"}}},
      {.name = "kvm", .event = {{"SUBSYSTEM", "misc"}, {"DEVNAME", "kvm"}, {"DEVPATH", "/devices/virtual/misc/kvm"}}},
      {.name = "loop_control",
       .event = {{"SUBSYSTEM", "misc"}, {"DEVNAME", "loop-control"}, {"DEVPATH", "/devices/virtual/misc/loop-control"}}},
      {.name = "scsi_generic",
       .event = {{"SUBSYSTEM", "scsi_generic"}, {"DEVNAME", "sg0"}, {"DEVPATH", "/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/scsi_generic/sg0"}}},
  };
  const QuietMdadm mdadm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvid::testing::TempDir sysfs;
    write_sysfs(sysfs.path(), c.event.at("DEVPATH"), c.sysfs);
    {
      const auto device = new_device(add_event(c.event));
      run(*device, rule_set(), {}, true, sysfs.path().native());
      EXPECT_EQ(has_entry(*device, "TAGS", "systemd"), c.tagged);
      EXPECT_EQ(has_entry(*device, "CURRENT_TAGS", "systemd"), c.tagged);
      EXPECT_EQ(device->get("SYSTEMD_READY"), c.ready);
      EXPECT_EQ(device->get("SYSTEMD_WANTS"), c.wants);
      EXPECT_EQ(device->get("SYSTEMD_ALIAS"), c.alias);
      EXPECT_EQ(device->get("KORVID_READY_PROBE"), std::nullopt);
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

// Readiness follows the device from one event to the next: the kernel sends
// a "change" when a loop device gets or loses its file, an nbd device is
// connected or disconnected, a dm device gets or loses its table or is
// suspended, an md array starts or stops. A suspend leaves the device as it
// was. The removal still carries the tag, so systemd hears of it.
TEST_F(ShippedRules, ReadinessFollowsEveryChange) {
  using Files = std::map<std::string, std::optional<std::string>>;
  struct Step {
    const char* action;
    Files files;
    std::optional<std::string> ready;
  };
  struct Case {
    const char* name;
    std::string devname;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"loop", "loop3",
       {{"add", {{"size", "0"}}, "0"},
        {"change", {{"size", "2048"}, {"loop/backing_file", "/srv/disk.img"}}, std::nullopt},
        {"change", {{"size", "0"}, {"loop/backing_file", std::nullopt}}, "0"}}},
      {"nbd", "nbd2",
       {{"add", {{"size", "0"}}, "0"}, {"change", {{"size", "2097152"}}, std::nullopt}, {"change", {{"size", "0"}}, "0"}}},
      {"dm", "dm-3",
       {{"add", {{"size", "0"}}, "0"},
        {"change", {{"dm/name", "lin"}, {"dm/uuid", ""}, {"dm/suspended", "0"}}, "0"},
        {"change", {{"size", "16384"}}, std::nullopt},
        {"change", {{"dm/suspended", "1"}}, std::nullopt},
        {"change", {{"dm/suspended", "0"}, {"size", "0"}}, "0"},
        {"change", {{"dm/suspended", "1"}}, "0"}}},
      {"md", "md5",
       {{"add", {{"md/array_state", "clear"}, {"size", "0"}}, "0"},
        {"change", {{"md/array_state", "active"}, {"md/level", "raid0"}, {"size", "4096"}}, std::nullopt},
        {"change", {{"md/array_state", "inactive"}, {"size", "0"}}, "0"}}},
  };
  const QuietMdadm mdadm;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      korvid::testing::TempDir sysfs;
      const Properties event = {{"SUBSYSTEM", "block"}, {"DEVTYPE", "disk"}, {"DEVNAME", c.devname},
                                {"DEVPATH", "/devices/virtual/block/" + c.devname}};
      std::unique_ptr<rule::Environment> device;
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.action);
        write_sysfs(sysfs.path(), event.at("DEVPATH"), step.files);
        Properties now = event;
        now["ACTION"] = step.action;
        if (!device) {
          device = new_device(now);
        } else {
          rule::import_event(*device, "/dev", now);
        }
        run(*device, rule_set(), {}, true, sysfs.path().native());
        EXPECT_EQ(device->get("SYSTEMD_READY"), step.ready);
        EXPECT_TRUE(has_entry(*device, "CURRENT_TAGS", "systemd"));
      }
      Properties gone = event;
      gone["ACTION"] = "remove";
      rule::import_event(*device, "/dev", gone);
      run(*device, rule_set(), {}, true, sysfs.path().native());
      EXPECT_TRUE(has_entry(*device, "CURRENT_TAGS", "systemd"));
      EXPECT_EQ(device->get("KORVID_READY_PROBE"), std::nullopt);
    }
  }
  EXPECT_EQ(log_.lines(), std::vector<std::string>{});
}

}  // namespace
