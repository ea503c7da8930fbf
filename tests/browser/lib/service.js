'use strict';
// Runs the real service (build/velmoria) on a fresh store file against the
// test PostgreSQL, and talks to it the way a browser's forms do.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { projectRoot } = require('./harness');
const ports = require('./ports');

const serviceBinary = process.env.VELMORIA_BIN || path.join(projectRoot, 'build', 'velmoria');

// Why the service tests cannot run here, or null when they can.
function missingForService() {
  if (!fs.existsSync(serviceBinary)) return `no service executable at ${serviceBinary}`;
  if (!process.env.VELMORIA_TEST_PQ) return 'VELMORIA_TEST_PQ is not set';
  return null;
}

// Runs SQL on the test PostgreSQL with psql; fails on the first error.
function psql(sql) {
  execFileSync('psql', [process.env.VELMORIA_TEST_PQ, '-q', '-v', 'ON_ERROR_STOP=1', '-f', '-'], {
    input: sql, stdio: ['pipe', 'pipe', 'pipe'],
  });
}

// Starts the service on a free port and waits until it is ready: our own
// process logged "Start serving" (it does so only once it listens, so the
// port is its own) and answers with its list page. When the port was taken
// between picking and binding (status 5, address in use), starts again on
// another. `logFile` receives its standard output and error; `extraArgs`
// are further options; `headers` go with the readiness request (sign-in
// credentials).
async function startService(logFile, extraArgs = [], { headers = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoria-browser-'));
  const { origin, child, isExited } = await ports.startOnFreePort(async (port) => {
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
    const ended = new Promise((r) => child.on('exit', (code, signal) => { exited = { code, signal }; r(); }));
    const logged = () => fs.readFileSync(logFile, 'utf8');

    const deadline = Date.now() + 20000;
    while (!logged().includes('] Start serving\n')) {
      if (exited) {
        const text = logged();
        if (exited.code === 5 && text.includes('Address already in use')) return { outcome: ports.TAKEN, detail: text };
        return { outcome: ports.FAILED, detail: `service ended at start-up (${JSON.stringify(exited)}): ${text}` };
      }
      if (Date.now() > deadline) {
        child.kill('SIGKILL');
        await ended;
        return { outcome: ports.FAILED, detail: `service did not start within 20 s: ${logged()}` };
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    const res = await fetch(origin + '/', { headers });
    const body = await res.text();
    if (res.status !== 200 || !body.includes('<title>Velmoria | Business Intelligence</title>')) {
      child.kill('SIGKILL');
      await ended;
      return { outcome: ports.FAILED, detail: `${origin}/ answered ${res.status}, not with our list page` };
    }
    return { outcome: ports.READY, origin, child, isExited: () => exited !== null };
  });

  return {
    origin,
    async stop() {
      if (!isExited()) {
        const gone = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
        if (!isExited()) child.kill('SIGKILL');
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
    // The form's first submit button, Save (Preview is the second).
    page.locator('button[type=submit]', { hasText: 'Save' }).click(),
  ]);
  return new URL(page.url()).pathname;
}

// Creates each report of `reports` (key -> { name, type, query }) through
// the form, on one new page of the browser `context`, and returns the path
// of each report's page by the same key.
async function createReports(context, origin, reports) {
  const page = await context.newPage();
  const paths = {};
  for (const [key, report] of Object.entries(reports)) {
    paths[key] = await createReport(page, origin, report);
  }
  return paths;
}

module.exports = { serviceBinary, missingForService, psql, startService, createReports };
