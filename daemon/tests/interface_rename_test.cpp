// Renaming network interfaces over rtnetlink: which names are refused before
// the kernel is asked, and what the kernel's refusals read as. The renames
// run on tap interfaces in a network namespace of the test's own, so no
// interface of the machine is ever touched.
#include "interface_rename.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "korvid/unique_fd.hpp"
#include "tap_interface.hpp"

namespace korvid::interface_rename {
namespace {

// name_problem returns nullopt for a usable name and a message otherwise. The 15-byte name passes
// and the 16-byte one is refused.
TEST(InterfaceNameTest, RefusesWhatCannotBeAnInterfaceName) {
  struct Case {
    std::string name;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"enp0s3", std::nullopt},
      {"wan-uplink_1.2", std::nullopt},
      {"fifteen-bytes-x", std::nullopt},
      {"sixteen-bytes-xx", "the name is longer than 15 bytes"},
      {"", "the name is empty"},
      {".", "the name is invalid"},
      {"..", "the name is invalid"},
      {"a/b", "the name is invalid"},
      {"a:b", "the name is invalid"},
      {"eth%d", "the name is invalid"},
      {"a b", "the name is invalid"},
      {"tab\there", "the name is invalid"},
      {"\xc3\xa9th0", "the name is invalid"},
      {std::string("nul\0x", 5), "the name is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_problem(c.name), c.problem) << c.name;
}

class InterfaceRenameTest : public ::testing::Test {
 protected:
  // unshare moves the process into a fresh network namespace once for the whole suite, so every
  // tap made later lives there. A failure is only remembered here, and each test then skips in
  // SetUp.
  static void SetUpTestSuite() {
    if (::geteuid() != 0) namespace_error_ = "needs root";
    else if (::unshare(CLONE_NEWNET) != 0) namespace_error_ = std::strerror(errno);
  }

  void SetUp() override {
    if (!namespace_error_.empty()) GTEST_SKIP() << "no network namespace of the test's own: " << namespace_error_;
  }

  // The flags are read first and IFF_UP is ORed in, so the write keeps every other flag. Copying
  // at most IFNAMSIZ - 1 bytes into the zeroed request leaves ifr_name NUL-terminated.
  static bool bring_up(const std::string& name) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    name.copy(request.ifr_name, IFNAMSIZ - 1);
    if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags |= IFF_UP;
    return ::ioctl(socket.get(), SIOCSIFFLAGS, &request) == 0;
  }

  // if_nametoindex yields 0 for an unknown name, which these tests read as "no such interface".
  static int index_of(const std::string& name) { return static_cast<int>(::if_nametoindex(name.c_str())); }

  static inline std::string namespace_error_;
};

TEST_F(InterfaceRenameTest, RenamesADownInterface) {
  const testing::TapInterface tap("kvr0");
  if (!tap.made()) GTEST_SKIP() << "no tap interface could be made here";
  const int index = index_of("kvr0");
  // rename takes the index, the name expected now and the wanted name, and returns nullopt on
  // success; the index is expected to stay the same.
  EXPECT_EQ(rename(index, "kvr0", "kvr-renamed"), std::nullopt);
  EXPECT_EQ(index_of("kvr-renamed"), index);
  EXPECT_EQ(index_of("kvr0"), 0);
}

TEST_F(InterfaceRenameTest, AnInterfaceKeepsItsNameWhenTheRenameIsRefused) {
  const testing::TapInterface tap("kvr1"), other("kvr2"), up("kvr3");
  if (!tap.made() || !other.made() || !up.made()) GTEST_SKIP() << "no tap interface could be made here";
  // kvr3 is brought up only so that renaming it yields the "is up" refusal.
  ASSERT_TRUE(bring_up("kvr3"));
  const int index = index_of("kvr1");
  struct Case {
    int index;
    std::string current, wanted, refusal;
  };
  const Case cases[] = {
      {index, "kvr1", "kvr2", "the name is taken"},
      {index, "kvr1", "lo", "the name is taken"},
      {index, "kvr1", "kvr-0123456789ab", "the name is longer than 15 bytes"},
      {index, "kvr1", "kv/r", "the name is invalid"},
      {index, "kvr-was", "kvr9", "the interface is called \"kvr1\" now"},
      {index_of("kvr3"), "kvr3", "kvr9", "the interface is up"},
      {0, "kvr1", "kvr9", "the interface has no index"},
      {1 << 30, "kvr1", "kvr9", "the interface is gone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rename(c.index, c.current, c.wanted), c.refusal) << c.current << " -> " << c.wanted;
  }
  // After every refusal kvr1 keeps its index, kvr3 still exists and kvr9 was never created.
  EXPECT_EQ(index_of("kvr1"), index);
  EXPECT_NE(index_of("kvr3"), 0);
  EXPECT_EQ(index_of("kvr9"), 0);
}

}  // namespace
}  // namespace korvid::interface_rename
