// What rendering a dashboard page costs once its tiles' reports have run:
// three 128-row table tiles (the report page's table in tile form each) and
// the page around them, against one report page of the same table. This is
// the "rendering" part of the dashboard benchmark (bench/dashboard.sh): a
// dashboard view should cost about its slowest report view plus this.
// Before rendering, a report view makes its page's parts from the evaluated
// result: the table's cell texts, or a chart's data JSON (BM_TableCells128,
// BM_ChartData128).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "report/result.h"
#include "web/pages/dashboard_pages.h"
#include "web/pages/pages.h"
#include "web/pages/result_text.h"

namespace velmoria::web {
namespace {

// The 128 rows of the benchmarks' table report: n, label, amount, at, even.
report::ResultGrid tableGrid() {
  report::ResultGrid g;
  g.Columns = {"n", "label", "amount", "at", "even"};
  for (int64_t i = 1; i <= 128; ++i) {
    report::ResultTime at;
    at.unixSeconds = 1439059191 + i * 3600;
    g.Values.emplace_back(i);
    g.Values.emplace_back("row " + std::to_string(i));
    g.Values.emplace_back(static_cast<double>(i) * 1.5);
    g.Values.emplace_back(at);
    g.Values.emplace_back(i % 2 == 0);
  }
  return g;
}

// The 128 rows of a bar chart: a label and two numbers.
report::ResultGrid chartGrid() {
  report::ResultGrid g;
  g.Columns = {"week", "online", "stores"};
  for (int64_t i = 1; i <= 128; ++i) {
    g.Values.emplace_back("week " + std::to_string(i));
    g.Values.emplace_back(i);
    g.Values.emplace_back(static_cast<double>(i) * 1.5);
  }
  return g;
}

void compile() {
  static const bool done = [] {
    if (!CompileTemplates().ok()) std::abort();
    return true;
  }();
  (void)done;
}

void BM_ReportPage128(benchmark::State& state) {
  compile();
  const PageResult result = MakePageResult(tableGrid(), /*cells=*/true, /*json=*/false);
  const PageReport r{"3fa0", "zz table 128", "table", "SELECT ..."};
  for (auto _ : state) {
    std::string page;
    if (!RenderReportShow(r, &result, nullptr, true, &page).ok()) std::abort();
    benchmark::DoNotOptimize(page.data());
  }
}
BENCHMARK(BM_ReportPage128);

void BM_DashboardPageThreeTables128(benchmark::State& state) {
  compile();
  const PageResult result = MakePageResult(tableGrid(), /*cells=*/true, /*json=*/false);
  const PageReport reports[] = {{"a1", "zz table 128 a", "table", "SELECT ..."},
                                {"b2", "zz table 128 b", "table", "SELECT ..."},
                                {"c3", "zz table 128 c", "table", "SELECT ..."}};
  for (auto _ : state) {
    std::string bodies[3];
    DashboardShowPage page;
    page.dashboard = {"d4", "zz three tables"};
    for (int k = 0; k < 3; ++k) {
      if (!RenderReportShow(reports[k], &result, nullptr, true, &bodies[k], nullptr, true).ok()) {
        std::abort();
      }
      page.tiles.push_back(PageTile{reports[k].id, reports[k].name, "fa-table", false, bodies[k]});
    }
    std::string out;
    if (!RenderDashboardShow(page, &out).ok()) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DashboardPageThreeTables128);

void BM_TableCells128(benchmark::State& state) {
  const report::ResultGrid grid = tableGrid();
  for (auto _ : state) {
    PageResult r = MakePageResult(grid, /*cells=*/true, /*json=*/false);
    benchmark::DoNotOptimize(r.cellText.data());
  }
}
BENCHMARK(BM_TableCells128);

void BM_ChartData128(benchmark::State& state) {
  const report::ResultGrid grid = chartGrid();
  for (auto _ : state) {
    PageResult r = MakePageResult(grid, /*cells=*/false, /*json=*/true);
    benchmark::DoNotOptimize(r.dataJson.data());
  }
}
BENCHMARK(BM_ChartData128);

}  // namespace
}  // namespace velmoria::web

BENCHMARK_MAIN();
