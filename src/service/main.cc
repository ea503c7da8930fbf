// The service's entry: runs the start-up sequence and ends the process with
// its status.
#include <malloc.h>
#include <signal.h>

#include <string>
#include <vector>

#include "service/run.h"

int main(int argc, char** argv) {
  // A peer or a reader of standard output that went away must not end the
  // process: such write errors are handled (or ignored) where they happen.
  ::signal(SIGPIPE, SIG_IGN);
  // Every page is built in fresh buffers of some ten to a few hundred KiB
  // that are freed as soon as it is sent. With the allocator's adaptive
  // defaults, each request's free shrank the heap back to the system and the
  // next request faulted the same pages in again. Fixed limits keep such
  // buffers in the heap: blocks below 1 MiB come from the heap instead of
  // their own mappings, and up to 8 MiB of free heap top stays with the
  // process.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  const std::vector<std::string> args(argv, argv + argc);
  return velmoria::service::run(args);
}
