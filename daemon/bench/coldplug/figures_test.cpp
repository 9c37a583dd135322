// The coldplug benchmark's arithmetic: the Ir total of callgrind output,
// medians, and the summary over rounds, on made-up rows.

#include "figures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvid::coldplug {
namespace {

// One input to callgrind_total: a name shown when the check fails, the file's text, and the
// expected total.
struct TotalCase {
  const char* name;
  std::string text;
  std::optional<std::uint64_t> expected;
};

TEST(ColdplugFigures, CallgrindTotal) {
  // The cases cover Ir in the first and a later column, totals preferred over summary, and CRLF.
  // They also cover failures: no Ir, a total that is not an unsigned number, and a totals line too
  // short to have the Ir column, which is then skipped, so nothing is found.
  const std::vector<TotalCase> cases{
      {"totals line", "version: 1\ncreator: callgrind-3.19.0\nevents: Ir\nsummary: 725774\nfn=(1) main\n6 1\n\ntotals: 725774\n",
       725774},
      {"totals wins over summary", "events: Ir\nsummary: 10\ntotals: 12\n", 12},
      {"only a summary", "events: Ir\nsummary: 99\nfn=(1) a\n1 2\n", 99},
      {"Ir in the second column", "events: Dr Ir Dw\nsummary: 5 600 7\ntotals: 5 700 7\n", 700},
      {"no events line: Ir alone", "summary: 42\n", 42},
      {"names with colons are not keys", "events: Ir\nfn=(3) std::vector<int>::size() const\n1 3\ntotals: 8\n", 8},
      {"carriage returns and spaces", "events:  Ir \r\ntotals:   31 \r\n", 31},
      {"no total", "events: Ir\nfn=(1) main\n1 5\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"events without Ir", "events: Dr Dw\ntotals: 1 2\n", std::nullopt},
      {"total not a number", "events: Ir\ntotals: 12x\n", std::nullopt},
      {"negative total", "events: Ir\ntotals: -4\n", std::nullopt},
      {"total missing the Ir column", "events: Dr Ir\ntotals: 5\n", std::nullopt},
  };
  // The case name is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(callgrind_total(c.text), c.expected) << c.name;
  }
}

TEST(ColdplugFigures, Median) {
  // Covers empty, odd, even and duplicate inputs; {2, 2, 9} has the median 2.
  const std::vector<std::pair<std::vector<double>, std::optional<double>>> cases{
      {{}, std::nullopt}, {{3}, 3}, {{5, 1, 3}, 3}, {{4, 1, 3, 2}, 2.5}, {{2, 2, 9}, 2},
  };
  for (const auto& [values, expected] : cases) {
    EXPECT_EQ(median(values), expected) << ::testing::PrintToString(values);
  }
}

TEST(ColdplugFigures, PerEventNeedsBothRunsAndEvents) {
  InstructionCount c;
  c.events = 200;
  c.with_events = 3'000'000;
  // Without the run that had no events there is no figure.
  EXPECT_EQ(c.per_event(), std::nullopt);
  c.without_events = 1'000'000;
  // (3,000,000 − 1,000,000) / 200 = 10,000 instructions per event.
  EXPECT_EQ(c.per_event(), 10'000.0);
  c.events = 0;
  // Zero events give no figure instead of a division by zero.
  EXPECT_EQ(c.per_event(), std::nullopt);
}

// Builds a Result row; cpu, rss and idle left out stay empty, and lost defaults to 0.
Result row(int n, int round, std::string phase, double wall, double limit, std::optional<double> cpu = {},
           std::optional<double> rss = {}, std::optional<double> idle = {}, int lost = 0) {
  Result r;
  r.n = n;
  r.round = round;
  r.phase = std::move(phase);
  r.wall = wall;
  r.limit = limit;
  r.cpu = cpu;
  r.rss_per_device_kib = rss;
  r.idle_mib = idle;
  r.lost = lost;
  return r;
}

TEST(ColdplugFigures, SummaryTakesMediansOfTheRightRows) {
  // The (b0) row fails the "(b) " prefix test, and the "all links exist" row lacks "returned", so
  // both carry values that would change every median if they were counted.
  const std::vector<Result> results{
      // N=100, three rounds; the (b0) and "all links" rows must not count.
      row(100, 1, "(a) limit: netlink listener", 0.01, 0.01),
      row(100, 1, "(b) korvid, C writer", 0.02, 0.01, 0.5, 1.0, 6.0, 0),
      row(100, 1, "(b0) the same, database off", 0.9, 0.01, 9.0, 9.0, 9.0, 9),
      row(100, 1, "(c) trigger --settle returned", 0.05, 0.01, 0.7, 2.0, 7.0, 1),
      row(100, 1, "(c) trigger, all links exist", 0.9, 0.01, std::nullopt, std::nullopt, std::nullopt, 1),
      row(100, 2, "(b) korvid, C writer", 0.06, 0.01, 0.1, 3.0, 8.0, 4),
      row(100, 2, "(c) trigger --settle returned", 0.03, 0.01, 0.3, 4.0, 7.0, 3),
      row(100, 3, "(b) korvid, C writer", 0.04, 0.02, 0.2, 2.0, 7.0, 2),
      row(100, 3, "(c) trigger --settle returned", 0.04, 0.02, 0.5, 3.0, 7.0, 2),
      // N=50: (b) only, without a limit.
      row(50, 1, "(b) korvid, C writer", 0.01, 0.0),
  };
  // The skipped count has neither total, so only first and second give per-event figures: 40 and
  // 60, median 50.
  InstructionCount skipped;
  skipped.n = 100;
  skipped.events = 100;
  skipped.remark = "skipped";
  InstructionCount first = skipped, second = skipped;
  first.with_events = 5000;
  first.without_events = 1000;  // 40 per event
  second.with_events = 7000;
  second.without_events = 1000;  // 60 per event
  const auto rows = summarize(results, {skipped, first, second});

  ASSERT_EQ(rows.size(), 2U);
  const SummaryRow& small = rows[0];
  EXPECT_EQ(small.n, 50);
  // N=50 has a zero limit, so it gets no ratio, and no (c) row, so no trigger figures.
  EXPECT_EQ(small.writer_ratio, std::nullopt);
  EXPECT_EQ(small.trigger_ratio, std::nullopt);
  EXPECT_EQ(small.writer_cpu, std::nullopt);
  // 0.01 s over 50 events × 1e6 = 200 µs.
  EXPECT_DOUBLE_EQ(small.writer_us_per_event.value(), 200.0);
  EXPECT_EQ(small.instructions_per_event, std::nullopt);

  const SummaryRow& r = rows[1];
  EXPECT_EQ(r.n, 100);
  // 0.02/0.01 = 2, 0.06/0.01 = 6, 0.04/0.02 = 2; sorted 2, 2, 6, so the median is 2.
  EXPECT_DOUBLE_EQ(r.writer_ratio.value(), 2.0);   // 2, 6, 2
  // 0.05/0.01 = 5, 0.03/0.01 = 3, 0.04/0.02 = 2; sorted 2, 3, 5, so the median is 3.
  EXPECT_DOUBLE_EQ(r.trigger_ratio.value(), 3.0);  // 5, 3, 2
  EXPECT_DOUBLE_EQ(r.writer_cpu.value(), 0.2);
  EXPECT_DOUBLE_EQ(r.trigger_cpu.value(), 0.5);
  EXPECT_DOUBLE_EQ(r.writer_rss_per_device_kib.value(), 2.0);
  EXPECT_DOUBLE_EQ(r.trigger_rss_per_device_kib.value(), 3.0);
  // Idle memory comes from the (b) rows only: 6, 8, 7 give 7.
  EXPECT_DOUBLE_EQ(r.idle_mib.value(), 7.0);
  // The writer's lost values 0, 4, 2 give 2; the trigger's 1, 3, 2 give 2 as well.
  EXPECT_DOUBLE_EQ(r.writer_lost.value(), 2.0);
  EXPECT_DOUBLE_EQ(r.trigger_lost.value(), 2.0);
  // 200, 600 and 400 µs per event; the median is 400.
  EXPECT_DOUBLE_EQ(r.writer_us_per_event.value(), 400.0);  // 0.02, 0.06, 0.04 s over 100
  EXPECT_DOUBLE_EQ(r.instructions_per_event.value(), 50.0);
}

}  // namespace
}  // namespace korvid::coldplug
