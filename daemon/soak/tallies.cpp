/*
 * Examples and Failures guard their fields with a mutex and return copies, so the report can read
 * them while workers still add. Tally::took raises the slowest time without a lock.
 */
#include "tallies.hpp"

#include <utility>

namespace korvid::soak {

void Examples::add(const std::string& text) {
  std::lock_guard lock(mutex_);
  ++count_;
  // Keeps only the first eight texts, while count_ still counts every one.
  if (kept_.size() < 8) kept_.push_back(text);
}

std::uint64_t Examples::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::vector<std::string> Examples::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

void Tally::took(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  auto seen = slowest_us.load();
  // On failure, compare_exchange_weak reloads seen, so the loop ends once any stored value is at
  // least us.
  while (us > seen && !slowest_us.compare_exchange_weak(seen, us)) {
  }
}

void Failures::add(std::string what) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(what));
}

bool Failures::empty() const {
  std::lock_guard lock(mutex_);
  return failures_.empty();
}

std::vector<std::string> Failures::list() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace korvid::soak
