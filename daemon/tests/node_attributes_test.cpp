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
    EXPECT_EQ(resolve_user(c.text), c.id) << shown;
    auto warnings = messages();
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{"WARN Unrecognized user \"" + *c.warned + "\", fallbacking to root"}
                                 : std::vector<std::string>{})
        << shown;
    EXPECT_EQ(resolve_group(c.text), c.id) << shown;
    warnings = messages();
    EXPECT_EQ(warnings, c.warned ? std::vector<std::string>{"WARN Unrecognized group \"" + *c.warned + "\", fallbacking to root"}
                                 : std::vector<std::string>{})
        << shown;
  }
}

}  // namespace
}  // namespace korvid::node_attributes
