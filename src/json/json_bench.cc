// Encoder and re-indenter throughput on a result the size of a full report
// page: 128 rows of 6 columns (texts, integers, floats, booleans, nulls).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "json/encode.h"
#include "json/indent.h"

namespace velmoria::json {
namespace {

struct Table {
  std::vector<std::string> Columns;
  std::vector<std::map<std::string, Any>> Rows;
  static constexpr FieldTag json_tags[] = {{"Columns", "columns"}, {"Rows", "rows"}};
};
BOOST_DESCRIBE_STRUCT(Table, (), (Columns, Rows))

Table makeTable() {
  Table t;
  t.Columns = {"day", "region", "orders", "revenue", "open", "note"};
  for (int i = 0; i < 128; ++i) {
    std::map<std::string, Any> row;
    row["day"] = "2015-08-" + std::to_string(i % 28 + 1);
    // The literal is split before d because a hex escape takes in as many hex digits as follow,
    // and d is one: "\xbcd" would be read as a single, too large escape.
    row["region"] = i % 2 ? "north <east>" : "s\xc3\xbc" "d";
    row["orders"] = static_cast<int64_t>(i * 37);
    row["revenue"] = i * 1234.56;
    row["open"] = i % 3 == 0;
    row["note"] = Any();
    t.Rows.push_back(std::move(row));
  }
  return t;
}

void BM_MarshalTable(benchmark::State& state) {
  const Table t = makeTable();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = Marshal(t);
    // Adds up the output size round by round, so the reported throughput is in bytes of JSON
    // written.
    bytes += r.value.size();
    benchmark::DoNotOptimize(r.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalTable);

void BM_IndentTable(benchmark::State& state) {
  // Encoded once outside the loop, so only Indent is timed; its throughput counts the compact
  // input, not the longer result.
  const std::string compact = Marshal(makeTable()).value;
  for (auto _ : state) {
    auto r = Indent(compact, "", "\t");
    benchmark::DoNotOptimize(r.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * compact.size()));
}
BENCHMARK(BM_IndentTable);

void BM_QuoteLongText(benchmark::State& state) {
  std::string s;
  // Mixes characters that need escapes, such as <, > and the line end, with plain ASCII and a
  // two-byte character.
  for (int i = 0; i < 1000; ++i) s += "SELECT * FROM sales WHERE region <> 'n\xc3\xb6rd' & x\n";
  for (auto _ : state) {
    // A fresh string per round makes its growth part of the measured time.
    std::string out;
    AppendQuoted(&out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_QuoteLongText);

}  // namespace
}  // namespace velmoria::json

BENCHMARK_MAIN();
