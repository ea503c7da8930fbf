"""Free loopback ports for the end-to-end tests, with a retry when taken.

A port that is free when picked can be bound by another process before our
listener binds it (several test suites share the machine). start_on_free_port
therefore starts the listener and, when the start failed because the port was
taken, picks another port and starts again.
"""

import socket

READY, TAKEN, FAILED = "ready", "taken", "failed"


def pick_free_port():
    """A port on 127.0.0.1 that nothing was bound to at the moment of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_on_free_port(start, attempts=8):
    """Calls start(port) with freshly picked ports until it answers READY
    (returns that port) or FAILED (raises), at most `attempts` times while it
    answers TAKEN. `start` returns (outcome, detail); the detail goes into
    the error raised when no attempt became ready."""
    detail = ""
    for _ in range(attempts):
        port = pick_free_port()
        outcome, detail = start(port)
        if outcome == READY:
            return port
        if outcome == FAILED:
            break
    raise RuntimeError("could not start on a free port:\n" + detail)
