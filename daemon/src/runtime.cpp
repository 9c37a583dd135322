#include "runtime.hpp"

#include <algorithm>
#include <thread>

namespace korvid::runtime {
namespace {

boost::asio::thread_pool* make_pool() {
  // File-system calls mostly wait, so more threads than cores pay off.
  const unsigned threads = std::max(4u, 2 * std::thread::hardware_concurrency());
  return new boost::asio::thread_pool(threads);
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: shutdown joins it explicitly while the runtime is gone.
  static boost::asio::thread_pool* pool = make_pool();
  return *pool;
}

boost::asio::thread_pool& client_pool() {
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(1);
  return *pool;
}

probe_pool::ProbePool& probe_pool() {
  // Never destroyed: threads that hang in a read may outlive the process's
  // orderly end.
  static probe_pool::ProbePool* pool = new probe_pool::ProbePool(probe_pool::ProbePool::Limits{});
  return *pool;
}

boost::asio::thread_pool& module_pool() {
  static boost::asio::thread_pool* pool = new boost::asio::thread_pool(1);
  return *pool;
}

void shut_down_pools() {
  probe_pool().shut_down();
  for (boost::asio::thread_pool* pool : {&blocking_pool(), &client_pool(), &module_pool()}) {
    pool->stop();
    pool->join();
  }
}

}  // namespace korvid::runtime
