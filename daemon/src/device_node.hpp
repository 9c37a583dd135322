#pragma once
// What the device pipeline does to the device directory after the rules:
// ownership and permission bits of the node, and the symbolic links of the
// SYMLINKS list. The calls are short calls on the device directory (a memory
// file system), made in order on the calling thread; failures are logged at
// WARN (target korvid::device) and the sequence goes on.
//
// A device owns only the links that point at its node. When a link could not
// be made because something else holds its path, the device waits for it:
// once the holder's link is removed, the link is re-pointed at the first
// waiting device that is still registered. Link changes of all devices are
// serialized, so two devices never race for one path.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_registry.hpp"
#include "rule/engine.hpp"

namespace korvid::device {

// Whether two link targets name the same path, compared by their non-empty
// components (repeated or trailing separators do not matter).
bool same_path(std::string_view a, std::string_view b);

// What the pipeline did to the device directory for one event: the ids and
// mode it applied, the links it made and removed, and the failures (the
// texts of their WARN lines). For the live feed of handled events.
struct Applied {
  std::optional<std::uint32_t> owner, group;
  std::optional<std::uint16_t> mode;
  std::vector<std::string> links_made, links_removed, failures;
};

// Each records into `applied` when it is given.
// Ownership always (lchown, so never through a link); the mode only when the
// node is not a symbolic link.
void apply_node_attributes(const std::string& devnode, const rule::Environment& env, Applied* applied = nullptr);
// `device` is remembered (weakly) for the links whose path is taken.
void create_links(const std::string& devnode, const rule::Environment& env, const std::shared_ptr<Device>& device,
                  Applied* applied = nullptr);
// Deletes the links of SYMLINKS that point at the device's node (DEVNODE),
// and hands each to the next waiting device; anything else stays.
void remove_links(const rule::Environment& env, const Device* device, Applied* applied = nullptr);
// Brings the links from the list `before` to the list `now`: links of
// `before` no longer listed are removed as remove_links does (only those
// pointing at the node), and every link of `now` not yet pointing at the
// node is made as create_links does. Ownership and mode stay as they are.
void update_links(const std::string& devnode, const std::vector<std::string>& before,
                  const std::vector<std::string>& now, const std::shared_ptr<Device>& device,
                  Applied* applied = nullptr);

}  // namespace korvid::device
