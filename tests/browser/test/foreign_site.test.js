'use strict';
// A page of another site (127.0.0.2 is loopback and another site than
// 127.0.0.1) against the running service, in headless Chromium: it cannot
// frame the service's pages, and its <img>, <iframe> and fetch() pointing at
// a report run nothing; a link from it still opens the report.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const h = require('../lib/harness');
const svc = require('../lib/service');

const artifacts = path.join(__dirname, '..', 'artifacts');
const missing = svc.missingForService();
const required = process.env.VELMORIA_BROWSER_REQUIRE_SERVICE === '1';
const skip = missing && !required ? missing : false;

const sequence = `foreign_hits_${process.pid}_${Date.now().toString(36)}`;

function hits() {
  const out = execFileSync('psql', [process.env.VELMORIA_TEST_PQ, '-XAtqc',
    `SELECT last_value + CASE WHEN is_called THEN 0 ELSE -1 END FROM ${sequence}`]);
  return Number(String(out).trim());
}

describe('a page of another site', { skip }, () => {
  let service;
  let browser;
  let foreign;
  let foreignOrigin;
  let reportPath;
  const pages = {};

  before(async () => {
    svc.psql(`CREATE SEQUENCE ${sequence};`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-foreign.log'));
    browser = await h.launchBrowser();
    const context = await browser.newContext();
    const paths = await svc.createReports(context, service.origin, {
      writes: { name: 'Writes a row', type: 'table', query: `SELECT nextval('${sequence}') AS hit` },
    });
    await context.close();
    reportPath = paths.writes;
    const target = service.origin + reportPath;
    pages['/frame'] = `<!DOCTYPE html><iframe id="f" src="${target}?action=edit" width="800" height="600"></iframe>`;
    pages['/sub'] = `<!DOCTYPE html><title>loading</title>
      <script>
        let left = 3;
        const one = () => { if (--left === 0) document.title = 'done'; };
      </script>
      <img src="${target}" onload="one()" onerror="one()">
      <iframe src="${target}" onload="one()"></iframe>
      <script>fetch('${target}', { mode: 'no-cors' }).then(one, one);</script>`;
    pages['/link'] = `<!DOCTYPE html><a id="l" href="${target}">open the report</a>`;
    foreign = http.createServer((req, res) => {
      const body = pages[req.url];
      res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body || '');
    });
    await new Promise((r) => foreign.listen(0, '127.0.0.2', r));
    foreignOrigin = `http://127.0.0.2:${foreign.address().port}`;
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
    if (foreign) foreign.close();
    svc.psql(`DROP SEQUENCE IF EXISTS ${sequence};`);
  });

  it('cannot show the edit form in a frame', async () => {
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      await page.goto(foreignOrigin + '/frame');
      await page.waitForLoadState('load');
      for (const frame of page.frames()) {
        assert.equal(await frame.$('form'), null, `a form rendered in ${frame.url()}`);
      }
    } finally {
      await context.close();
    }
  });

  it('runs nothing through <img>, <iframe> or fetch', async () => {
    const context = await browser.newContext();
    try {
      const before = hits();
      const page = await context.newPage();
      await page.goto(foreignOrigin + '/sub');
      await page.waitForFunction(() => document.title === 'done');
      assert.equal(hits(), before);
    } finally {
      await context.close();
    }
  });

  it('opens the report through a link', async () => {
    const context = await browser.newContext();
    try {
      const before = hits();
      const page = await context.newPage();
      await page.goto(foreignOrigin + '/link');
      await Promise.all([page.waitForURL(service.origin + reportPath), page.click('#l')]);
      assert.equal(await page.locator('h1').first().isVisible(), true);
      assert.equal(await page.locator('table td').first().textContent(), String(before + 1));
      assert.equal(hits(), before + 1);
    } finally {
      await context.close();
    }
  });
});
