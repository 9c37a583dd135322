// Device-mapper support: DM_COOKIE decoding, LVM names, the dm built-in over
// a fake sysfs tree, when a probe is refused, and completing a cookie on a
// semaphore made the way libdevmapper makes it.

#include "builtin/device_mapper.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cookie_semaphore.hpp"
#include "temp_dir.hpp"

namespace builtin {
namespace {

namespace fs = std::filesystem;
using Props = std::map<std::string, std::string>;

// Copies the outcome's set pairs into a sorted map, so a test can compare them whatever order the
// built-in emits them in; if a key were set twice, the map would keep the first value.
Props props(const rule::BuiltinOutcome& outcome) { return Props(outcome.set.begin(), outcome.set.end()); }

// Builds DM_COOKIE text as the decimal of flags in the high 16 bits and base in the low 16. Flags
// 0x0060 and base 0x1234 give 0x00601234, printed as "6296116". The cast to 32 bits keeps the
// shift from overflowing a promoted int when a flag at 0x8000 is set.
std::string cookie_text(std::uint16_t flags, std::uint16_t base) {
  return std::to_string(static_cast<std::uint32_t>(flags) << 16 | base);
}

TEST(DmCookie, ParsesTheBaseAndTheFlags) {
  struct Case {
    std::string text;
    bool valid;
    std::uint16_t base, flags;
  };
  // A cookie is a 32-bit unsigned decimal with nothing around it. "4294967295" splits into base
  // 0xFFFF and flags 0xFFFF. 2^32, a sign, a space, hex digits and empty text are refused, and so
  // is 0, which carries neither base nor flags.
  const std::vector<Case> cases = {
      {"1", true, 1, 0},
      {cookie_text(0x0060, 0x1234), true, 0x1234, 0x0060},
      {"4294967295", true, 0xFFFF, 0xFFFF},
      {"0", false, 0, 0},                       // no cookie at all
      {cookie_text(0x0043, 0), true, 0, 0x0043},  // flags, and a tool that does not wait
      {"4294967296", false, 0, 0},              // beyond 32 bits
      {"", false, 0, 0},
      {"12ab", false, 0, 0},
      {"-5", false, 0, 0},
      {" 5", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DmCookie> cookie = parse_dm_cookie(c.text);
    ASSERT_EQ(cookie.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(cookie->base, c.base);
    EXPECT_EQ(cookie->flags, c.flags);
    // The semaphore key puts the base under a fixed high half: base 0x1234 gives 0x0D4D1234, and
    // base 0 gives 0x0D4D0000.
    EXPECT_EQ(cookie->key(), 0x0D4D0000u | c.base);
    // Only a nonzero base means a tool waits; flags alone, as with flags 0x0043 and base 0, name
    // no semaphore.
    EXPECT_EQ(cookie->waits(), c.base != 0);
  }
}

TEST(DmCookie, FlagPropertiesLeaveUndefinedBitsOut) {
  // No flag bits give an empty list, not names with the value 0.
  EXPECT_EQ(dm_flag_properties(0), std::vector<std::string>{});
  EXPECT_EQ(dm_flag_properties(kDmDisableDiskRules | kDmDisableOtherRules | kDmPrimarySource),
            (std::vector<std::string>{"DM_UDEV_DISABLE_DISK_RULES_FLAG", "DM_UDEV_DISABLE_OTHER_RULES_FLAG",
                                      "DM_UDEV_PRIMARY_SOURCE_FLAG"}));
  // 0x0080 is no flag of libdevmapper's; the subsystem flags are.
  EXPECT_EQ(dm_flag_properties(0x0080 | 0x0100 | 0x8000),
            (std::vector<std::string>{"DM_SUBSYSTEM_UDEV_FLAG0", "DM_SUBSYSTEM_UDEV_FLAG7"}));
  // With all 16 bits set the list equals the no-argument form, so that form holds every name a
  // cookie can produce; the tests below use it to see which flags an outcome unsets.
  EXPECT_EQ(dm_flag_properties(0xFFFF).size(), dm_flag_properties().size());
}

TEST(DmCookie, FlagsComeFromTheEventsCookieElseFromTheStoredProperties) {
  rule::Environment env;
  env.set("DM_UDEV_DISABLE_OTHER_RULES_FLAG", "1");
  env.set("DM_UDEV_LOW_PRIORITY_FLAG", "0");
  // Without DM_COOKIE the flags come from the stored properties: a value "1" counts and "0" does
  // not, so only the disable-other-rules bit results.
  EXPECT_EQ(dm_flags_of(env), kDmDisableOtherRules);
  env.set("DM_COOKIE", cookie_text(kDmPrimarySource, 7));
  // A cookie that parses wins outright: the stored disable-other-rules flag is not merged into its
  // flags.
  EXPECT_EQ(dm_flags_of(env), kDmPrimarySource);
  env.set("DM_COOKIE", cookie_text(kDmDisableDiskRules, 0));
  // A cookie with base 0 still supplies its flags; it need not name a semaphore to be read.
  EXPECT_EQ(dm_flags_of(env), kDmDisableDiskRules);
  env.set("DM_COOKIE", "garbage");
  // Text that does not parse falls back to the stored properties rather than giving no flags.
  EXPECT_EQ(dm_flags_of(env), kDmDisableOtherRules);
}

TEST(LvmName, SplitsOnSingleDashesAndUndoublesTheOthers) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> parts;  // vg, lv, layer
  };
  using V = std::vector<std::string>;
  // A doubled dash is a literal dash and a single one separates, so "vg--a-lv--x" splits into
  // "vg-a" and "lv-x". In "a---b" the first pair is a literal dash and the third dash separates.
  // Two or three non-empty parts are needed: an empty part at either end, or a fourth part, gives
  // no split.
  const std::vector<Case> cases = {
      {"vg0-root", V{"vg0", "root", ""}},
      {"vg--a-lv--x", V{"vg-a", "lv-x", ""}},
      {"vg-pool-tpool", V{"vg", "pool", "tpool"}},
      {"a---b", V{"a-", "b", ""}},
      {"plain", std::nullopt},
      {"-lv", std::nullopt},
      {"vg-", std::nullopt},
      {"vg-lv-", std::nullopt},
      {"a-b-c-d", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<LvmName> split = split_lvm_name(c.name);
    ASSERT_EQ(split.has_value(), c.parts.has_value());
    if (split) {
      // The layer is an empty string, not absent, when the name has two parts.
      EXPECT_EQ((V{split->vg, split->lv, split->layer}), *c.parts);
    }
  }
}

// Lays out one device-mapper block device below a temporary root the way sysfs shows it. The
// built-in then reads dm/name, dm/uuid, dm/suspended and size as files.
class FakeDm : public ::testing::Test {
 protected:
  static constexpr const char* kDevpath = "/devices/virtual/block/dm-0";

  void SetUp() override { fs::create_directories(dir() / "dm"); }
  // substr(1) drops the devpath's leading slash; appending an absolute path with / would replace
  // the root instead of going below it.
  fs::path dir() const { return root_.path() / std::string(kDevpath).substr(1); }
  // Each value ends in a newline, as sysfs prints it, so the code under test has to strip it.
  void file(const std::string& name, const std::string& text) { std::ofstream(dir() / name) << text << "\n"; }
  SysfsTree tree() const { return SysfsTree(root_.path().string()); }

  korvid::testing::TempDir root_;
};

TEST_F(FakeDm, ReadsNameUuidStateAndTheLvmParts) {
  file("dm/name", "vg--a-lv--x");
  file("dm/uuid", "LVM-abcdef");
  file("dm/suspended", "0");
  file("size", "16384");
  const rule::BuiltinOutcome outcome = device_mapper(tree(), kDevpath, std::nullopt);
  // A nonzero size counts as a loaded table. The LVM parts appear with this "LVM-" uuid, and the
  // empty layer adds no property.
  EXPECT_EQ(props(outcome), (Props{{"DM_NAME", "vg--a-lv--x"},
                                   {"DM_NAME_ENC", "vg--a-lv--x"},
                                   {"DM_UUID", "LVM-abcdef"},
                                   {"DM_UUID_ENC", "LVM-abcdef"},
                                   {"DM_VG_NAME", "vg-a"},
                                   {"DM_LV_NAME", "lv-x"},
                                   {"DM_SUSPENDED", "0"},
                                   {"DM_TABLE_LOADED", "1"}}));
  // Without a cookie, the flags of an earlier event stay.
  for (const std::string& flag : dm_flag_properties())
    EXPECT_EQ(std::count(outcome.unset.begin(), outcome.unset.end(), flag), 0) << flag;
}

TEST_F(FakeDm, NamesThatCouldLeaveADirectoryAreEncodedForLinks) {
  file("dm/name", "a b/..");
  file("size", "0");
  file("dm/suspended", "1");
  const Props set = props(device_mapper(tree(), kDevpath, std::nullopt));
  EXPECT_EQ(set.at("DM_NAME"), "a b/..");
  // Space and slash become \x20 and \x2f, so the encoded name stays a single path component; the
  // dots are left as they are.
  EXPECT_EQ(set.at("DM_NAME_ENC"), "a\\x20b\\x2f..");
  EXPECT_EQ(set.count("DM_UUID"), 0u);
  EXPECT_EQ(set.count("DM_VG_NAME"), 0u);  // not an LVM uuid
  EXPECT_EQ(set.at("DM_SUSPENDED"), "1");
  // A size of 0 means no table is loaded.
  EXPECT_EQ(set.at("DM_TABLE_LOADED"), "0");
}

TEST_F(FakeDm, ACookieReplacesTheFlagsOfEarlierEvents) {
  file("dm/name", "crypt");
  // Bit 0x0080 sits among the flags but is no defined flag, so it adds no property.
  const rule::BuiltinOutcome outcome =
      device_mapper(tree(), kDevpath, cookie_text(kDmDisableOtherRules | 0x0080 | kDmPrimarySource, 9));
  // With a cookie, every flag name is unset first and then the cookie's own flags are set to "1",
  // so no flag of an earlier event survives.
  for (const std::string& flag : dm_flag_properties())
    EXPECT_EQ(std::count(outcome.unset.begin(), outcome.unset.end(), flag), 1) << flag;
  const Props set = props(outcome);
  EXPECT_EQ(set.at("DM_UDEV_DISABLE_OTHER_RULES_FLAG"), "1");
  EXPECT_EQ(set.at("DM_UDEV_PRIMARY_SOURCE_FLAG"), "1");
  // A flag the cookie lacks is left unset rather than set to "0".
  EXPECT_EQ(set.count("DM_UDEV_DISABLE_DISK_RULES_FLAG"), 0u);

  // A cookie that names no semaphore still clears the old flags.
  const rule::BuiltinOutcome bad = device_mapper(tree(), kDevpath, std::string("junk"));
  EXPECT_EQ(std::count(bad.unset.begin(), bad.unset.end(), "DM_UDEV_PRIMARY_SOURCE_FLAG"), 1);
  EXPECT_EQ(props(bad).count("DM_UDEV_PRIMARY_SOURCE_FLAG"), 0u);
}

TEST_F(FakeDm, ADeviceWithoutDmNameIsNoDmDevice) {
  fs::remove_all(dir() / "dm");
  // Without dm/name the built-in returns a wholly empty outcome, even when given a cookie with
  // base 3.
  EXPECT_EQ(device_mapper(tree(), kDevpath, cookie_text(0, 3)), rule::BuiltinOutcome{});
}

TEST_F(FakeDm, ProbesAreRefusedForSuspendedEmptyOrExcludedDevices) {
  struct Case {
    std::string name, suspended, size;
    std::uint16_t flags;
    std::optional<bool> clears;  // none: probed
  };
  // The expected clears is true only for a device with no table (size 0), and false for a
  // suspended device or a disable-rules flag. The primary-source flag alone refuses nothing.
  const std::vector<Case> cases = {
      {"live", "0", "2048", 0, std::nullopt},
      {"primary source only", "0", "2048", kDmPrimarySource, std::nullopt},
      {"suspended", "1", "2048", 0, false},
      {"no table", "0", "0", 0, true},
      {"disk rules off", "0", "2048", kDmDisableDiskRules, false},
      {"other rules off", "0", "2048", kDmDisableOtherRules, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rewrites the same two files, so no case depends on what the previous one left
    // behind.
    file("dm/suspended", c.suspended);
    file("size", c.size);
    const std::optional<ProbeSkip> skip = probe_refusal(tree(), kDevpath, c.flags);
    ASSERT_EQ(skip.has_value(), c.clears.has_value());
    if (skip) {
      EXPECT_EQ(skip->clears, *c.clears);
      // Every refusal carries a non-empty reason.
      EXPECT_FALSE(skip->why.empty());
    }
  }
}

// LUKS on an LVM volume: reading the crypt device would hang on the
// suspended volume below it. The slaves/ links are read, never followed.
TEST_F(FakeDm, ADeviceStackedOnASuspendedDeviceIsNotProbed) {
  file("dm/suspended", "0");
  file("size", "2048");
  const fs::path block = root_.path() / "devices/virtual/block";
  fs::create_directories(block / "dm-1/dm");
  std::ofstream(block / "dm-1/dm/suspended") << "1\n";
  fs::create_directories(dir() / "slaves");
  // The link is relative, as sysfs writes it: from dm-0/slaves it climbs to block/ and names dm-1.
  fs::create_symlink("../../dm-1", dir() / "slaves/dm-1");
  const std::optional<ProbeSkip> skip = probe_refusal(tree(), kDevpath, 0);
  ASSERT_TRUE(skip);
  // A suspended lower device refuses with clears false, just as a suspended device itself does.
  EXPECT_FALSE(skip->clears);

  std::ofstream(block / "dm-1/dm/suspended") << "0\n";
  // Once the lower device resumes, nothing refuses.
  EXPECT_FALSE(probe_refusal(tree(), kDevpath, 0));
  // A loop of links (a broken tree) ends.
  fs::create_directories(block / "dm-1/slaves");
  // Now dm-0 and dm-1 each list the other under slaves/. The walk must still return, here with no
  // refusal.
  fs::create_symlink("../../dm-0", block / "dm-1/slaves/dm-0");
  EXPECT_FALSE(probe_refusal(tree(), kDevpath, 0));
}

// libdevmapper's tool takes its own 1 away and waits for 0, which the
// device manager's completion brings.
class CookieCompletion : public ::testing::Test {
 protected:
  // Stops each test at once when the helper could not make a semaphore, so no test runs against an
  // invalid key.
  void SetUp() override { ASSERT_TRUE(semaphore_.valid()) << "no free semaphore key"; }
  korvid::testing::CookieSemaphore semaphore_;
};

TEST_F(CookieCompletion, DecrementsOnceAndNeverWaits) {
  // The helper starts the semaphore at 2, so two completions bring it to 0.
  ASSERT_EQ(semaphore_.value(), 2);
  // Extra flag bits, including the undefined 0x0080, do not change which semaphore the cookie
  // names.
  const std::string cookie = semaphore_.cookie(kDmDisableLibraryFallback | kDmPrimarySource | 0x0080);
  // Each completion lowers the value by exactly one.
  ASSERT_TRUE(complete_dm_cookie(cookie));
  EXPECT_EQ(semaphore_.value(), 1);
  ASSERT_TRUE(complete_dm_cookie(cookie));
  EXPECT_EQ(semaphore_.value(), 0);
  // A cookie completed too often fails at once rather than block korvid.
  const auto again = complete_dm_cookie(cookie);
  ASSERT_FALSE(again);
  // EAGAIN shows that the decrement is tried without waiting; the value stays at 0.
  EXPECT_EQ(again.error().error, EAGAIN);
  EXPECT_EQ(semaphore_.value(), 0);
}

TEST_F(CookieCompletion, CookiesThatNameNoSemaphoreFail) {
  const std::string cookie = semaphore_.cookie();
  // Removing the semaphore leaves a well-formed cookie whose key names nothing.
  semaphore_.remove();
  const auto gone = complete_dm_cookie(cookie);
  ASSERT_FALSE(gone);
  // The failure carries ENOENT, and its message contains the cookie text.
  EXPECT_EQ(gone.error().error, ENOENT);
  EXPECT_NE(gone.error().text.find(cookie), std::string::npos);

  // A tool that runs without synchronisation waits for nothing.
  EXPECT_TRUE(complete_dm_cookie(cookie_text(0x0043, 0)));

  // Malformed text fails with error 0, which sets a parse failure apart from a system error code.
  // "0" counts as malformed here, unlike a cookie that has flags but base 0.
  for (const std::string text : {"0", "junk", "4294967296", ""}) {
    const auto malformed = complete_dm_cookie(text);
    ASSERT_FALSE(malformed) << text;
    EXPECT_EQ(malformed.error().error, 0) << text;
  }
}

}  // namespace
}  // namespace builtin
