// The blkid built-in on image files: libblkid probes a regular file as it
// probes a device node, so each case writes or formats an image and probes
// its path.

#include "builtin/blkid.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "iso_image.hpp"
#include "temp_dir.hpp"

namespace builtin {
namespace {

using Props = std::map<std::string, std::string>;

// A file system made by its own tool: false when the tool is missing.
bool make_file_system(const std::string& path, const std::string& mkfs) {
  const std::string command = "truncate -s 4M '" + path + "' && " + mkfs + " '" + path + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

TEST(Blkid, ValuesEndAtTheirFirstNulAndNamesAreSafe) {
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;
    Props expected;  // these properties, among others
  };
  const std::vector<Case> cases = {
      // The modification time gives the UUID; a NUL in it ends the value
      // (the rest would become further entries of a list such as SYMLINKS),
      // and its "/" is made safe as in a label.
      {"iso9660 with NUL bytes and a slash in its time",
       [](const std::string& path) {
         return korvid::testing::write_iso9660_image(path, "KORVID ISO",
                                                     std::string_view("2/24" "01" "02" "\0\0" "04" "05" "00", 16));
       },
       {{"ID_FS_TYPE", "iso9660"},
        {"ID_FS_UUID", "2_24-01-02-"},
        {"ID_FS_UUID_ENC", "2\\x2f24-01-02-"},
        {"ID_FS_LABEL", "KORVID_ISO"},
        {"ID_FS_LABEL_ENC", "KORVID\\x20ISO"}}},
      {"iso9660 with a plain time",
       [](const std::string& path) {
         return korvid::testing::write_iso9660_image(path, "KORVIDISO", "2024010203040506");
       },
       {{"ID_FS_UUID", "2024-01-02-03-04-05-06"}, {"ID_FS_UUID_ENC", "2024-01-02-03-04-05-06"}}},
      // Every byte of the label needs encoding: the encoded text is four
      // times as long as the label, plus libblkid's room for the end.
      {"ext4 labelled \"/\"",
       [](const std::string& path) {
         return make_file_system(path, "mkfs.ext4 -q -F -L / -U 5b0e2c4a-1d6f-4e8a-9c3b-00112233aabb");
       },
       {{"ID_FS_TYPE", "ext4"},
        {"ID_FS_UUID", "5b0e2c4a-1d6f-4e8a-9c3b-00112233aabb"},
        {"ID_FS_LABEL", "_"},
        {"ID_FS_LABEL_ENC", "\\x2f"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvid::testing::TempDir dir;
    const std::string image = (dir / "image").native();
    if (!c.make(image)) {
      ADD_FAILURE() << "cannot make the image (mkfs.ext4 comes with e2fsprogs)";
      continue;
    }
    const rule::Result<rule::BuiltinOutcome> outcome = probe(image);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Props got(outcome->set.begin(), outcome->set.end());
    for (const auto& [key, value] : c.expected) {
      const auto it = got.find(key);
      ASSERT_NE(it, got.end()) << key;
      EXPECT_EQ(it->second, value) << key;
    }
    for (const auto& [key, value] : got) EXPECT_EQ(value.find('\0'), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace builtin
