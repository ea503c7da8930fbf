// Free TCP ports on the loopback address for tests that start a listener of
// their own (the service, a PostgreSQL cluster).
//
// A port that is free when picked can be taken by another process before the
// listener binds it; on a machine that runs several test suites at once this
// happens. StartOnFreePort therefore starts the listener and, when the start
// failed because the port was taken, picks another port and starts again.
//
// Thread safety: both functions may be called from any thread.
#ifndef VELMORIA_BASE_TESTING_PORTS_H_
#define VELMORIA_BASE_TESTING_PORTS_H_

#include <functional>

namespace velmoria::testing {

// A port on 127.0.0.1 that nothing was bound to at the moment of the call
// (the system's choice for port 0); 0 when no socket could be made.
int PickFreePort();

// What one attempt to start a listener on a given port came to.
enum class PortAttempt {
  kReady,      // listening on the port, and it is the caller's own listener
  kPortTaken,  // the port was in use; the attempt left nothing behind
  kFailed,     // failed for another reason; no retry helps
};

// Picks a free port and calls `start(port)`; while `start` answers
// kPortTaken, tries again with a newly picked port, at most `attempts` times
// in all. Returns the port of the attempt that became ready, or 0.
int StartOnFreePort(const std::function<PortAttempt(int port)>& start, int attempts = 8);

}  // namespace velmoria::testing

#endif  // VELMORIA_BASE_TESTING_PORTS_H_
