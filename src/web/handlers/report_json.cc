#include "web/handlers/report_json.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>
#include <boost/describe.hpp>

#include "json/encode.h"
#include "logger/global.h"
#include "metrics/metrics.h"
#include "report/catalogue.h"
#include "report/evaluate.h"
#include "report/report.h"
#include "rest/json_response_tool.h"
#include "web/pages/param_form.h"
#include "web/handlers/report_view.h"
#include "web/pages/result_text.h"

namespace velmoria::web {

namespace {

using boost::asio::awaitable;
using logger::Log;

// A row as the encoder takes it: members sorted by name, each value one of
// null, a boolean, an integer, a float or a string.
using JsonRow = boost::container::flat_map<std::string, json::Any>;

struct JsonResult {
  const std::vector<std::string>* Columns = nullptr;  // null: no rows
  std::optional<std::vector<JsonRow>> Rows;            // absent: no rows
  static constexpr json::FieldTag json_tags[] = {{"Columns", "columns"}, {"Rows", "rows"}};
};
BOOST_DESCRIBE_STRUCT(JsonResult, (), (Columns, Rows))

// `v` as the encoder takes it; a time becomes its RFC 3339 text, or the
// error of a year that text cannot hold.
Result<json::Any> jsonValue(const report::ResultValue& v) {
  struct Visitor {
    Result<json::Any> operator()(std::monostate) const { return {json::Any(), Error()}; }
    Result<json::Any> operator()(bool b) const { return {json::Any(b), Error()}; }
    Result<json::Any> operator()(int64_t i) const { return {json::Any(i), Error()}; }
    Result<json::Any> operator()(double d) const { return {json::Any(d), Error()}; }
    Result<json::Any> operator()(const std::string& s) const { return {json::Any(s), Error()}; }
    Result<json::Any> operator()(const report::ResultTime& t) const {
      std::string s;
      if (Error e = AppendRfc3339(&s, t)) return {json::Any(), e};
      return {json::Any(std::move(s)), Error()};
    }
  };
  return std::visit(Visitor{}, v);
}

// The error answers (see report_json.h).
constexpr rest::ErrCode kNotFound{1, 404};
constexpr rest::ErrCode kBadParams{2, 400};
constexpr rest::ErrCode kEvaluation{3, 500};
constexpr rest::ErrCode kNotJson{4, 500};
constexpr rest::ErrCode kStore{5, 500};

const rest::ResponseTool& tool() {
  // The service sets the process-wide tool at start-up; a handler run
  // without it (in a test) answers as that tool would.
  static const rest::JSONResponseTool fallback;
  return rest::responder != nullptr ? *rest::responder : fallback;
}

// The rows of `grid` keyed by name, read straight from its column order.
Result<JsonResult> jsonResult(const report::ResultGrid& grid) {
  JsonResult out;
  if (!grid.Columns.empty()) out.Columns = &grid.Columns;
  const size_t n = grid.RowCount();
  if (n > 0) {
    const size_t width = grid.Columns.size();
    const std::vector<size_t> keyed = grid.KeyedColumns();
    std::vector<JsonRow>& rows = out.Rows.emplace();
    rows.reserve(n);
    for (size_t r = 0; r < n; ++r) {
      JsonRow::sequence_type members;
      members.reserve(keyed.size());
      for (size_t c : keyed) {
        Result<json::Any> v = jsonValue(grid.Values[r * width + c]);
        if (v.error) return {JsonResult(), v.error};
        members.emplace_back(grid.Columns[c], std::move(v.value));
      }
      rows.emplace_back().adopt_sequence(boost::container::ordered_unique_range,
                                         std::move(members));
    }
  }
  return {std::move(out), Error()};
}

}  // namespace

Result<std::string> ReportResultJson(const report::ResultGrid& grid) {
  Result<JsonResult> j = jsonResult(grid);
  if (j.error) return {std::string(), j.error};
  return json::Marshal(j.value);
}

awaitable<void> handleReportJson(rest::Context ctx) {
  const std::string id = ctx.MuxStringVar("id");
  auto found = report::GetReportById(id);
  if (!found.error.ok()) {
    Log()->Err("handleReportJson(%s): %s", id, found.error);
    tool().Error(ctx, "Error retrieving reports", kStore);
    co_return;
  }
  if (found.value == nullptr) {
    tool().Error(ctx, "Report not found", kNotFound);
    co_return;
  }
  const report::Report rep = *found.value;
  const RequestParams params = ReadRequestParams(rep.Query, ctx.Request.RawQuery());
  if (params.refused) {
    tool().Error(ctx, params.refused.message(), kBadParams);
    co_return;
  }
  const report::BoundQuery bound = params.Bound();
  const auto started = metrics::Now();
  Result<report::ResultGrid> evaluated =
      co_await report::EvaluateGrid(rep, ctx.Request.ClientGone(), params.any() ? &bound : nullptr);
  metrics::Global().RecordEvaluation(rep.Type, EvaluationOutcome(evaluated.error),
                                     metrics::Now() - started);
  if (report::IsCancelled(evaluated.error)) {
    Log()->Info("handleReportJson(%s): %s", id, evaluated.error);
    co_return;
  }
  if (evaluated.error) {
    Log()->Err("handleReportJson(%s): %s", id, evaluated.error);
    tool().Error(ctx, evaluated.error.message(), kEvaluation);
    co_return;
  }
  Result<JsonResult> body = jsonResult(evaluated.value);
  // Encoded once first: the tool would find a value JSON cannot hold only
  // after choosing the status.
  if (body.error.ok()) body.error = json::Marshal(body.value).error;
  if (body.error) {
    Log()->Err("handleReportJson(%s): %s", id, body.error);
    tool().Error(ctx, body.error.message(), kNotJson);
    co_return;
  }
  tool().Result(ctx, body.value);
}

}  // namespace velmoria::web
