#pragma once
// What korvid does to the device directory: the node itself when the kernel
// does not make it (no devtmpfs), then, after the rules, ownership and
// permission bits of the node and the symbolic links of the SYMLINKS list.
// The calls are short calls on the device directory (a memory file system),
// made in order on the calling thread; failures are logged at WARN (target
// korvid::device, the node step silently) and the sequence goes on.
//
// A device owns only the links that point at its node. When a link could not
// be made because something else holds its path, the device claims it in
// LinkClaims: once the holder's link is removed, the link is re-pointed at
// the first claiming device that is still alive. LinkClaims also serializes
// the link changes of all devices, so two devices never race for one path.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kobject_uevent/kobject_uevent.hpp"
#include "korvid/text_map.hpp"
#include "node_attributes.hpp"
#include "rule/engine.hpp"

namespace korvid::device_node {

// Creates ("add") or removes ("remove") the node of one event below
// `dev_root`; an existing node stays unchanged, and every failure is silent.
void create_or_remove_node(const kobject_uevent::KobjectUevent& uevent, std::string_view dev_root);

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

// The devices that list a link path another device (or something else)
// holds, by DEVPATH. Each device is a claimant once per path, ranked by when
// it first claimed the path; the best-ranked claimant that still lists the
// path holds it, so a short gap (a failed probe, a partition re-read) does
// not hand a shared link away for good. Only contested paths are kept, and a
// claimant whose device is gone is dropped. Safe from any thread.
class LinkClaims {
 public:
  // Whether the device of a DEVPATH still counts: a claim of a device that
  // is gone is skipped at hand-over.
  using Alive = std::function<bool(std::string_view devpath)>;
  explicit LinkClaims(Alive alive) : alive_(std::move(alive)) {}

  // A device renamed by "move" keeps its claims.
  void rename(std::string_view from, const std::string& to);

 private:
  struct Claim {
    std::string devpath;  // empty for a holder not yet seen again
    std::string devnode;
    std::uint64_t rank = 0;  // lower: claimed earlier
    bool listing = true;     // the device's SYMLINKS lists the path now
  };
  friend class LinkWork;
  Alive alive_;
  std::mutex mutex_;
  korvid::TextMap<std::vector<Claim>> contested_;
  std::uint64_t next_rank_ = 1;
};

// Each records into `applied` when it is given.

// Whether the path DEVNODE holds the device the event names (a block or
// character device, by SUBSYSTEM, with MAJOR:MINOR). A name can be reused at
// once: while one device's slow "add" runs, it may go and another device may
// get its node name, so nothing is done to a node that is not the event's.
enum class NodeCheck {
  Ours,       // the event's device, or the event names no device number
  Missing,    // nothing at the path (yet): devtmpfs may make it late
  Foreign,    // something else: another device, a file, a link (WARN logged)
};
NodeCheck check_node(const std::string& devnode, const rule::Environment& env, Applied* applied);

// Owner, group and mode of the node, applied through a descriptor opened
// without following links and checked as check_node does (so never through
// a link, and never to another device's node). Returns the check's outcome:
// the links are made unless it is Foreign.
// `owners` holds OWNER and GROUP resolved; MODE is read from `env`.
NodeCheck apply_node_attributes(const std::string& devnode, const rule::Environment& env,
                                const node_attributes::Owners& owners, Applied* applied);
// Makes the links of SYMLINKS that do not point at the node yet; `devpath`
// claims those whose path something else holds, and takes back a path from
// a device that claimed it later. An entry that is not an absolute path is
// refused with a WARN line.
void create_links(LinkClaims& claims, const std::string& devpath, const std::string& devnode,
                  const rule::Environment& env, Applied* applied);
// The device is gone: deletes the links of SYMLINKS that point at its node
// (DEVNODE), hands each to the best-ranked remaining claimant and drops the
// device's claims; anything else stays.
void remove_links(LinkClaims& claims, const std::string& devpath, const rule::Environment& env, Applied* applied);
// Brings the links from the list `before` to the list `now`: links of
// `before` no longer listed are removed as remove_links does (only those
// pointing at the node; the device keeps its rank for when it lists them
// again), and every link of `now` not yet pointing at the node is made as
// create_links does. Ownership and mode stay as they are.
void update_links(LinkClaims& claims, const std::string& devpath, const std::string& devnode,
                  const std::vector<std::string>& before, const std::vector<std::string>& now, Applied* applied);

}  // namespace korvid::device_node
