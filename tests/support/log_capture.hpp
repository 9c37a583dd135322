#pragma once
// Test support: captures korvid's own log lines in process.
//
// Constructing a LogCapture installs its sink with a filter text read as
// KORVID_LOG is, replacing any earlier test sink; destroying it silences
// every target again, so nothing ever logs into a capture that is gone.
// Logging is process-wide: one capture at a time. Capturing is thread-safe;
// the readers see whole lines only.
//
// Lines are formatted as korvid prints them, "<UTC time> <LEVEL> <target>:
// <message>". The readers below drop the time, which no test can predict, and
// the padding of the level.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything captured so far, exactly as formatted.
  std::string text() const;
  // "LEVEL target: message" per line, in order.
  std::vector<std::string> lines() const;
  // "LEVEL message" per line of `target`, in order. A line of another target,
  // or one that does not parse, comes whole as "unexpected line: <line>", so
  // that a comparison with the expected lines fails and shows it.
  std::vector<std::string> lines_of(std::string_view target) const;
  // Forgets what was captured so far.
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace korvid::testing
