// One round of a kill test: a child process makes numbered changes and
// acknowledges each once it is durable; the parent kills it with SIGKILL at
// a moment of its choosing and learns the last change acknowledged.
//
// Thread safety: forks the calling process; call it from a test's own
// thread while no other thread of the test runs.
#ifndef VELMORIA_STORE_FILE_TESTING_KILL_RUN_H_
#define VELMORIA_STORE_FILE_TESTING_KILL_RUN_H_

#include <unistd.h>

#include <functional>
#include <string>

namespace velmoria::kv::testing {

struct KillRun {
  int lastAck = 0;    // the last change acknowledged (first - 1 when none)
  std::string error;  // why the round could not run or the child did not die by the signal
};

// Forks a child that calls `open` once (false: it exits with 3), then
// `change(c)` for c = first, first + 1, ... (false: it exits with 4), writing
// each c to the parent after its change returned; kills it with SIGKILL
// after `delay` microseconds.
KillRun RunUntilKilled(int first, useconds_t delay, const std::function<bool()>& open,
                       const std::function<bool(int)>& change);

}  // namespace velmoria::kv::testing

#endif  // VELMORIA_STORE_FILE_TESTING_KILL_RUN_H_
