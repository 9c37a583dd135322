// End-to-end: the built korvidctl run under the name udevadm (a link in a
// temporary directory), against the real daemon and real kernel uevents of
// the mem devices.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon_fixture.hpp"
#include "daemon_requests.hpp"
#include "mem_devices.hpp"

namespace korvid::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int status;
  std::string out, err;
};

// Reads the whole file into a string; a file that cannot be opened yields an empty string, because
// the stream iterator then starts at its end.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Lines "KEY=VALUE" split at the first '=', as `while IFS='=' read -r k v` does.
std::map<std::string, std::string> shell_read(const std::string& text) {
  // A later line with the same key overwrites an earlier one, and a line without '=' maps the
  // whole line to an empty value.
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    // When there is no '=', substr(0, npos) takes the entire line as the key.
    values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
  }
  return values;
}

// Turns a NUL-separated stored list into the space-separated form udevadm prints: trailing NULs
// are dropped, then each inner NUL becomes a space, so "a\0b\0" becomes "a b".
std::string list_text(const std::string& value) {
  std::string text = value;
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

class UdevadmE2E : public DaemonFixture {
 protected:
  UdevadmE2E() : DaemonFixture({.log_filter = "debug", .reannounce_mem_devices = true}) {
    // The link gives korvidctl the program name udevadm, so each run here goes through that name.
    std::filesystem::create_symlink(KORVIDCTL_PATH, bin_ / "udevadm");
  }

  // Runs udevadm with this fixture's device and database roots.
  Outcome udevadm(const std::string& arguments) const {
    const auto err_file = bin_ / "stderr";
    // The roots are single-quoted for the shell, but the arguments are appended unquoted so the
    // shell splits them into words. Stderr goes to a file because popen only captures stdout; each
    // run overwrites that file.
    const std::string command = "KORVID_DEV_ROOT='" + root_.path().string() + "' KORVID_UDEV_ROOT='" +
                                udev_.path().string() + "' " + (bin_ / "udevadm").string() + " " + arguments +
                                " 2>" + err_file.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    // Reads stdout until fread returns 0, which means end of stream or error, so a partial read
    // never stops the loop early.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    // pclose returns a wait status. It is decoded to the exit code, and a run killed by a signal
    // becomes -1.
    const int status = ::pclose(pipe);
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, file_text(err_file)};
  }

  // The stored properties of a device, as GetDevice answers.
  static nlohmann::json stored(const std::string& devpath) {
    // Parsing with exceptions off turns an unparsable reply into a discarded value. Callers then
    // see is_object() fail instead of a thrown exception.
    return nlohmann::json::parse(call(request(kGetDevice, quoted(devpath))), nullptr, false);
  }

  // Temporary directory holding the udevadm link and the captured stderr file.
  TempDir bin_;
};

