#include "log_capture.hpp"

#include <mutex>
#include <optional>
#include <regex>
#include <sstream>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include "korvid/log.hpp"

namespace korvid::testing {

// Keeps the formatted text. Reads take the lock spdlog holds while a line is
// written, so they never see half a line.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    text_.append(line.data(), line.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

namespace {

struct ParsedLine {
  std::string level, target, message;
};

// The time field is either the fixed-width UTC time or "<unknown time>";
// levels are right-aligned to five characters. A message may hold any byte
// but the line end, a carriage return included.
std::optional<ParsedLine> parse(const std::string& line) {
  static const std::regex kLine(R"(^(?:<unknown time>|\S+) +(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): ([\s\S]*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  return ParsedLine{m[1], m[2], m[3]};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<Sink>()) {
  log::install_for_tests(sink_, filter);
}

LogCapture::~LogCapture() { log::install_for_tests(std::make_shared<spdlog::sinks::null_sink_mt>(), "off"); }

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  for (const auto& line : split_lines(text())) {
    const auto parsed = parse(line);
    result.push_back(parsed ? parsed->level + " " + parsed->target + ": " + parsed->message
                            : "unexpected line: " + line);
  }
  return result;
}

std::vector<std::string> LogCapture::lines_of(std::string_view target) const {
  std::vector<std::string> result;
  for (const auto& line : split_lines(text())) {
    const auto parsed = parse(line);
    result.push_back(parsed && parsed->target == target ? parsed->level + " " + parsed->message
                                                        : "unexpected line: " + line);
  }
  return result;
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace korvid::testing
