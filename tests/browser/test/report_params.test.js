'use strict';
// Reports with parameters in headless Chromium, on the running service with
// --vendor-assets and a browser that reaches no other host: the parameter
// form shows the values in use with inputs of the casts' types, submitting
// it runs the report with the typed values (hostile ones shown as text,
// never as markup), a missing value shows its message and runs nothing, the
// "Download CSV" link carries the values, and a chart report with
// parameters draws its chart. Screenshots go to
// tests/browser/artifacts/params-*.png.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('../lib/harness');
const c = require('../lib/checks');
const svc = require('../lib/service');

const artifacts = path.join(__dirname, '..', 'artifacts');
const missing = svc.missingForService();
const required = process.env.VELMORIA_BROWSER_REQUIRE_SERVICE === '1';
const skip = missing && !required ? missing : false;

const offlineArgs = ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'];

const regions = "(VALUES (1, 'North', 48210.50), (2, 'South', 35120.00), (3, 'Online', 61234.10)) AS r(position, region, amount)";
const reports = {
  table: {
    name: 'Regions by parameter',
    type: 'table',
    query: `SELECT region, amount * {{ factor : 2 }}::int AS scaled, {{label}}::text AS label,
      {{since:2015-08-01}}::date AS since FROM ${regions} WHERE amount >= {{ min : 0 }}::numeric ORDER BY region`,
  },
  progress: {
    name: 'Sales by parameter',
    type: 'progress',
    query: `SELECT '2015-08-08 12:00+00'::timestamptz + i * interval '1 day' AS day, {{base:1000}}::int + 100 * i AS online
      FROM generate_series(0, {{days:3}}::int) AS i`,
  },
};

describe('reports with parameters in the browser', { skip }, () => {
  let service;
  let browser;
  const paths = {};

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-params.log'), ['--vendor-assets']);
    browser = await h.launchBrowser(offlineArgs);
    const context = await browser.newContext();
    try {
      Object.assign(paths, await svc.createReports(context, service.origin, reports));
    } finally {
      await context.close();
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  // Runs `body` on a fresh page; afterwards no request may have failed or
  // gone to another origin, and no script may have failed.
  async function withPage(body) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
    try {
      const watched = await h.newWatchedPage(context);
      const { page } = watched;
      const requested = [];
      const failed = [];
      page.on('request', (r) => requested.push(r.url()));
      page.on('requestfailed', (r) => failed.push(`${r.url()}: ${r.failure() && r.failure().errorText}`));
      await body(watched);
      assert.deepEqual(failed, [], 'failed requests');
      assert.deepEqual(requested.filter((u) => !u.startsWith(service.origin + '/')), [], 'requests to other hosts');
      assert.deepEqual(watched.errors, [], 'script errors');
    } finally {
      await context.close();
    }
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });
  const preText = (page) => page.locator('.container.adjust pre').allInnerTexts();

  it('asks for a missing value, then runs with the values typed in', async () => {
    await withPage(async ({ page }) => {
      const res = await page.goto(service.origin + paths.table, { waitUntil: 'networkidle' });
      assert.equal(res.status(), 200);
      // Nothing ran: the message stands where a result would.
      assert.deepEqual(await preText(page), ['missing value for parameter label']);
      assert.equal(await page.locator('table.table').count(), 0);
      const form = page.locator('form.report-params');
      assert.equal(await form.getAttribute('action'), paths.table);
      const inputs = await form.locator('input').evaluateAll((els) => els.map((e) => [e.name, e.type, e.value]));
      assert.deepEqual(inputs, [
        ['p_factor', 'number', '2'], ['p_label', 'text', ''], ['p_since', 'date', '2015-08-01'], ['p_min', 'number', '0'],
      ]);
      assert.deepEqual(await form.locator('label').allInnerTexts(), ['factor', 'label', 'since', 'min']);
      // The form's inputs sit on one line above the message.
      const boxes = await form.locator('input').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
      assert.ok(boxes.every((t) => Math.abs(t - boxes[0]) < 2), `inputs on one line: ${boxes}`);
      await shoot(page, 'params-missing.png');

      const hostile = `<img src=x onerror="window.__pwned=1"> & 'q' "d"`;
      await page.locator('#p_label').fill(hostile);
      await page.locator('#p_factor').fill('3');
      await page.locator('#p_min').fill('40000');
      await Promise.all([
        page.waitForURL(/p_label=/),
        page.locator('form.report-params button[type=submit]').click(),
      ]);
      await page.waitForLoadState('networkidle');
      const url = new URL(page.url());
      assert.equal(url.pathname, paths.table);
      assert.equal(url.searchParams.get('p_label'), hostile);
      assert.deepEqual(await preText(page), []);
      const rows = await page.locator('table.table tbody tr').evaluateAll((trs) =>
        trs.map((tr) => Array.from(tr.querySelectorAll('td')).map((td) => td.textContent)));
      assert.deepEqual(rows, [
        ['North', '144631.50', hostile, '2015-08-01 00:00:00 +0000 UTC'],
        ['Online', '183702.30', hostile, '2015-08-01 00:00:00 +0000 UTC'],
      ]);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('table img').count(), 0);
      // The form keeps the values in use.
      assert.equal(await page.locator('#p_label').inputValue(), hostile);
      assert.equal(await page.locator('#p_factor').inputValue(), '3');
      await shoot(page, 'params-table.png');

      // The download carries the same values.
      const href = await page.locator('a[href*=".csv"]').getAttribute('href');
      const csvUrl = new URL(href, service.origin);
      assert.equal(csvUrl.pathname, `${paths.table}.csv`);
      assert.deepEqual([...csvUrl.searchParams.keys()], ['p_factor', 'p_label', 'p_since', 'p_min']);
      assert.equal(csvUrl.searchParams.get('p_label'), hostile);
      const csv = await (await page.request.get(csvUrl.href)).text();
      assert.equal(csv.split('\r\n')[0], 'region,scaled,label,since');
      assert.equal(csv.split('\r\n').length, 4, csv);
    });
  });

  it('draws the chart of a report with parameters, again after new values', async () => {
    await withPage(async ({ page }) => {
      await page.goto(service.origin + paths.progress, { waitUntil: 'networkidle' });
      await c.checkLineChart(page, {
        series: ['online'],
        values: [[1000, 1100, 1200, 1300]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Mo, 10. 08. '15", "Tu, 11. 08. '15"],
      });
      await page.locator('#p_base').fill('500');
      await page.locator('#p_days').fill('1');
      await Promise.all([
        page.waitForURL(/p_base=500/),
        page.locator('form.report-params button[type=submit]').click(),
      ]);
      await page.waitForLoadState('networkidle');
      await c.checkLineChart(page, {
        series: ['online'],
        values: [[500, 600]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15"],
      });
      await shoot(page, 'params-progress.png');
    });
  });
});
