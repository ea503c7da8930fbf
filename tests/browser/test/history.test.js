'use strict';
// Kept report versions in headless Chromium, on the running service with
// --vendor-assets and a browser that reaches no other host: a report edited
// through its form, its history opened from the report page's button,
// an old version restored with its button; then the report deleted, found
// through the list's "Deleted reports" link and restored from its history.
// Every page must load with no failed request and no script error.
// Screenshots go to tests/browser/artifacts/history-*.png.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const h = require('../lib/harness');
const svc = require('../lib/service');

const artifacts = path.join(__dirname, '..', 'artifacts');
const missing = svc.missingForService();
const required = process.env.VELMORIA_BROWSER_REQUIRE_SERVICE === '1';
const skip = missing && !required ? missing : false;

const offlineArgs = ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'];

describe('report history in the browser', { skip }, () => {
  let service;
  let browser;

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-history.log'), ['--vendor-assets']);
    browser = await h.launchBrowser(offlineArgs);
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  it('restores an old version and a deleted report through the pages', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const failed = [];
    const foreign = [];
    try {
      const watched = await h.newWatchedPage(context);
      const { page } = watched;
      page.on('requestfailed', (r) => failed.push(r.url()));
      page.on('request', (r) => { if (!r.url().startsWith(service.origin + '/')) foreign.push(r.url()); });
      const shoot = (name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });

      const reportPath = (await svc.createReports(context, service.origin, {
        r: { name: 'Versioned', type: 'table', query: "SELECT 'first' AS label" },
      })).r;

      // Edit through the form.
      await page.goto(service.origin + reportPath + '?action=edit');
      await page.locator('textarea[name=query]').fill("SELECT 'second' AS label");
      await Promise.all([page.waitForURL(service.origin + reportPath),
        page.locator('button[type=submit]').click()]);
      assert.equal(await page.locator('td').first().textContent(), 'second');

      // The History button beside "Edit report".
      await Promise.all([page.waitForURL(/action=history$/), page.getByText('History', { exact: true }).click()]);
      const version = page.locator('.version');
      assert.equal(await version.count(), 1);
      assert.match(await version.locator('h3 small').textContent(),
        /^replaced \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
      assert.equal(await version.locator('pre.diff del').textContent(), "SELECT 'first' AS label");
      assert.equal(await version.locator('pre.diff ins').textContent(), "SELECT 'second' AS label");
      // The page's own styles and Bootstrap's apply: removed lines stand out.
      const styles = await page.evaluate(() => ({
        del: getComputedStyle(document.querySelector('pre.diff del')).backgroundColor,
        ins: getComputedStyle(document.querySelector('pre.diff ins')).backgroundColor,
        btn: getComputedStyle(document.querySelector('.btn')).paddingLeft,
      }));
      assert.equal(styles.del, 'rgb(248, 215, 218)');
      assert.equal(styles.ins, 'rgb(212, 237, 218)');
      assert.equal(styles.btn, '16px');
      await shoot('history-page.png');

      await Promise.all([page.waitForURL(service.origin + reportPath),
        version.getByRole('button', { name: 'Restore this version' }).click()]);
      assert.equal(await page.locator('td').first().textContent(), 'first');

      // Delete it, then find it through the list.
      await page.goto(service.origin + reportPath + '?action=edit');
      await page.locator('input[name=delete]').check();
      await Promise.all([page.waitForURL(service.origin + '/'), page.locator('button[type=submit]').click()]);
      await Promise.all([page.waitForURL(service.origin + '/reports/deleted'),
        page.getByText('Deleted reports').click()]);
      await shoot('history-deleted.png');
      await Promise.all([page.waitForURL(/action=history$/), page.getByText('Versioned').click()]);
      assert.match(await page.locator('.deleted-note').textContent(), /This report is deleted/);
      assert.equal(await page.locator('.version').count(), 3);  // the edit, the restore, the delete
      assert.equal(await page.locator('.version').first().locator('pre.diff del, pre.diff ins').count(), 0);
      await Promise.all([page.waitForURL(service.origin + reportPath),
        page.locator('.version').first().getByRole('button', { name: 'Restore this version' }).click()]);
      assert.equal(await page.locator('td').first().textContent(), 'first');
      await page.goto(service.origin + '/');
      assert.equal(await page.getByText('Deleted reports').count(), 0);

      assert.deepEqual(watched.errors, [], 'script errors');
      assert.deepEqual(failed, [], 'failed requests');
      assert.deepEqual(foreign, [], 'requests to other hosts');
    } finally {
      await context.close();
    }
  });
});
