// Counting this process's open file descriptors, for tests that check that
// connections and watches give back every descriptor they took.
#ifndef VELMORIA_PG_TESTING_DESCRIPTORS_H_
#define VELMORIA_PG_TESTING_DESCRIPTORS_H_

#include <dirent.h>

namespace velmoria::pg::testing {

// The entries of /proc/self/fd (the listing's own descriptor and "." and
// ".." included, so only differences between two counts mean anything).
inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace velmoria::pg::testing

#endif  // VELMORIA_PG_TESTING_DESCRIPTORS_H_
