// The service's entry: runs the start-up sequence and ends the process with
// its status.
#include <signal.h>

#include <string>
#include <vector>

#include "service/run.h"

int main(int argc, char** argv) {
  // A peer or a reader of standard output that went away must not end the
  // process: such write errors are handled (or ignored) where they happen.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  return velmoria::service::run(args);
}
