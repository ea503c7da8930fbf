'use strict';
// The report form's preview and Tables panel, a report's parameter form and
// its history page on the running service as it serves them by default
// (without --vendor-assets): the pages load the libraries from the CDN,
// which this browser gets answered from the npm packages, so that the
// answer headers' source lists are tried with the CDN's origin. A preview
// draws its bar chart, the panel lists the tables, the parameter form runs
// the report with the values typed in, and the history page shows the
// change and its restore button. Screenshots go to
// tests/browser/artifacts/cdn-*.png.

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

describe('new pages with the libraries from the CDN', { skip }, () => {
  let service;
  let browser;

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-cdn.log'));
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  // Runs `body` on a fresh page of a checked context: the service's own
  // requests go through, the CDN's are answered from the npm packages, and
  // nothing else may be asked for; no script may fail.
  async function withPage(body) {
    const { context, unexpected, cdnServed } = await h.newCheckedContext(browser, service.origin, {
      timezoneId: 'UTC',
    });
    try {
      const watched = await h.newWatchedPage(context);
      await body(watched.page);
      assert.deepEqual(watched.errors, [], 'script errors');
      assert.deepEqual(unexpected, [], 'requests nobody expected');
      assert.ok(cdnServed.some((u) => u.includes('bootstrap')), 'Bootstrap came from the CDN');
      return cdnServed;
    } finally {
      await context.close();
    }
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });

  it('previews a bar chart beside the Tables panel', async () => {
    const served = await withPage(async (page) => {
      await page.goto(`${service.origin}/reports`);
      await page.locator('#schema-panel').waitFor({ state: 'visible' });
      await page.locator('select[name=type]').selectOption('bar');
      await page.locator('textarea[name=query]').fill(
        "SELECT region, amount FROM (VALUES ('North', 5::float8), ('South', 3)) v(region, amount)");
      await Promise.all([
        page.waitForURL(`${service.origin}/reports/preview`),
        page.locator('button[type=submit]', { hasText: 'Preview' }).click(),
      ]);
      await page.waitForLoadState('networkidle');
      await c.checkBarChart(page, { series: ['amount'], values: [[5, 3]], labels: ['North', 'South'] });
      await page.locator('#schema-panel').waitFor({ state: 'visible' });
      await shoot(page, 'cdn-preview.png');
    });
    assert.ok(served.some((u) => u.includes('Chart.min.js')), 'Chart.js came from the CDN');
  });

  it('runs a report with the values of its parameter form', async () => {
    await withPage(async (page) => {
      const [reportPath] = Object.values(await svc.createReports(page.context(), service.origin, {
        p: { name: `cdn params ${process.pid}`, type: 'table', query: 'SELECT {{word:hello}}::text AS word' },
      }));
      await page.goto(service.origin + reportPath);
      assert.equal(await page.locator('td').first().textContent(), 'hello');
      await page.locator('#p_word').fill('bonjour');
      await Promise.all([
        page.waitForURL(/p_word=bonjour/),
        page.locator('form.report-params button[type=submit]').click(),
      ]);
      assert.equal(await page.locator('td').first().textContent(), 'bonjour');
      await shoot(page, 'cdn-params.png');
    });
  });

  it('shows a changed report\'s history with its restore button', async () => {
    await withPage(async (page) => {
      const [reportPath] = Object.values(await svc.createReports(page.context(), service.origin, {
        r: { name: `cdn history ${process.pid}`, type: 'table', query: "SELECT 'first' AS label" },
      }));
      await page.goto(`${service.origin}${reportPath}?action=edit`);
      await page.locator('textarea[name=query]').fill("SELECT 'second' AS label");
      await Promise.all([
        page.waitForURL(service.origin + reportPath),
        page.locator('button[type=submit]', { hasText: 'Save' }).click(),
      ]);
      await Promise.all([
        page.waitForURL(/action=history$/),
        page.getByText('History', { exact: true }).click(),
      ]);
      assert.match(await page.locator('pre.diff del').first().textContent(), /first/);
      assert.match(await page.locator('pre.diff ins').first().textContent(), /second/);
      assert.equal(await page.getByText('Restore this version').count(), 1);
      await shoot(page, 'cdn-history.png');
    });
  });
});
