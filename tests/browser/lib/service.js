'use strict';
// Runs the real service (build/velmoria) on a fresh store file against the
// test PostgreSQL, and talks to it the way a browser's forms do.

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { projectRoot } = require('./harness');

const serviceBinary = process.env.VELMORIA_BIN || path.join(projectRoot, 'build', 'velmoria');

// Why the service tests cannot run here, or null when they can.
function missingForService() {
  if (!fs.existsSync(serviceBinary)) return `no service executable at ${serviceBinary}`;
  if (!process.env.VELMORIA_TEST_PQ) return 'VELMORIA_TEST_PQ is not set';
  return null;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs SQL on the test PostgreSQL with psql; fails on the first error.
function psql(sql) {
  execFileSync('psql', [process.env.VELMORIA_TEST_PQ, '-q', '-v', 'ON_ERROR_STOP=1', '-f', '-'], {
    input: sql, stdio: ['pipe', 'pipe', 'pipe'],
  });
}

// Starts the service and waits until it answers. `logFile` receives its
// standard output and error; `extraArgs` are further options.
async function startService(logFile, extraArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoria-browser-'));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const log = fs.openSync(logFile, 'w');
  const child = spawn(serviceBinary, [
    `--store=${path.join(dir, 's.db')}`,
    `--pq=${process.env.VELMORIA_TEST_PQ}`,
    `--listen=127.0.0.1:${port}`,
    ...extraArgs,
  ], { stdio: ['ignore', log, log] });
  fs.closeSync(log);
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited) throw new Error(`service ended at start-up (${JSON.stringify(exited)}): ${fs.readFileSync(logFile, 'utf8')}`);
    try {
      const res = await fetch(origin + '/');
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error('service did not answer within 20 s');
    await new Promise((r) => setTimeout(r, 100));
  }

  return {
    origin,
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
        if (!exited) child.kill('SIGKILL');
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Creates a report by filling in and submitting the create form in the
// browser `page`, and returns the path of its page ("/reports/<id>").
async function createReport(page, origin, { name, type, query }) {
  await page.goto(`${origin}/reports`);
  await page.locator('input[name=name]').fill(name);
  await page.locator('select[name=type]').selectOption(type);
  await page.locator('textarea[name=query]').fill(query);
  await Promise.all([
    page.waitForURL(/\/reports\/[0-9a-f]+$/),
    page.locator('button[type=submit]').click(),
  ]);
  return new URL(page.url()).pathname;
}

module.exports = { serviceBinary, missingForService, psql, startService, createReport };
