/*
 * Runs one fork, kill and reap cycle, with a pipe carrying the child's acknowledgements, which
 * outlive the child in the pipe's buffer.
 */
#include "store/file/testing/kill_run.h"

#include <signal.h>
#include <sys/wait.h>

namespace velmoria::kv::testing {

KillRun RunUntilKilled(int first, useconds_t delay, const std::function<bool()>& open,
                       const std::function<bool(int)>& change) {
  KillRun run{first - 1, ""};
  int fds[2];
  if (pipe(fds) != 0) return {run.lastAck, "pipe failed"};
  const pid_t pid = fork();
  if (pid < 0) return {run.lastAck, "fork failed"};
  if (pid == 0) {
    close(fds[0]);
    // _exit skips the atexit handlers and stdio flushing inherited from the parent.
    if (!open()) _exit(3);
    for (int c = first;; ++c) {
      if (!change(c)) _exit(4);
      const std::string ack = std::to_string(c) + "\n";
      if (write(fds[1], ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) _exit(5);
    }
  }
  // While the parent held this write end open, the read loop below would never reach end of file.
  close(fds[1]);
  usleep(delay);
  kill(pid, SIGKILL);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) run.error = "waitpid failed";
  else if (!WIFSIGNALED(status)) run.error = "child exited with " + std::to_string(WEXITSTATUS(status));
  std::string acks;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (!acks.empty()) {
    const size_t end = acks.rfind('\n');
    // For "7\n8\n", end is 3 and start is 1, so 8 is parsed; a lone line gives npos and parses
    // from 0.
    const size_t start = acks.rfind('\n', end - 1);
    run.lastAck = std::stoi(acks.substr(start == std::string::npos ? 0 : start + 1));
  }
  return run;
}

}  // namespace velmoria::kv::testing
