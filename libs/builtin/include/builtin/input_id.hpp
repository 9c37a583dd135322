#pragma once
// The input-id built-in: what kind of input device the kernel's capability
// bitmasks describe, as the ID_INPUT* properties that desktop input stacks
// pick their devices by. It reads sysfs only, through a SysfsTree.

#include <string_view>

#include "builtin/sysfs.hpp"
#include "rule/builtin.hpp"
#include "rule/error.hpp"

namespace builtin {

// Finds the input device: the device of `devpath` or its nearest parent
// with a capabilities/ev attribute (an eventN, mouseN or jsN node's inputN
// parent). Reads its capabilities/ev, key, rel, abs, sw and properties
// (a missing file has no bits) and sets ID_INPUT=1 and one ID_INPUT_<TYPE>=1
// per type the bits show. Without such a device it sets nothing. A
// bitmask that is no list of hexadecimal words of the kernel's long, that
// has more words than its kind of codes needs (with a little room for a
// newer kernel), that is larger than kMaxAttribute, or that cannot be read
// (a link on the way, say) fails with BuiltinFailed.
//
// ID_INPUT_WIDTH_MM and ID_INPUT_HEIGHT_MM are never set: the axes'
// resolution is not in sysfs, only behind the node's ioctls.
rule::Result<rule::BuiltinOutcome> input_id(const SysfsTree& tree, std::string_view devpath);

}  // namespace builtin
