// The statement a report's query runs as, for the report page and the CSV
// export alike.
#ifndef VELMORIA_REPORT_STATEMENT_H_
#define VELMORIA_REPORT_STATEMENT_H_

#include <string>
#include <string_view>

namespace velmoria::report {

// `query` with its trailing run of semicolons and white space (space, tab,
// line feed, carriage return, vertical tab, form feed) removed, wrapped as
// "SELECT * FROM ( <query>\n) xs", followed by " LIMIT <row_limit>" when
// row_limit > 0. The line feed ends a trailing "--" comment before the
// closing parenthesis. Nothing inside the query is touched.
std::string ReportStatement(std::string_view query, int row_limit);

}  // namespace velmoria::report

#endif  // VELMORIA_REPORT_STATEMENT_H_
