#pragma once
// A kernel event as the rules see it: what a device's Environment holds
// before its rule pass. The daemon imports every event through these, and
// korvidctl test imports the event it reads from sysfs through them too, so
// the dry run sees the properties the daemon would.
//
// A device's environment starts with set_device_root, once, when the device
// is new; each of its events then goes through import_event (or the caller's
// own Environment::set per property, then set_devnode). The functions keep
// no state and only call Environment's own operations.

#include <algorithm>
#include <optional>
#include <tuple>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "rule/engine.hpp"

namespace rule {

// DEVROOT = dev_root: the device directory the rules build node paths and
// links from. Set before the first event's properties, so an event that
// carries DEVROOT itself wins.
void set_device_root(Environment& env, std::string_view dev_root);

// DEVNODE = "{dev_root}/{DEVNAME}", joined as written (a dev_root ending in
// "/" gives "//"), when DEVNAME is set; otherwise DEVNODE stays as it is.
void set_devnode(Environment& env, std::string_view dev_root);

// Copies every (key, value) pair of `properties` into env in their order, so
// a later pair wins over an earlier one with the same key, then set_devnode.
// Each counts as the kernel's (Environment::set_from_kernel) until a rule
// sets it. What the kernel sent with the device's previous event and does
// not send with this one is removed first: an event's own keys (DM_COOKIE,
// SYNTH_UUID, SYNTH_ARG_*, DEVPATH_OLD) never reach the next event, while a
// kernel key a rule set is the rules' and stays. `properties` is read in
// place: any range of pairs whose members convert to std::string_view (a
// KobjectUevent's property map, a vector of pairs).
template <typename Properties>
  requires std::ranges::input_range<const Properties>
void import_event(Environment& env, std::string_view dev_root, const Properties& properties) {
  for (const std::string& key : env.kernel_keys()) {
    const bool sent = std::ranges::any_of(properties, [&](const auto& property) {
      return std::string_view(std::get<0>(property)) == key;
    });
    if (!sent) env.unset(key);
  }
  for (const auto& [key, value] : properties) env.set_from_kernel(std::string_view(key), std::string_view(value));
  set_devnode(env, dev_root);
}

// After the rules of a "change" that ran the `links` built-in: the links the
// event's rules listed, which are the entries added to the list `before` the
// pass (SYMLINKS as the device had it), or the whole list when a rule
// replaced it (Set or Unset). SYMLINKS keeps just these, so a device's list
// never grows from one event to the next.
std::vector<std::string> take_event_links(const std::optional<std::string>& before, Environment& env);

// After any rule pass: TAGS (a list property, one Add per tag) keeps the
// tags the device had before the pass (`before`: TAGS as it was) and gains
// those the pass added; CURRENT_TAGS becomes the list of the tags this pass
// gave. A rule that replaced TAGS (Set or Unset) leaves only what it set.
// Each tag appears once in each list; an empty list is unset.
void settle_event_tags(const std::optional<std::string>& before, Environment& env);

}  // namespace rule
