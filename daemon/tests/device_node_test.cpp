/*
 * Table-driven checks of rule::list_entries, which splits a NUL-separated value, and same_path,
 * which compares two path strings.
 */
#include "device_node.hpp"

#include <gtest/gtest.h>

namespace korvid::device_node {
namespace {

using namespace std::string_literals;

// A NUL ends the entry before it, so a trailing NUL adds nothing, two NULs in a row give an empty
// entry, and the empty value gives none.
TEST(SymlinkEntries, SplitsAtEveryNul) {
  const struct {
    std::string value;
    std::vector<std::string> entries;
  } cases[] = {
      {"", {}},
      {"a\0b\0"s, {"a", "b"}},
      {"a\0b"s, {"a", "b"}},
      {"a\0\0b\0"s, {"a", "", "b"}},
      {"\0"s, {""}},
      {"/dev/disk/by-id/x\0"s, {"/dev/disk/by-id/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rule::list_entries(c.value), c.entries);
}

// Doubled and trailing slashes don't matter, ".." is not resolved, and a leading "/" counts.
TEST(SamePath, ComparesNonEmptyComponents) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/dev/sda", "/dev/sda", true},
      {"/dev//sda", "/dev/sda", true},
      {"/dev/sda/", "/dev/sda", true},
      {"/tmp/d//sda", "/tmp/d/sda", true},
      {"/dev/./sda", "/dev/sda", true},
      {"dev/sda", "/dev/sda", false},
      {"/dev/sdb", "/dev/sda", false},
      {"/dev/sda/..", "/dev", false},
      {"./sda", "sda", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace korvid::device_node
