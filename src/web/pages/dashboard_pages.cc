/*
 * Builds the data for the dashboard list, form and display pages and passes it to
 * ExecutePageTemplate under the template's name. The value trees refer to the caller's strings, so
 * these have to stay unchanged until the render function returns. RefreshPeriod turns request text
 * into one of the permitted periods, which RenderDashboardShow then matches against its select
 * options.
 */
#include "web/pages/dashboard_pages.h"

#include <string>

#include "web/pages/page_templates.h"
#include "web/pages/template.h"

namespace velmoria::web {

namespace {

TplValue named(const PageNamed& n) {
  TplValue d = TplValue::Object(2);
  d.Set("Id", TplValue::Text(n.id)).Set("Name", TplValue::Text(n.name));
  return d;
}

TplValue namedList(const std::vector<PageNamed>& all) {
  TplValue list = TplValue::List();
  list.Reserve(all.size());
  for (const PageNamed& n : all) list.Push(named(n));
  return list;
}

struct RefreshOption {
  std::string_view value;
  std::string_view label;
};
// The values have to agree with kRefreshPeriods in the header. A period added only there would be
// accepted by RefreshPeriod but have no option to select; one added only here would be offered and
// then read as 0.
constexpr RefreshOption kRefreshOptions[] = {
    {"", "Off"},          {"60", "every minute"}, {"300", "every 5 minutes"},
    {"900", "every 15 minutes"}, {"3600", "every hour"},
};

}  // namespace

Error RenderDashboardList(const std::vector<PageNamed>& dashboards, bool mayChange,
                          std::string* out) {
  TplValue d = TplValue::Object(2);
  d.Set("Dashboards", namedList(dashboards)).Set("MayChange", TplValue::Bool(mayChange));
  return ExecutePageTemplate("dashboard_list", d, out);
}

Error RenderDashboardEdit(const PageNamed& dashboard, const std::vector<PageFormTile>& tiles,
                          const std::vector<PageNamed>& reports, std::string_view error,
                          bool isEdit, std::string* out) {
  TplValue list = TplValue::List();
  list.Reserve(tiles.size());
  // Tiles are copied over one for one and in order, so a report that is listed twice appears twice
  // in the form.
  for (const PageFormTile& t : tiles) {
    TplValue item = TplValue::Object(3);
    item.Set("Id", TplValue::Text(t.reportId))
        .Set("Name", TplValue::Text(t.name))
        .Set("Half", TplValue::Bool(t.half));
    list.Push(std::move(item));
  }
  TplValue d = TplValue::Object(6);
  d.Set("Dashboard", named(dashboard))
      .Set("Tiles", std::move(list))
      .Set("Reports", namedList(reports))
      .Set("HasError", TplValue::Bool(!error.empty()))
      .Set("Error", TplValue::Text(error))
      .Set("IsEdit", TplValue::Bool(isEdit));
  return ExecutePageTemplate("dashboard_edit", d, out);
}

// Compares text instead of parsing a number, so overlong digits cannot overflow and only the exact
// spelling counts: "300" gives 300, while "0300", "300 " and "120" give 0.
int RefreshPeriod(std::string_view text) {
  for (int p : kRefreshPeriods) {
    if (text == std::to_string(p)) return p;
  }
  return 0;
}

Error RenderDashboardShow(const DashboardShowPage& page, std::string* out) {
  // A period of zero or less becomes empty text, which equals the value of the "Off" option and so
  // selects it. The string is a local of the whole function because the page data refers to it
  // until the template has run.
  const std::string refresh = page.refresh > 0 ? std::to_string(page.refresh) : std::string();
  TplValue options = TplValue::List();
  for (const RefreshOption& o : kRefreshOptions) {
    TplValue item = TplValue::Object(3);
    item.Set("Value", TplValue::Text(o.value))
        .Set("Label", TplValue::Text(o.label))
        .Set("Selected", TplValue::Bool(o.value == refresh));
    options.Push(std::move(item));
  }
  TplValue keep = TplValue::List();
  for (const PageQueryValue& q : page.keep) {
    TplValue item = TplValue::Object(2);
    item.Set("Name", TplValue::Text(q.name)).Set("Value", TplValue::Text(q.value));
    keep.Push(std::move(item));
  }
  TplValue tiles = TplValue::List();
  tiles.Reserve(page.tiles.size());
  // Adds up the sizes of the tile bodies, which are finished HTML and can make up much of the
  // page, for the reservation below.
  size_t bodies = 0;
  for (const PageTile& t : page.tiles) {
    TplValue item = TplValue::Object(5);
    item.Set("ReportId", TplValue::Text(t.reportId))
        .Set("Heading", TplValue::Text(t.heading))
        .Set("TypeClass", TplValue::Text(t.typeClass))
        .Set("Half", TplValue::Bool(t.half))
        .Set("Body", TplValue::Text(t.body));
    tiles.Push(std::move(item));
    bodies += t.body.size();
  }
  TplValue d = TplValue::Object(10);
  d.Set("Dashboard", named(page.dashboard))
      .Set("MayChange", TplValue::Bool(page.mayChange))
      .Set("HasRefresh", TplValue::Bool(page.refresh > 0))
      .Set("Refresh", TplValue::Text(refresh))
      .Set("RefreshOptions", std::move(options))
      .Set("Keep", std::move(keep))
      .Set("HasParams", TplValue::Bool(!page.paramForm.empty()))
      .Set("ParamForm", TplValue::Text(page.paramForm))
      .Set("HasTiles", TplValue::Bool(!page.tiles.empty()))
      .Set("Tiles", std::move(tiles));
  // Two tiles with bodies of 3000 and 5000 bytes reserve 4096 + 8000 + 800 = 12896 bytes beyond
  // what the output already holds. This only saves regrowing; a longer page still fits.
  out->reserve(out->size() + 4096 + bodies + page.tiles.size() * 400);
  return ExecutePageTemplate("dashboard_show", d, out);
}

}  // namespace velmoria::web
