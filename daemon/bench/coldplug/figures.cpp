/*
 * Pure arithmetic behind the coldplug figures. callgrind_total reads the "events:" line to find
 * Ir's column and takes that column from the "totals:" line, falling back to "summary:". summarize
 * groups Result rows by size and keeps only writer rows "(b) " and trigger rows "(c) " that
 * contain "returned". For each size it takes medians of the wall-to-limit ratio, CPU, memory, lost
 * links and microseconds per event. It adds the median instructions per event from the
 * InstructionCount entries of the same size.
 */
#include "figures.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

namespace korvid::coldplug {
namespace {

// The whitespace-separated words of `line`.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) return out;
    // min turns npos into the line's end, so the last word is kept; a trailing '\r' from CRLF is
    // skipped as a separator, so "  Ir \r" gives ["Ir"].
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
}

std::optional<std::uint64_t> number(std::string_view word) {
  std::uint64_t value = 0;
  // Parsing into an unsigned type rejects a leading '-'.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits, so "12x" gives no value.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// The median of `pick` over the rows of size `n` that `which` selects.
std::optional<double> median_of(const std::vector<Result>& results, int n, bool (*which)(const Result&),
                                const std::function<std::optional<double>(const Result&)>& pick) {
  std::vector<double> values;
  for (const auto& r : results) {
    // Rows of other sizes, rows that are not selected, and rows where pick is empty are skipped,
    // so the median covers only rounds that had the figure.
    if (r.n != n || !which(r)) continue;
    if (auto v = pick(r)) values.push_back(*v);
  }
  return median(std::move(values));
}

}  // namespace

std::optional<double> InstructionCount::per_event() const {
  if (!with_events || !without_events || events <= 0) return std::nullopt;
  // Both counts are made double before subtracting, so a smaller with_events count gives a
  // negative figure instead of wrapping around; for example, (3,000,000 − 1,000,000) / 200 =
  // 10,000.
  return (static_cast<double>(*with_events) - static_cast<double>(*without_events)) / events;
}

std::optional<std::uint64_t> callgrind_total(std::string_view text) {
  std::size_t column = 0;  // Ir is the only event unless the file says otherwise
  std::optional<std::uint64_t> summary, totals;
  while (!text.empty()) {
    // A last line without '\n' runs to the end of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const auto colon = line.find(':');
    // Cost lines have no colon and are skipped. A function line such as "fn=(3) std::vector…" has
    // a colon but yields a key that matches nothing.
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const auto values = words(line.substr(colon + 1));
    if (key == "events") {
      const auto ir = std::find(values.begin(), values.end(), "Ir");
      // An events line without Ir makes the whole result empty rather than reading a wrong column.
      if (ir == values.end()) return std::nullopt;
      column = static_cast<std::size_t>(ir - values.begin());
    } else if ((key == "summary" || key == "totals") && column < values.size()) {
      const auto value = number(values[column]);
      // A non-numeric value in the Ir column makes the whole result empty.
      if (!value) return std::nullopt;
      (key == "totals" ? totals : summary) = value;
    }
  }
  // Totals are preferred over summary; if a key appears more than once, its last value counts.
  return totals ? totals : summary;
}

std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // For {4, 1, 3, 2}: sorted 1, 2, 3, 4, mid = 2, so the result is (2 + 3) / 2 = 2.5; for an odd
  // count the middle value is returned alone.
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

// The space after "(b)" keeps "(b0) …" rows out.
bool is_writer_row(const Result& r) { return r.phase.starts_with("(b) "); }

bool is_trigger_returned_row(const Result& r) {
  // Of the (c) rows, only the one measured when korvidctl returned counts.
  return r.phase.starts_with("(c) ") && r.phase.find("returned") != std::string::npos;
}

std::vector<SummaryRow> summarize(const std::vector<Result>& results, const std::vector<InstructionCount>& counts) {
  // A std::set both sorts the sizes and merges those seen only in counts, so such a size still
  // gets a row.
  std::set<int> sizes;
  for (const auto& r : results) sizes.insert(r.n);
  for (const auto& c : counts) sizes.insert(c.n);
  const auto ratio = [](const Result& r) -> std::optional<double> {
    // Rows without a positive limit have no ratio, so a zero limit never divides.
    if (r.limit <= 0) return std::nullopt;
    return r.wall / r.limit;
  };
  const auto lost = [](const Result& r) -> std::optional<double> { return r.lost; };
  std::vector<SummaryRow> rows;
  for (int n : sizes) {
    SummaryRow row;
    row.n = n;
    row.writer_ratio = median_of(results, n, is_writer_row, ratio);
    row.trigger_ratio = median_of(results, n, is_trigger_returned_row, ratio);
    row.writer_cpu = median_of(results, n, is_writer_row, [](const Result& r) { return r.cpu; });
    row.trigger_cpu = median_of(results, n, is_trigger_returned_row, [](const Result& r) { return r.cpu; });
    row.writer_rss_per_device_kib =
        median_of(results, n, is_writer_row, [](const Result& r) { return r.rss_per_device_kib; });
    row.trigger_rss_per_device_kib =
        median_of(results, n, is_trigger_returned_row, [](const Result& r) { return r.rss_per_device_kib; });
    row.idle_mib = median_of(results, n, is_writer_row, [](const Result& r) { return r.idle_mib; });
    row.writer_lost = median_of(results, n, is_writer_row, lost);
    row.trigger_lost = median_of(results, n, is_trigger_returned_row, lost);
    row.writer_us_per_event = median_of(results, n, is_writer_row, [](const Result& r) -> std::optional<double> {
      if (r.n <= 0) return std::nullopt;
      // Wall seconds per event, in microseconds; for example, 0.02 s over 100 events gives 200.
      return r.wall / r.n * 1e6;
    });
    // Only counts that have both runs and a positive event count contribute.
    std::vector<double> per_event;
    for (const auto& c : counts) {
      if (c.n != n) continue;
      if (auto v = c.per_event()) per_event.push_back(*v);
    }
    row.instructions_per_event = median(std::move(per_event));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace korvid::coldplug
