#include "node_attributes.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace korvid::node_attributes {
namespace {

// Captures the lines of korvid::util as "LEVEL message".
class UtilTest : public ::testing::Test {
 protected:
  // The lines since the previous call.
  std::vector<std::string> messages() {
    auto result = log_.lines_of("korvid::util");
    log_.clear();
    return result;
  }
  korvid::testing::LogCapture log_{"korvid::util=debug"};
};

TEST_F(UtilTest, ParseMode) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::uint16_t> mode;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"0o660", 0660}, {"0o0660", 0660}, {"0o+644", 0644},
      {"0o177777", 0177777}, {"0o0", 0}, {"0o200000", std::nullopt}, {"0660", std::nullopt},
      {"660", std::nullopt}, {"0o", std::nullopt}, {"0o+", std::nullopt}, {"0o-1", std::nullopt},
      {"0o8", std::nullopt}, {"0o 660", std::nullopt}, {"", std::nullopt},
      {"0o7777777777777777777777", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_mode(c.text), c.mode) << c.text.value_or("<none>");
    const auto warnings = messages();
    if (!c.text || c.mode) {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{"WARN Invalid mode \"" + *c.text + "\", fallbacking to the default value"});
    }
  }
}

// A rule set that sets OWNER and GROUP to `name`.
rule::RuleSet naming(const std::string& name) {
  rule::Rule rule;
  for (const char* key : {"OWNER", "GROUP"})
    rule.actions.push_back(
        rule::Action{rule::action::Set{rule::TextValue::literal(key), rule::TextValue::literal(name)}});
  rule::RuleSet set;
  set.files.push_back(rule::RuleFile{"test.rules", {rule}});
  return set;
}

// Ids resolve the same from the table made when the rules load as by a
// lookup at the time, with the same warnings once each.
TEST_F(UtilTest, ResolveUserAndGroup) {
  const struct {
    std::optional<std::string> text;
    std::optional<std::uint32_t> id;
    std::optional<std::string> warned;  // the text as the WARN line shows it; none: no warning
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"1000", 1000, std::nullopt},
      {"+0", 0, std::nullopt},
      {"4294967295", 4294967295u, std::nullopt},
      {"root", 0, std::nullopt},
      {"-1", 0, "-1"},
      {"", 0, ""},
      {"no-such-account-korvid", 0, "no-such-account-korvid"},
      // The log escapes control characters.
      {std::string("root\0x", 6), 0, "root\\x00x"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.value_or("<none>");
    const std::vector<std::string> expected_warnings =
        c.warned ? std::vector<std::string>{"WARN Unrecognized user \"" + *c.warned + "\", fallbacking to root",
                                           "WARN Unrecognized group \"" + *c.warned + "\", fallbacking to root"}
                : std::vector<std::string>{};
    const Owners looked = look_up_owners(c.text, c.text);
    EXPECT_EQ(looked.uid, c.id) << shown;
    EXPECT_EQ(looked.gid, c.id) << shown;
    EXPECT_EQ(messages(), expected_warnings) << shown;

    const AccountTable table = look_up_accounts(c.text ? naming(*c.text) : rule::RuleSet{});
    EXPECT_EQ(messages(), std::vector<std::string>{}) << shown;  // loading only looks up
    const auto resolved = resolve_owners(c.text, c.text, table);
    ASSERT_TRUE(resolved) << shown;
    EXPECT_EQ(resolved->uid, c.id) << shown;
    EXPECT_EQ(resolved->gid, c.id) << shown;
    EXPECT_EQ(messages(), expected_warnings) << shown;
  }
}

// A name the rules do not give literally (a template's) is left to a
// lookup off the event threads: nothing is decided and nothing logged.
TEST_F(UtilTest, ANameOutsideTheTableIsLeftForALookup) {
  const AccountTable table = look_up_accounts(naming("root"));
  EXPECT_FALSE(resolve_owners(std::string("daemon"), std::string("root"), table));
  EXPECT_FALSE(resolve_owners(std::string("root"), std::string("daemon"), table));
  EXPECT_EQ(messages(), std::vector<std::string>{});
  const auto known = resolve_owners(std::string("root"), std::string("7"), table);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->uid, 0u);
  EXPECT_EQ(known->gid, 7u);
}

}  // namespace
}  // namespace korvid::node_attributes
