'use strict';
// Free loopback ports for the browser tests, with a retry when one is taken.
//
// A port that is free when picked can be bound by another process before
// our listener binds it (several test suites share the machine).
// startOnFreePort therefore starts the listener and, when the start failed
// because the port was taken, picks another port and starts again.

const net = require('node:net');

const READY = 'ready';
const TAKEN = 'taken';
const FAILED = 'failed';

// A port on 127.0.0.1 that nothing was bound to at the moment of the call.
function pickFreePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Calls `start(port)` with freshly picked ports until it resolves to
// { outcome: READY, ... } (returned) or FAILED (thrown), at most `attempts`
// times while it answers TAKEN. `detail` goes into the error thrown.
async function startOnFreePort(start, attempts = 8) {
  let last = null;
  for (let i = 0; i < attempts; i++) {
    last = await start(await pickFreePort());
    if (last.outcome === READY) return last;
    if (last.outcome === FAILED) break;
  }
  throw new Error(`could not start on a free port: ${last && last.detail}`);
}

module.exports = { READY, TAKEN, FAILED, pickFreePort, startOnFreePort };
