#pragma once
// The blkid built-in: what libblkid finds on a block device node.
//
// probe() reads the device and can block for as long as the device takes
// to answer: the daemon runs it on its blocking pool, one job per call.

#include <string>

#include "rule/builtin.hpp"
#include "rule/error.hpp"

namespace builtin {

// The outcome always removes every property blkid may set, so a device
// whose file system went away (a detached loop device, a wiped partition)
// loses the old ones. A node that cannot be opened, or that holds nothing
// libblkid knows, sets nothing more and is no failure; a read error fails
// with the OS error text. Every value ends at its first NUL byte; ID_FS_UUID
// and ID_FS_LABEL are made safe (safe_text), and their _ENC twins carry
// libblkid's encoding of the same text (encode_text).
rule::Result<rule::BuiltinOutcome> probe(const std::string& devnode);

// What probe() decides for a device that holds nothing: every property it
// may set removed.
rule::BuiltinOutcome nothing_found();

}  // namespace builtin
