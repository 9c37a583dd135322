#include "udev_export.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <forward_list>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvid/env.hpp"
#include "korvid/error_text.hpp"
#include "korvid/log.hpp"
#include "korvid/number.hpp"
#include "udev_database/monitor_message.hpp"

namespace korvid::udev_export {
namespace {

using Item = std::pair<std::string_view, std::string_view>;

spdlog::logger& logger() { return log::get(log::Target::device); }

// korvid's own properties: they have lines of their own in the entry and
// items of their own in the broadcast, or stay private.
bool is_control_key(std::string_view key) {
  return key == "DEVROOT" || key == "DEVNODE" || key == "OWNER" || key == "GROUP" || key == "MODE" ||
         key == "SYMLINKS" || key == "TAGS" || key == "CURRENT_TAGS" || key == "USEC_INITIALIZED" || key == "DEVNAME";
}

// What belongs to one event rather than to the device.
bool is_event_key(std::string_view key) {
  return key == "ACTION" || key == "SEQNUM" || key == "DEVPATH_OLD" || key == "SYNTH_UUID" ||
         key.starts_with("SYNTH_ARG_") || key == "DM_COOKIE";
}

// The entries of a list property (each ending in NUL), without copies.
std::vector<std::string_view> entries_of(std::string_view value) {
  std::vector<std::string_view> entries;
  while (!value.empty()) {
    const std::size_t end = std::min(value.find('\0'), value.size());
    entries.push_back(value.substr(0, end));
    value.remove_prefix(std::min(end + 1, value.size()));
  }
  return entries;
}

// The device as clients see it, with what cannot stand on one line left out
// (and a WARN for each): device-supplied strings reach properties and links,
// and one bad value must not forge lines of the entry or items of the
// message. Its texts point into the device's environment (and into `owned`):
// a view lives no longer than the environment it was made of.
struct ClientView {
  std::optional<std::string> id;
  std::optional<std::string_view> devnode;
  std::vector<std::string_view> links;  // absolute
  std::vector<std::string> tags, current_tags;
  std::vector<Item> properties;  // every other property, kernel's and rules'
  std::optional<std::uint64_t> usec_initialized;
  std::optional<std::string_view> subsystem, devtype;
  // Texts made for clients (a list property's entries joined by spaces):
  // a list never moves what it holds.
  std::forward_list<std::string> owned;
};

std::vector<std::string> tag_list(std::string_view devpath, std::string_view value, bool warn) {
  std::vector<std::string> tags;
  for (std::string_view tag : entries_of(value)) {
    if (udev_database::valid_tag(tag)) {
      tags.emplace_back(tag);
    } else if (warn) {
      logger().warn("{}: leaving tag \"{}\" out of the libudev database and broadcast: a tag is a non-empty name "
                    "without \"/\", \":\" or a newline",
                    devpath, tag);
    }
  }
  return tags;
}

// A property's text for clients: a list property (entries ending in NUL) has
// its entries separated by spaces, as the kernel's own lists are.
std::string client_text(std::string_view value) {
  while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  std::string text(value);
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::optional<std::uint32_t> number(std::optional<std::string_view> text) {
  return text ? parse_decimal_u32(*text) : std::nullopt;
}

// One pass over the device's properties (sorted by key).
ClientView view_of(std::string_view devpath, const rule::Environment& env) {
  ClientView view;
  auto refuse = [&](std::string_view what) {
    logger().warn("{}: leaving {} out of the libudev database and broadcast: its value holds a newline", devpath,
                  what);
  };
  std::optional<std::string_view> devnode, symlinks, tags, current_tags, usec, major, minor, ifindex;
  bool has_devname = false;
  std::vector<std::string> refused;  // properties: warned about last
  view.properties.reserve(env.properties().size());
  for (const auto& [key_text, value_text] : env.properties()) {
    const std::string_view key = key_text, value = value_text;
    if (is_control_key(key)) {
      if (key == "DEVNODE") devnode = value;
      else if (key == "DEVNAME") has_devname = true;
      else if (key == "SYMLINKS") symlinks = value;
      else if (key == "TAGS") tags = value;
      else if (key == "CURRENT_TAGS") current_tags = value;
      else if (key == "USEC_INITIALIZED") usec = value;
      continue;
    }
    if (key == "SUBSYSTEM") view.subsystem = value;
    else if (key == "DEVTYPE") view.devtype = value;
    else if (key == "MAJOR") major = value;
    else if (key == "MINOR") minor = value;
    else if (key == "IFINDEX") ifindex = value;
    if (!udev_database::fits_on_a_line(key) || key.find('=') != std::string_view::npos || key.empty()) {
      refused.push_back(fmt::format("property \"{}\"", client_text(key)));
      continue;
    }
    std::string_view text = value;
    if (text.find('\0') != std::string_view::npos) text = view.owned.emplace_front(client_text(value));
    if (udev_database::fits_on_a_line(text))
      view.properties.emplace_back(key, text);
    else
      refused.emplace_back(key);
  }
  view.id = udev_database::device_id(
      {view.subsystem.value_or(""), devpath, number(major), number(minor), number(ifindex)});
  if (devnode && has_devname) {
    if (udev_database::fits_on_a_line(*devnode))
      view.devnode = devnode;
    else
      refuse("DEVNAME");
  }
  if (symlinks) {
    for (std::string_view link : entries_of(*symlinks)) {
      // A "change" whose rules add a link again lists it twice.
      if (std::find(view.links.begin(), view.links.end(), link) != view.links.end()) continue;
      // A link path with a space would split DEVLINKS.
      if (udev_database::fits_on_a_line(link) && link.find(' ') == std::string_view::npos)
        view.links.push_back(link);
      else
        refuse(fmt::format("link \"{}\"", client_text(link)));
    }
  }
  if (tags) view.tags = tag_list(devpath, *tags, true);
  if (current_tags) view.current_tags = tag_list(devpath, *current_tags, false);
  if (usec) view.usec_initialized = parse_unsigned(*usec, 10, UINT64_MAX / 10);
  for (const std::string& what : refused) refuse(what);
  return view;
}

bool is_kernels(const Item& property, const korvid::TextMap<std::string>& kernel) {
  // device-mapper sends DM_NAME and DM_UUID with its own events only; the
  // uevent file in sysfs does not show them.
  if (property.first.starts_with("DM_")) return false;
  const auto it = kernel.find(property.first);
  return it != kernel.end() && it->second == property.second;
}

udev_database::Entry entry_of(const ClientView& view, const rule::Environment& env,
                              const korvid::TextMap<std::string>& kernel) {
  udev_database::Entry entry;
  const std::string_view dev_root = env.view("DEVROOT").value_or("");
  for (std::string_view link : view.links) {
    if (auto relative = udev_database::link_below_root(link, dev_root))
      entry.links.push_back(std::move(*relative));
  }
  entry.usec_initialized = view.usec_initialized;
  for (const Item& property : view.properties) {
    // Clients read the kernel's own keys from sysfs.
    if (is_event_key(property.first) || is_kernels(property, kernel)) continue;
    entry.properties.push_back(property);
  }
  entry.tags = view.tags;
  entry.current_tags = view.current_tags;
  return entry;
}

std::string tag_text(const std::vector<std::string>& tags) {
  std::string text = ":";
  for (const std::string& tag : tags) {
    text += tag;
    text += ':';
  }
  return text;
}

std::size_t item_size(const Item& item) { return item.first.size() + item.second.size() + 2; }

// The event as libudev's monitor message on its group.
void broadcast(int socket, std::string_view devpath, const ClientView& view,
               const korvid::TextMap<std::string>& kernel) {
  std::vector<Item> items;
  items.reserve(view.properties.size() + 5);
  items = view.properties;
  if (view.devnode) items.emplace_back("DEVNAME", *view.devnode);
  std::string devlinks, tags, current_tags, usec;
  if (!view.links.empty()) {
    for (std::string_view link : view.links) {
      if (!devlinks.empty()) devlinks += ' ';
      devlinks += link;
    }
    items.emplace_back("DEVLINKS", devlinks);
  }
  if (!view.tags.empty()) items.emplace_back("TAGS", tags = tag_text(view.tags));
  if (!view.current_tags.empty()) items.emplace_back("CURRENT_TAGS", current_tags = tag_text(view.current_tags));
  if (view.usec_initialized) items.emplace_back("USEC_INITIALIZED", usec = std::to_string(*view.usec_initialized));

  // Clients drop a message that reaches the limit: the largest of what the
  // rules added goes first, so the event itself still arrives.
  std::size_t size = udev_database::kHeaderSize;
  for (const Item& item : items) size += item_size(item);
  while (size >= udev_database::kMaxMessageSize) {
    auto largest = items.end();
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->first == "DEVNAME" || is_kernels(*it, kernel)) continue;
      if (largest == items.end() || item_size(*it) > item_size(*largest)) largest = it;
    }
    if (largest == items.end()) break;
    logger().warn("{}: leaving {} ({} bytes) out of the libudev broadcast: the message must stay below {} bytes",
                  devpath, largest->first, largest->second.size(), udev_database::kMaxMessageSize);
    size -= item_size(*largest);
    items.erase(largest);
  }

