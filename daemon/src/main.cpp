// korvid's entry point: brings the subsystems up in their fixed order, waits
// for SIGINT and shuts down in order. Everything else lives in the modules.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "context.hpp"
#include "korvid/log.hpp"
#include "notify.hpp"
#include "runtime.hpp"
#include "startup.hpp"

namespace {

[[noreturn]] void fail_startup(std::string_view message) {
  korvid::log::get(korvid::log::Target::korvid).error("{}", message);
  korvid::log::flush();
  std::fflush(stdout);
  // Worker threads are running: leave without static destructors.
  ::_exit(1);
}

constexpr std::string_view kUsage = "Usage: korvid [--help | --version]\n";

// korvid takes no arguments: anything but a request for help or the version
// is refused before a device manager starts.
std::optional<int> handle_arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view argument = argv[1];
  if (argc == 2 && (argument == "--help" || argument == "-h")) {
    std::fputs(kUsage.data(), stdout);
    std::fputs("\nkorvid is a device manager: it listens to the kernel's device events, creates and\n"
               "removes device nodes when the kernel does not, runs every event through the rule\n"
               "files and applies owner, group, mode and links. It is configured by environment\n"
               "variables (see korvid(8)); korvidctl(1) talks to it. SIGINT stops it.\n",
               stdout);
    return 0;
  }
  if (argc == 2 && argument == "--version") {
    std::printf("korvid %s\n", KORVID_VERSION);
    return 0;
  }
  const bool known = argument == "--help" || argument == "-h" || argument == "--version";
  std::fprintf(stderr, "korvid: unexpected argument `%s`\n%s", argv[known ? 2 : 1], kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = handle_arguments(argc, argv)) return *status;
  std::signal(SIGPIPE, SIG_IGN);
  // Nodes, links and directories get the modes korvid means, not whatever
  // mask the starting process happened to have.
  ::umask(022);
  // One malloc arena for every thread: the threads of the pools allocate
  // little, and a thread's own arena grows one mprotect per page, which
  // cost a system call for nearly every device registered.
  ::mallopt(M_ARENA_MAX, 1);

  // 1. The runtime: an io_context driven by worker threads.
  std::unique_ptr<boost::asio::io_context> io;
  std::vector<std::thread> workers;
  try {
    // One thread handles events and requests: nothing on it blocks (that
    // work has pools of its own), and a second thread cost more in wake-ups
    // and hand-offs (an epoll_ctl and a futex per event) than it saved.
    const unsigned threads = 1;
    io = std::make_unique<boost::asio::io_context>(static_cast<int>(threads));
    korvid::runtime::blocking_pool();
    korvid::runtime::client_pool();
    auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        io->get_executor());
    for (unsigned i = 0; i < threads; ++i) {
      workers.emplace_back([&io, guard] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (...) {
            korvid::report_task_failure("worker", std::current_exception());
          }
        }
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    ::_exit(1);  // some workers may already run
  }

  // 2. Logging.
  if (!korvid::log::install()) {
    std::fprintf(stderr, "Unable to install global subscriber: a global logger is already installed\n");
    ::_exit(1);
  }

  // 3. The state the subsystems share.
  auto context = std::make_unique<korvid::context::DaemonContext>(
      io->get_executor(), korvid::context::Settings{}, korvid::startup::max_events_in_flight());

  // 4.-7. The subsystems.
  if (auto started = korvid::startup::start(io->get_executor(), *context); !started) fail_startup(started.error());

  // 8. Only now does SIGINT stop us in order; earlier it ends the process.
  std::promise<void> interrupted;
  auto signals = std::make_unique<boost::asio::signal_set>(*io);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) {
    signals->async_wait([&interrupted](const boost::system::error_code&, int) { interrupted.set_value(); });
    // Rules loaded, the socket accepting, SIGINT handled: ready.
    korvid::notify::notify_service_manager("READY=1");
    interrupted.get_future().wait();
    korvid::notify::notify_service_manager("STOPPING=1");
  }

  // 9. Shutdown: stop the runtime, join the workers and the pools, then
  // destroy the io_context, which cancels every remaining task, and last the
  // daemon's context those tasks referred to.
  io->stop();
  for (auto& worker : workers) worker.join();
  korvid::runtime::shut_down_pools();
  context->udev.stop();  // clients see that no device manager runs
  signals.reset();  // before its io_context goes
  io.reset();
  context.reset();
  korvid::log::flush();
  std::fflush(stdout);
  return 0;
}
