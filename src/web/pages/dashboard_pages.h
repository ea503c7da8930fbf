// The three dashboard pages: the list, the form (create and edit) and the
// dashboard itself. Rendered like the report pages (same frame, escaping
// and error page), from their templates under bindata/.
//
// A tile's body is not rendered here: it is the report page's own rendering
// of the tile's report in tile form (RenderReportShow with `tile`, pages.h),
// so a tile shows exactly what the report's page shows for every type.
//
// Thread safety: as the Render* functions of pages.h. Every view borrows
// from the caller, whose data must outlive the call.
#ifndef VELMORIA_WEB_DASHBOARD_PAGES_H_
#define VELMORIA_WEB_DASHBOARD_PAGES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmoria::web {

// A record's id and name, as the lists and headings show them.
struct PageNamed {
  std::string_view id;
  std::string_view name;
};

// The list of dashboards, in the order given. `mayChange` false leaves out
// the "Create dashboard" button (a signed-in user without the editor right).
Error RenderDashboardList(const std::vector<PageNamed>& dashboards, bool mayChange,
                          std::string* out);

// A tile in the form: the report's id, its name (the id when the report is
// gone) and its width.
struct PageFormTile {
  std::string_view reportId;
  std::string_view name;
  bool half = false;
};

// The form of `dashboard` (empty id and name in create mode) with its tiles
// in order, every report (for adding one) and the error to show (empty:
// none).
Error RenderDashboardEdit(const PageNamed& dashboard, const std::vector<PageFormTile>& tiles,
                          const std::vector<PageNamed>& reports, std::string_view error,
                          bool isEdit, std::string* out);

// The periods the page may reload itself at, in seconds, as the refresh
// select offers them (after "Off").
inline constexpr int kRefreshPeriods[] = {60, 300, 900, 3600};

// The refresh period `text` asks for: one of kRefreshPeriods written in
// decimal, else 0 (no reload).
int RefreshPeriod(std::string_view text);

// A tile on the dashboard page.
struct PageTile {
  std::string_view reportId;
  std::string_view heading;    // the report's name, or its id when it is gone
  std::string_view typeClass;  // the report type's icon class
  bool half = false;
  std::string_view body;  // the tile's HTML, rendered by RenderReportShow
};

// A query value the page's refresh select carries along.
struct PageQueryValue {
  std::string_view name;
  std::string_view value;
};

struct DashboardShowPage {
  PageNamed dashboard;
  bool mayChange = true;  // false: no "Edit dashboard" button
  int refresh = 0;  // seconds between reloads; 0: none
  std::vector<PageQueryValue> keep;
  // The parameter form of the tiles' parameters (param_form.h), shown
  // above the tiles; empty when no tile has parameters.
  std::string_view paramForm;
  std::vector<PageTile> tiles;
};
Error RenderDashboardShow(const DashboardShowPage& page, std::string* out);

}  // namespace velmoria::web

#endif  // VELMORIA_WEB_DASHBOARD_PAGES_H_