  // SUBSYSTEM and DEVTYPE are hashed as sent: absent when trimmed away.
  auto sent = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.first == key; });
    return it == items.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  };
  const std::string message =
      udev_database::monitor_message({sent("SUBSYSTEM").value_or(""), sent("DEVTYPE"), view.tags, items});
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = 1u << (kLibudevGroup - 1);
  // Best effort: nobody listening, or a full receiver, is not korvid's fault.
  (void)::sendto(socket, message.data(), message.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

}  // namespace

std::string udev_root() { return env_text("KORVID_UDEV_ROOT").value_or("/run/udev"); }

UdevExport::~UdevExport() = default;

boost::system::result<void, std::string> UdevExport::configure(const std::string& root,
                                                               const boost::asio::any_io_executor& executor,
                                                               const std::string& dev_root,
                                                               const std::string& sysfs_root) {
  if (root.empty()) return {};
  auto& log = log::get(log::Target::korvid);
  auto database = udev_database::Database::open(root);
  if (!database) {
    log.error("Failed to open the libudev database: {}; running without it: programs built on libudev do not see "
              "korvid's devices",
              database.error().text());
    return {};
  }
  // A "queue" left by a korvid that died would keep clients settling forever.
  for (const auto& [flag, present] : {std::pair{"queue", false}, std::pair{"control", true}}) {
    if (auto set = database->set_flag(flag, present); !set) {
      log.error("Failed to prepare the libudev database: {}; running without it: programs built on libudev do not "
                "see korvid's devices",
                set.error().text());
      return {};
    }
  }
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return fmt::format("Failed to open the libudev broadcast socket: {}", os_error_text(errno));
  socket_.reset(fd);
  const auto taken = handover_.take_over(*database, dev_root, sysfs_root);
  if (taken.kept + taken.removed > 0)
    log.info("Took over the libudev database \"{}\": {} devices kept until their next event, {} gone devices removed",
             root, taken.kept, taken.removed);
  database_.emplace(std::move(*database));
  queue_timer_ = std::make_unique<boost::asio::steady_timer>(executor);
  return {};
}

