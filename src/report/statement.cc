/*
 * Trims the end of a report's query and wraps the rest as a subselect, so that a row limit applies
 * to the whole result.
 */
#include "report/statement.h"

namespace velmoria::report {

namespace {

bool isTrailingJunk(char c) {
  return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

}  // namespace

std::string ReportStatement(std::string_view query, int row_limit) {
  // Stays within bounds for empty or all-junk queries, ending at 0.
  size_t end = query.size();
  while (end > 0 && isTrailingJunk(query[end - 1])) --end;
  std::string out = "SELECT * FROM ( ";
  out.append(query.substr(0, end));
  out += "\n) xs";
  if (row_limit > 0) {
    out += " LIMIT ";
    out += std::to_string(row_limit);
  }
  return out;
}

}  // namespace velmoria::report
