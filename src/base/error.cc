#include "base/error.h"

#include <cstring>

namespace velmoria {

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return Error::New(s);
}

}  // namespace velmoria