TEST_F(UdevadmE2E, SettleInfoAndExportDb) {
  rule_file("mem.rules", R"x([ (when: Match("DEVNAME", "null"),
                                do: [Set("KIND", "sink"), Add("SYMLINKS", ["{DEVROOT}/udevadm-test/a"]),
                                     Add("TAGS", "udevadmtest")]) ])x");
  auto daemon = start();
  announce(kMem / "null", "add");
  // After the add is announced, settle must succeed and print nothing on either stream.
  const Outcome waited = udevadm("settle");
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out + waited.err, "");

  const Outcome property = udevadm("info -q property -n /dev/null");
  EXPECT_EQ(property.status, 0) << property.err;
  const auto shown = shell_read(property.out);
  const auto device = stored("/devices/virtual/mem/null");
  ASSERT_TRUE(device.is_object()) << device;
  EXPECT_EQ(shown.at("KIND"), "sink");
  // The node name shown is the stored DEVNODE, which lies under the fixture's device root rather
  // than /dev.
  EXPECT_EQ(shown.at("DEVNAME"), device.at("DEVNODE").get<std::string>());
  EXPECT_EQ(shown.at("DEVNAME"), (root_ / "null").string());
  EXPECT_EQ(shown.at("DEVLINKS"), (root_ / "udevadm-test/a").string());
  // Tags are shown wrapped in colons, so the single tag udevadmtest appears as ":udevadmtest:".
  EXPECT_EQ(shown.at("TAGS"), ":udevadmtest:");
  // Checks every stored key except the three handled above. A hidden key must be absent from the
  // output, and any other key must appear with its list value flattened by list_text.
  for (const auto& [key, value] : device.items()) {
    if (key == "DEVNAME" || key == "TAGS" || key == "CURRENT_TAGS") continue;
    const bool hidden = key == "DEVROOT" || key == "DEVNODE" || key == "SYMLINKS" || key == "OWNER" ||
                        key == "GROUP" || key == "MODE" || key == "ACTION" || key == "SEQNUM" ||
                        key == "SYNTH_UUID" || key.starts_with("SYNTH_ARG_");
    EXPECT_EQ(shown.contains(key), !hidden) << key << " in " << property.out;
    if (!hidden && shown.contains(key)) {
      EXPECT_EQ(shown.at(key), list_text(value.get<std::string>())) << key;
    }
  }

  // Name and symlink queries print paths relative to the device root unless --root is given. With
  // --value only the values are printed, in the order of --property, and -x with -P quotes each
  // value and adds the prefix to its key.
  const struct {
    std::string arguments, out;
  } queries[] = {
      {"info -q path -n /dev/null", "/devices/virtual/mem/null\n"},
      {"info --query=name --name=null", "null\n"},
      {"info -q name -r /sys/devices/virtual/mem/null", (root_ / "null").string() + "\n"},
      {"info --query=symlink --name=null", "udevadm-test/a\n"},
      {"info -q symlink --root -p /devices/virtual/mem/null", (root_ / "udevadm-test/a").string() + "\n"},
      {"info -q property --property=KIND,SUBSYSTEM --value /dev/null", "sink\nmem\n"},
      {"info -q property --property=KIND -x -P X_ /dev/null", "X_KIND='sink'\n"},
  };
  for (const auto& query : queries) {
    const Outcome run = udevadm(query.arguments);
    EXPECT_EQ(run.status, 0) << query.arguments << ": " << run.err;
    EXPECT_EQ(run.out, query.out) << query.arguments;
  }

  const Outcome record = udevadm("info /dev/null");
  EXPECT_EQ(record.status, 0) << record.err;
  // A full record opens with fixed P, N, L and S lines before the E property lines; here L is 0.
  EXPECT_TRUE(record.out.starts_with("P: /devices/virtual/mem/null\nN: null\nL: 0\nS: udevadm-test/a\nE: "))
      << record.out;
  EXPECT_NE(record.out.find("\nE: KIND=sink\n"), std::string::npos) << record.out;
  // Tags come from korvid's store: only null has this one.
  const Outcome tagged = udevadm("trigger --tag-match=udevadmtest --subsystem-match=mem --dry-run --verbose");
  EXPECT_EQ(tagged.status, 0) << tagged.err;
  EXPECT_EQ(tagged.out, "/sys/devices/virtual/mem/null\n");

  const Outcome db = udevadm("info --export-db");
  EXPECT_EQ(db.status, 0) << db.err;
  // The export of the whole database must contain the single-device record unchanged.
  EXPECT_NE(db.out.find(record.out), std::string::npos) << db.out;

  // An unknown device path exits with 1, prints nothing on stdout and writes exactly one stderr
  // line.
  const Outcome missing = udevadm("info -q path /devices/virtual/mem/none");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  // Interrupting the daemon must end it with exit code 0.
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(UdevadmE2E, ControlReloadsPingsAndSetsTheLogLevel) {
  auto daemon = start();
  const Outcome ping = udevadm("control --ping");
  EXPECT_EQ(ping.status, 0) << ping.err;
  const Outcome level = udevadm("control --log-level=info");
  EXPECT_EQ(level.status, 0) << level.err;
  // The new level only counts as applied once the daemon itself logs the new filter.
  EXPECT_TRUE(daemon->wait_for_line("Log filter set to \"info\""));
  const Outcome queue = udevadm("control --stop-exec-queue");
  EXPECT_EQ(queue.status, 0) << queue.err;

  // A rule that appears only after the reload takes effect.
  rule_file("late.rules", R"x([ (when: Match("DEVNAME", "full"), do: [Set("RELOADED", "yes")]) ])x");
  const Outcome reload = udevadm("control --reload");
  EXPECT_EQ(reload.status, 0) << reload.err;
  announce(kMem / "full", "add");
  ASSERT_EQ(udevadm("settle").status, 0);
  // value() falls back to "" when the key is absent, so a missing RELOADED fails the comparison.
  EXPECT_EQ(stored("/devices/virtual/mem/full").value("RELOADED", ""), "yes");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(UdevadmE2E, TriggerWritesTheUeventFileAndSettles) {
  rule_file("mem.rules", R"x([ (when: All([Match("DEVNAME", "null"), Match("ACTION", "change")]),
                                do: [Set("SEEN_CHANGE", "yes")]) ])x");
  auto daemon = start();
  announce(kMem / "null", "add");
  ASSERT_EQ(udevadm("settle").status, 0);
  ASSERT_TRUE(stored("/devices/virtual/mem/null").is_object());
  // Only the add has been seen, and the rule matches change events only, so the key is still
  // unset.
  EXPECT_EQ(stored("/devices/virtual/mem/null").value("SEEN_CHANGE", ""), "");

  // A dry run lists the matching sysfs path without writing to the uevent file.
  const Outcome dry = udevadm("trigger --action=change --sysname-match=null --subsystem-match=mem --dry-run -v");
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "/sys/devices/virtual/mem/null\n");

  const Outcome trigger = udevadm("trigger --action=change --sysname-match=null --subsystem-match=mem --settle");
  EXPECT_EQ(trigger.status, 0) << trigger.err;
  EXPECT_EQ(trigger.out + trigger.err, "");
  // --settle returned after korvid had handled the change.
  EXPECT_EQ(stored("/devices/virtual/mem/null").value("SEEN_CHANGE", ""), "yes");
  // The stored ACTION follows the latest event handled for the device.
  EXPECT_EQ(stored("/devices/virtual/mem/null").value("ACTION", ""), "change");
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(UdevadmE2E, SettleGivesUpWhileARuleSleeps) {
  const auto marker = rules_.path() / "marker";
  // The rule runs only for a change of zero. It creates the marker and then keeps the event busy
  // for about 6 seconds.
  rule_file("slow.rules", R"([ (when: All([Match("ACTION", "change"), Match("DEVNAME", "zero")]),
                                do: [Command("touch )" + marker.string() + R"( && sleep 6")]) ])");
  auto daemon = start();
  announce(kMem / "zero", "add");
  ASSERT_EQ(udevadm("settle").status, 0);
  // The queue may not be empty on the first try, so a zero-timeout settle is retried until it
  // succeeds.
  EXPECT_TRUE(eventually([&] { return udevadm("settle --timeout=0").status == 0; }));

  announce(kMem / "zero", "change");
  // Once the marker exists, the slow command is running and the event queue is busy.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // The rule sleeps for 6 seconds more: only an existing file ends this one in time.
  const Outcome exists = udevadm("settle --timeout=1 --exit-if-exists=" + marker.string());
  EXPECT_EQ(exists.status, 0) << exists.err;
  // A file that appears while settle waits ends the wait too.
  const auto appears = rules_.path() / "appears";
  // Creates the file 300 ms into a settle that may wait up to 2 seconds, so the file appears
  // during the wait.
  std::thread maker([&] {
    std::this_thread::sleep_for(300ms);
    std::ofstream(appears) << "";
  });
  const Outcome appeared = udevadm("settle --timeout=2 --exit-if-exists=" + appears.string());
  maker.join();
  EXPECT_EQ(appeared.status, 0) << appeared.err;
  // A zero timeout against the busy queue must fail at once with exactly one error line.
  const Outcome busy = udevadm("settle -t 0");
  EXPECT_EQ(busy.status, 1) << busy.err;
  EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;

  // One second is far shorter than the remaining sleep, so settle must fail and report the daemon
  // as busy.
  const Outcome waited = udevadm("settle --timeout=1");
  EXPECT_EQ(waited.status, 1) << waited.err;
  EXPECT_NE(waited.err.find("korvid is still busy"), std::string::npos) << waited.err;
  EXPECT_EQ(std::count(waited.err.begin(), waited.err.end(), '\n'), 1) << waited.err;
  // A file that never appears does not end the wait early, so the timeout still fails the run.
  const Outcome missing = udevadm("settle --timeout=1 --exit-if-exists=" + (rules_ / "none").string());
  EXPECT_EQ(missing.status, 1) << missing.err;
  // Thirty seconds outlasts the 6-second sleep, so this settle ends when the queue drains.
  const Outcome done = udevadm("settle --timeout=30");
  EXPECT_EQ(done.status, 0) << done.err;
  // Unrelated kernel events may come in between: empty at some moment.
  EXPECT_TRUE(eventually([&] { return udevadm("settle --timeout=0").status == 0; }));
  EXPECT_EQ(daemon->interrupt(), std::optional<int>(0));
}

TEST_F(UdevadmE2E, NoDaemon) {
  // No daemon is started here. Each of these commands must fail with exit code 3 and a single-line
  // connection error.
  for (const char* arguments : {"settle", "control --reload", "info --export-db"}) {
    const Outcome run = udevadm(arguments);
    EXPECT_EQ(run.status, 3) << arguments;
    EXPECT_NE(run.err.find("cannot connect to korvid (is the daemon running?)"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace korvid::testing
