#pragma once
// The names of korvid's built-ins, for is_builtin_name and the reader's
// message about an unknown one.

#include <array>
#include <string_view>

namespace rule {

inline constexpr std::array<std::string_view, 12> kBuiltinNames = {
    "blkid", "kmod", "path-id", "usb-id", "disk-id", "links", "attr",
    "input-id",
    "parent-change",
    "net-id",
    "watch",
    "dm",
};

}  // namespace rule
