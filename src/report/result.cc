#include "report/result.h"

#include "pg/text_decode.h"

namespace velmoria::report {

CivilTime ToCivil(const ResultTime& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  pg::CivilDate d = pg::CivilFromDays(days);
  CivilTime c;
  c.year = d.year;
  c.month = d.month;
  c.day = d.day;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

}  // namespace velmoria::report