std::optional<udev_database::StoredDevice> UdevExport::take_stored(std::string_view devpath,
                                                                   const korvid::TextMap<std::string>& kernel) {
  if (!database_ || !handover_.holds_any()) return std::nullopt;
  auto property = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto it = kernel.find(key);
    return it == kernel.end() ? std::nullopt : std::optional<std::string_view>(it->second);
  };
  const auto id = udev_database::device_id(
      {property("SUBSYSTEM").value_or(""), devpath, number(property("MAJOR")), number(property("MINOR")),
       number(property("IFINDEX"))});
  if (!id) return std::nullopt;
  return handover_.take(*id);
}

void UdevExport::device_updated(std::string_view devpath, const rule::Environment& device,
                                const rule::Environment* previous, const korvid::TextMap<std::string>& kernel) {
  if (!database_) return;
  const ClientView view = view_of(devpath, device);
  std::vector<std::string> dropped;
  if (previous) {
    const std::optional<std::string> previous_devpath = previous->get("DEVPATH");
    const ClientView before = view_of(previous_devpath.value_or(std::string(devpath)), *previous);
    if (before.id && before.id != view.id) {
      // Renamed: the entry under the old name goes.
      if (auto removed = database_->remove(*before.id, before.tags); !removed)
        logger().warn("{}: failed to remove the libudev database entry: {}", devpath, removed.error().text());
    } else {
      for (const std::string& tag : before.tags) {
        if (std::find(view.tags.begin(), view.tags.end(), tag) == view.tags.end()) dropped.push_back(tag);
      }
    }
  }
  if (view.id) {
    const udev_database::Entry entry = entry_of(view, device, kernel);
    // A device without a number or an index has an entry only when it has
    // something to say.
    const bool numbered = view.id->front() != '+';
    if (numbered || !entry.links.empty() || !entry.properties.empty() || !entry.tags.empty()) {
      if (auto written = database_->write(*view.id, entry, dropped); !written)
        logger().warn("{}: failed to write the libudev database entry: {}", devpath, written.error().text());
    } else if (auto removed = database_->remove(*view.id, dropped); !removed) {
      logger().warn("{}: failed to remove the libudev database entry: {}", devpath, removed.error().text());
    }
  }
  broadcast(socket_.get(), devpath, view, kernel);
}

