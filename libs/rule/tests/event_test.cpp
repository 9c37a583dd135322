/*
 * Tests how an event's key/value pairs become a device's Environment. import_event copies the
 * pairs in order, then derives DEVNODE from the device root and DEVNAME. set_device_root and
 * set_devnode are also checked on their own, and settle_event_tags merges a pass's tags with the
 * ones held before it. Each test builds a fresh Environment, seeds it, calls one function and
 * compares the result through properties_of. Keys an event brings are tracked as the kernel's,
 * apart from keys a rule set, and a later import drops the kernel keys its event lacks.
 */
#include "rule/event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/text_map.hpp"

namespace rule {
namespace {

using Props = std::map<std::string, std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the snapshot into a std::map, so comparisons go by key whatever order snapshot() lists
// entries in.
Props properties_of(const Environment& env) {
  const auto snapshot = env.snapshot();
  return Props(snapshot.begin(), snapshot.end());
}

// DEVNODE is dev_root + "/" + DEVNAME, joined as written: "/tmp/d/" and "sda" give "/tmp/d//sda",
// and an empty root gives "/sda". Without DEVNAME in the event, no DEVNODE is added.
TEST(ImportEvent, CopiesThePropertiesInOrderThenDerivesDevnode) {
  struct Case {
    std::string name;
    std::string dev_root;
    Props before;  // what the device's environment already holds
    Pairs event;
    Props expected;
  };
  // Pairs apply in order, so in "a later pair wins" DEVNAME ends as "sdb", X as "2", and DEVNODE
  // follows the last DEVNAME. An event's own DEVNODE is overwritten by the derived one.
  const std::vector<Case> cases = {
      {"a new device",
       "/dev",
       {},
       {{"ACTION", "add"}, {"DEVNAME", "sda"}, {"MAJOR", "8"}},
       {{"ACTION", "add"}, {"DEVNAME", "sda"}, {"MAJOR", "8"}, {"DEVNODE", "/dev/sda"}}},
      {"a name with directories", "/dev", {}, {{"DEVNAME", "bus/usb/001/002"}},
       {{"DEVNAME", "bus/usb/001/002"}, {"DEVNODE", "/dev/bus/usb/001/002"}}},
      {"the root is joined as written", "/tmp/d/", {}, {{"DEVNAME", "sda"}},
       {{"DEVNAME", "sda"}, {"DEVNODE", "/tmp/d//sda"}}},
      {"an empty root", "", {}, {{"DEVNAME", "sda"}}, {{"DEVNAME", "sda"}, {"DEVNODE", "/sda"}}},
      {"without DEVNAME there is no DEVNODE", "/dev", {}, {{"ACTION", "add"}}, {{"ACTION", "add"}}},
      {"a later pair wins", "/dev", {}, {{"DEVNAME", "sda"}, {"X", "1"}, {"DEVNAME", "sdb"}, {"X", "2"}},
       {{"DEVNAME", "sdb"}, {"X", "2"}, {"DEVNODE", "/dev/sdb"}}},
      {"an event's DEVNODE gives way to the derived one", "/dev", {}, {{"DEVNODE", "/elsewhere"}, {"DEVNAME", "sda"}},
       {{"DEVNAME", "sda"}, {"DEVNODE", "/dev/sda"}}},
      {"a registered device takes the event over what it held", "/dev",
       {{"DEVROOT", "/dev"}, {"DEVNAME", "sda"}, {"DEVNODE", "/dev/sda"}, {"GROUP", "disk"}, {"ACTION", "add"}},
       {{"ACTION", "change"}, {"DEVNAME", "sdb"}},
       {{"DEVROOT", "/dev"}, {"DEVNAME", "sdb"}, {"DEVNODE", "/dev/sdb"}, {"GROUP", "disk"}, {"ACTION", "change"}}},
      {"a registered device keeps its DEVNODE when the event has no DEVNAME", "/dev",
       {{"DEVNODE", "/dev/sda"}, {"ACTION", "add"}},
       {{"ACTION", "change"}},
       {{"DEVNODE", "/dev/sda"}, {"ACTION", "change"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    // Seeded with set, not set_from_kernel, so these keys are not the kernel's and survive an
    // import whose event does not name them, as GROUP and DEVROOT do.
    for (const auto& [key, value] : c.before) env.set(key, value);
    import_event(env, c.dev_root, c.event);
    EXPECT_EQ(properties_of(env), c.expected);
  }
}

// What the kernel sends with one event is replaced by what it sends with
// the next; what a rule set, also over a kernel key, stays.
TEST(ImportEvent, KernelKeysOfTheLastEventThatThisOneLacksGo) {
  Environment env;
  // This import marks all seven keys as the kernel's. DEVNODE, derived from DEVNAME, is not among
  // them.
  import_event(env, "/dev",
               Pairs{{"ACTION", "change"}, {"DEVNAME", "dm-0"}, {"DM_COOKIE", "4194361"}, {"SYNTH_UUID", "0"},
                     {"SYNTH_ARG_A", "1"}, {"DM_NAME", "lin"}, {"RESIZE", "1"}});
  // kernel_keys lists names in byte order, not in the order the event gave them.
  EXPECT_EQ(env.kernel_keys(),
            (std::vector<std::string>{"ACTION", "DEVNAME", "DM_COOKIE", "DM_NAME", "RESIZE", "SYNTH_ARG_A",
                                      "SYNTH_UUID"}));
  // The rules' pass: a built-in sets DM_NAME as the kernel did, a rule
  // changes RESIZE, another sets its own property.
  env.set("DM_NAME", "lin");
  // A set takes a key away from the kernel even with the same value, as DM_NAME shows: it survives
  // the next import although that event lacks it.
  env.set("RESIZE", "handled");
  // add stores each value followed by a NUL, so SYMLINKS holds 15 characters plus one NUL, 16
  // bytes.
  env.add("SYMLINKS", "/dev/mapper/lin");
  // DM_COOKIE, SYNTH_UUID and SYNTH_ARG_A were only the kernel's and this event lacks them, so
  // they go.
  import_event(env, "/dev", Pairs{{"ACTION", "change"}, {"DEVNAME", "dm-0"}});
  EXPECT_EQ(properties_of(env), (Props{{"ACTION", "change"},
                                       {"DEVNAME", "dm-0"},
                                       {"DEVNODE", "/dev/dm-0"},
                                       {"DM_NAME", "lin"},
                                       {"RESIZE", "handled"},
                                       {"SYMLINKS", std::string("/dev/mapper/lin\0", 16)}}));
  EXPECT_EQ(env.kernel_keys(), (std::vector<std::string>{"ACTION", "DEVNAME"}));
  // A copy keeps what is the kernel's.
  const Environment copy = env;
  EXPECT_EQ(copy.kernel_keys(), env.kernel_keys());
  // Keys stored inline (not well known) and well-known ones read back the same.
  Environment long_keys;
  const std::string key(300, 'K');
  long_keys.set_from_kernel(key, "v");
  long_keys.set_from_kernel("MAJOR", "8");
  EXPECT_EQ(long_keys.get(key), "v");
  // The 300-byte key of 'K's sorts before "MAJOR" because 'K' precedes 'M'.
  EXPECT_EQ(long_keys.kernel_keys(), (std::vector<std::string>{key, "MAJOR"}));
}

// The daemon hands over a kernel event's property map, korvidctl test a
// vector; views into a buffer work as well.
TEST(ImportEvent, TakesAnyRangeOfPairs) {
  const Props expected = {{"DEVNAME", "ttyS0"}, {"SUBSYSTEM", "tty"}, {"DEVNODE", "/dev/ttyS0"}};

  korvid::TextMap<std::string> map = {{"DEVNAME", "ttyS0"}, {"SUBSYSTEM", "tty"}};
  Environment from_map;
  import_event(from_map, "/dev", map);
  EXPECT_EQ(properties_of(from_map), expected);

  // Keys and values lie back to back in one buffer: DEVNAME at 0–7, ttyS0 at 7–12, SUBSYSTEM at
  // 12–21, tty at 21–24. The views point into buffer, which outlives the import.
  const std::string buffer = "DEVNAMEttyS0SUBSYSTEMtty";
  const std::string_view text = buffer;
  const std::vector<std::pair<std::string_view, std::string_view>> views = {
      {text.substr(0, 7), text.substr(7, 5)}, {text.substr(12, 9), text.substr(21, 3)}};
  Environment from_views;
  import_event(from_views, "/dev", views);
  EXPECT_EQ(properties_of(from_views), expected);
}

// set_device_root writes only DEVROOT, and because it runs before the import, an event carrying
// DEVROOT overwrites it.
TEST(SetDeviceRoot, ComesFirstSoThatTheEventCanReplaceIt) {
  Environment env;
  set_device_root(env, "/tmp/devroot");
  EXPECT_EQ(properties_of(env), (Props{{"DEVROOT", "/tmp/devroot"}}));
  import_event(env, "/tmp/devroot", Pairs{{"DEVNAME", "null"}});
  EXPECT_EQ(properties_of(env),
            (Props{{"DEVROOT", "/tmp/devroot"}, {"DEVNAME", "null"}, {"DEVNODE", "/tmp/devroot/null"}}));
  import_event(env, "/tmp/devroot", Pairs{{"DEVROOT", "/from/the/event"}});
  EXPECT_EQ(env.get("DEVROOT"), "/from/the/event");
}

// Without DEVNAME, set_devnode writes nothing and keeps an existing DEVNODE. With it, DEVNODE is
// rebuilt from the root and DEVNAME.
TEST(SetDevnode, FollowsDevnameAndLeavesDevnodeAloneWithoutIt) {
  Environment env;
  set_devnode(env, "/dev");
  EXPECT_EQ(properties_of(env), Props{});
  env.set("DEVNODE", "/dev/kept");
  set_devnode(env, "/dev");
  EXPECT_EQ(env.get("DEVNODE"), "/dev/kept");
  env.set("DEVNAME", "input/event3");
  set_devnode(env, "/dev");
  EXPECT_EQ(env.get("DEVNODE"), "/dev/input/event3");
}

// TAGS accumulates across events, CURRENT_TAGS is this pass's alone.
TEST(SettleEventTags, KeepsEarlierTagsAndNamesThisPassesOnes) {
  // TAGS values are NUL-terminated lists. settle_event_tags gets TAGS as it was before the pass,
  // along with the environment as the rules left it.
  struct Case {
    std::string name;
    std::optional<std::string> before;              // TAGS before the pass
    std::function<void(Environment&)> rules;        // what the pass did
    std::optional<std::string> tags, current_tags;  // afterwards
  };
  using namespace std::string_literals;
  // With "seat\0" before and a pass adding seat, uaccess, uaccess, TAGS keeps one of each and
  // CURRENT_TAGS names both. A pass adding nothing keeps TAGS and drops CURRENT_TAGS.
  const std::vector<Case> cases = {
      {"first tags", std::nullopt,
       [](Environment& env) {
         env.add("TAGS", "seat");
         env.add("TAGS", "uaccess");
       },
       "seat\0uaccess\0"s, "seat\0uaccess\0"s},
      {"no tags at all", std::nullopt, [](Environment&) {}, std::nullopt, std::nullopt},
      {"a later pass adds none: the device keeps its tags", "seat\0"s, [](Environment&) {}, "seat\0"s, std::nullopt},
      {"a tag given again appears once", "seat\0"s,
       [](Environment& env) {
         env.add("TAGS", "seat");
         env.add("TAGS", "uaccess");
         env.add("TAGS", "uaccess");
       },
       "seat\0uaccess\0"s, "seat\0uaccess\0"s},
      {"a rule that sets TAGS replaces the list", "seat\0"s,
       [](Environment& env) { env.set("TAGS", "other\0"s); }, "other\0"s, "other\0"s},
      {"a rule that unsets TAGS drops them", "seat\0"s, [](Environment& env) { env.unset("TAGS"); }, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env;
    if (c.before) env.set("TAGS", *c.before);
    // No case expects "stale" afterwards, so settle_event_tags replaces or removes an earlier
    // pass's CURRENT_TAGS.
    env.set("CURRENT_TAGS", "stale\0");  // an earlier pass's
    c.rules(env);
    settle_event_tags(c.before, env);
    EXPECT_EQ(env.get("TAGS"), c.tags);
    EXPECT_EQ(env.get("CURRENT_TAGS"), c.current_tags);
  }
}

}  // namespace
}  // namespace rule
