#pragma once
// What programs built on libudev see of korvid's devices: the database below
// KORVID_UDEV_ROOT (an entry and tag files per device, the "queue" and
// "control" flags) and every handled event on netlink group 2 in libudev's
// message format, sent once the event's entry is written.
//
// Off until configure() opens it; KORVID_UDEV_ROOT="" keeps it off. The
// calls are short file operations on a memory file system and one
// non-blocking send, made on the thread that handles the event. Safe from
// any thread as long as no two calls concern the same device at once (korvid
// handles one event per device at a time).

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/result.hpp>

#include "database_handover.hpp"
#include "korvid/text_map.hpp"
#include "korvid/unique_fd.hpp"
#include "rule/engine.hpp"
#include "udev_database/database.hpp"

namespace korvid::udev_export {

// libudev's netlink group: clients listen there for events a device manager
// finished.
inline constexpr std::uint32_t kLibudevGroup = 2;

// KORVID_UDEV_ROOT: "/run/udev" when unset; empty when the export is off.
std::string udev_root();

class UdevExport {
 public:
  UdevExport() = default;
  UdevExport(const UdevExport&) = delete;
  UdevExport& operator=(const UdevExport&) = delete;
  ~UdevExport();

  // Opens the database at `root` (nothing when empty), creates "control",
  // takes over what the database holds (see database_handover.hpp; the
  // links of gone devices are below `dev_root`, devices are looked up below
  // `sysfs_root`) and opens the broadcast socket. A database korvid cannot
  // use (the root or its directories cannot be made or opened) is one ERROR
  // line, and korvid runs without the export; it fails, with the ERROR line
  // to log, only when the broadcast socket cannot be opened. The executor
  // runs the timer that takes "queue" away.
  boost::system::result<void, std::string> configure(const std::string& root,
                                                     const boost::asio::any_io_executor& executor,
                                                     const std::string& dev_root, const std::string& sysfs_root);
  bool enabled() const { return database_.has_value(); }

  // What the database held at start about the device an event names (by
  // the event's SUBSYSTEM, MAJOR, MINOR, IFINDEX and DEVPATH), once: for the
  // device's first event since start. Nullopt when there is nothing.
  std::optional<udev_database::StoredDevice> take_stored(std::string_view devpath,
                                                         const korvid::TextMap<std::string>& kernel);

  // The device as an event left it (`device`; its properties include the
  // event's own, ACTION and SEQNUM among them): its entry is written, tags
  // it no longer has dropped, and the event broadcast. `previous` is the
  // device before the event (null when it is new); an entry under another
  // id (a renamed device) is removed. `kernel` holds the event's own
  // properties, which clients read from sysfs and the entry leaves out.
  void device_updated(std::string_view devpath, const rule::Environment& device, const rule::Environment* previous,
                      const korvid::TextMap<std::string>& kernel);
  // The device's entry and tag files go; the event is broadcast.
  void device_removed(std::string_view devpath, const rule::Environment& device,
                      const korvid::TextMap<std::string>& kernel);

  // "queue": made when events come into hand while none is; taken away
  // once none has been in hand for kQueueLinger, so that a steady trickle of
  // events (each handled before the next comes) does not make and remove it
  // per event. Called at the scheduler's transitions, under its lock.
  void set_queue(bool busy);
  static constexpr std::chrono::milliseconds kQueueLinger{20};
  // Takes "queue" away now when no event is in hand (Settle, before it
  // answers).
  void sync_queue();
  // An orderly stop, before the executor goes: "control" and "queue" go.
  void stop();

 private:
  void arm_queue_timer(std::chrono::steady_clock::duration after);
  void on_queue_timer();
  // Under queue_mutex_.
  void remove_queue_flag();

  std::optional<udev_database::Database> database_;
  database_handover::Handover handover_;
  UniqueFd socket_;

  std::mutex queue_mutex_;
  bool busy_ = false;          // events in hand
  bool queue_present_ = false;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point idle_since_;
  std::unique_ptr<boost::asio::steady_timer> queue_timer_;
};

}  // namespace korvid::udev_export