void UdevExport::device_removed(std::string_view devpath, const rule::Environment& device,
                                const korvid::TextMap<std::string>& kernel) {
  if (!database_) return;
  const ClientView view = view_of(devpath, device);
  if (view.id) {
    if (auto removed = database_->remove(*view.id, view.tags); !removed)
      logger().warn("{}: failed to remove the libudev database entry: {}", devpath, removed.error().text());
  }
  broadcast(socket_.get(), devpath, view, kernel);
}


void UdevExport::set_queue(bool busy) {
  if (!database_) return;
  std::lock_guard lock(queue_mutex_);
  busy_ = busy;
  if (!busy) {
    idle_since_ = std::chrono::steady_clock::now();
    if (!timer_armed_) arm_queue_timer(kQueueLinger);
    return;
  }
  if (queue_present_) return;
  if (auto set = database_->set_flag("queue", true); !set) {
    logger().warn("Failed to create the libudev queue flag: {}", set.error().text());
    return;
  }
  queue_present_ = true;
}

void UdevExport::arm_queue_timer(std::chrono::steady_clock::duration after) {
  if (!queue_timer_) return;
  timer_armed_ = true;
  queue_timer_->expires_after(after);
  queue_timer_->async_wait([this](const boost::system::error_code& error) {
    if (!error) on_queue_timer();
  });
}

void UdevExport::on_queue_timer() {
  std::lock_guard lock(queue_mutex_);
  timer_armed_ = false;
  if (busy_ || !queue_present_) return;
  const auto due = idle_since_ + kQueueLinger;
  if (const auto now = std::chrono::steady_clock::now(); now < due) {
    arm_queue_timer(due - now);
    return;
  }
  remove_queue_flag();
}

void UdevExport::remove_queue_flag() {
  if (auto removed = database_->set_flag("queue", false); !removed)
    logger().warn("Failed to remove the libudev queue flag: {}", removed.error().text());
  queue_present_ = false;
}

void UdevExport::sync_queue() {
  if (!database_) return;
  std::lock_guard lock(queue_mutex_);
  if (busy_ || !queue_present_) return;
  remove_queue_flag();
}

void UdevExport::stop() {
  if (!database_) return;
  {
    std::lock_guard lock(queue_mutex_);
    queue_timer_.reset();
    queue_present_ = false;
  }
  (void)database_->set_flag("queue", false);
  (void)database_->set_flag("control", false);
}

}  // namespace korvid::udev_export
