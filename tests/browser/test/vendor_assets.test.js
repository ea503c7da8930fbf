'use strict';
// The running service with --vendor-assets on a browser that cannot reach
// any other host: every host name but the service's address resolves to
// nothing, so a request elsewhere fails instead of being answered. The list
// page, a table report, a line chart, a doughnut chart, a bar chart and a
// number report must render
// completely: style sheets applied, icons drawn from the Font Awesome font,
// charts drawn, and no request that failed or went elsewhere. Screenshots go
// to tests/browser/artifacts/offline-*.png.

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

// Every host name fails to resolve; the service is reached by its address.
const offlineArgs = ['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'];

const cdnStyleSheet = 'https://cdnjs.cloudflare.com/ajax/libs/twitter-bootstrap/3.3.5/css/bootstrap.min.css';

const regions = "(VALUES (1, 'North', 48210.50), (2, 'South', 35120.00), (3, 'Online', 61234.10)) AS r(position, region, amount)";
const reports = {
  table: { name: 'Regions offline', type: 'table', query: `SELECT region, amount FROM ${regions} ORDER BY region` },
  progress: {
    name: 'Sales offline',
    type: 'progress',
    query: `SELECT '2015-08-08 12:00+00'::timestamptz + i * interval '1 day' AS day, 1000 + 100 * i AS online
      FROM generate_series(0, 3) AS i`,
  },
  ratio: { name: 'Shares offline', type: 'ratio', query: `SELECT region, amount FROM ${regions} ORDER BY position` },
  bar: { name: 'Bars offline', type: 'bar', query: `SELECT region, amount, position FROM ${regions} ORDER BY position` },
  number: { name: 'Figure offline', type: 'number', query: `SELECT sum(amount) AS total, 'all regions' AS caption FROM ${regions}` },
};

describe('pages with --vendor-assets and no other host reachable', { skip }, () => {
  let service;
  let browser;
  const paths = {};

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-vendor.log'), ['--vendor-assets']);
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

  // Opens `pagePath` and records every request, failure and answer; after
  // `body`, no request may have failed, gone to another origin or been
  // answered with an error status.
  async function withOfflinePage(pagePath, body) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
    try {
      const watched = await h.newWatchedPage(context);
      const { page } = watched;
      const requested = [];
      const failed = [];
      const badStatus = [];
      page.on('request', (r) => requested.push(r.url()));
      page.on('requestfailed', (r) => failed.push(`${r.url()}: ${r.failure() && r.failure().errorText}`));
      page.on('response', (r) => { if (r.status() >= 400) badStatus.push(`${r.url()}: ${r.status()}`); });
      const res = await page.goto(service.origin + pagePath, { waitUntil: 'networkidle' });
      assert.equal(res.status(), 200, pagePath);
      await body({ ...watched, requested });
      assert.deepEqual(failed, [], 'failed requests');
      assert.deepEqual(badStatus, [], 'error answers');
      assert.deepEqual(requested.filter((u) => !u.startsWith(service.origin + '/')), [], 'requests to other hosts');
      assert.deepEqual(watched.errors, [], 'script errors');
    } finally {
      await context.close();
    }
  }

  // Bootstrap's and Font Awesome's styles are applied, and every icon of the
  // page is drawn with the Font Awesome font, which has loaded.
  async function checkStylesAndIcons(page, requested) {
    const got = await page.evaluate(async () => {
      await document.fonts.ready;
      const icons = Array.from(document.querySelectorAll('span.fa'));
      const faces = Array.from(document.fonts).filter((f) => f.family.replace(/["']/g, '') === 'FontAwesome');
      const btn = document.querySelector('.btn');
      return {
        iconCount: icons.length,
        iconFonts: Array.from(new Set(icons.map((i) => getComputedStyle(i).fontFamily.replace(/["']/g, '')))),
        iconGlyphs: icons.every((i) => getComputedStyle(i, '::before').content.length === 3),
        iconWidths: icons.map((i) => i.getBoundingClientRect().width),
        faceStatus: faces.map((f) => f.status),
        fontReady: document.fonts.check('14px FontAwesome', '\uf0ce'),
        btnPadding: btn && getComputedStyle(btn).paddingLeft,
        containerWidth: getComputedStyle(document.querySelector('.container')).width,
      };
    });
    assert.ok(got.iconCount > 0, 'the page shows icons');
    assert.deepEqual(got.iconFonts, ['FontAwesome']);
    assert.ok(got.iconGlyphs, 'each icon has its glyph');
    assert.ok(got.iconWidths.every((w) => w > 5), `icons have width: ${got.iconWidths}`);
    assert.ok(got.faceStatus.length > 0 && got.faceStatus.every((s) => s === 'loaded'), `font faces: ${got.faceStatus}`);
    assert.equal(got.fontReady, true);
    // A Bootstrap large button and the fixed-width container at this width.
    assert.equal(got.btnPadding, '16px');
    assert.equal(got.containerWidth, '1170px');
    const fontFile = requested.filter((u) => u.includes('/assets/vendor/font-awesome-4.4.0/fonts/'));
    assert.equal(fontFile.length, 1, JSON.stringify(fontFile));
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });

  it('cannot reach the CDN from this browser: the request fails, unanswered', async () => {
    // The pages' content security policy allows no other origin with
    // --vendor-assets; the policy is set aside here to show that the
    // browser itself reaches no other host.
    const context = await browser.newContext({ bypassCSP: true });
    try {
      const page = await context.newPage();
      const failed = [];
      page.on('requestfailed', (r) => failed.push([r.url(), r.failure() && r.failure().errorText]));
      await page.goto(service.origin + '/');
      const outcome = await page.evaluate(async (url) => {
        try {
          await fetch(url, { mode: 'no-cors' });
          return 'answered';
        } catch (e) {
          return 'failed';
        }
      }, cdnStyleSheet);
      assert.equal(outcome, 'failed');
      assert.deepEqual(failed, [[cdnStyleSheet, 'net::ERR_NAME_NOT_RESOLVED']]);
      // The page itself names no other host.
      assert.equal(await page.evaluate(() => document.querySelectorAll('link[href*="//"], script[src*="//"]').length), 0);
    } finally {
      await context.close();
    }
  });

  it('renders the list page', async () => {
    await withOfflinePage('/', async ({ page, requested }) => {
      assert.equal(await page.locator('a.report').count(), Object.keys(reports).length);
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-list.png');
    });
  });

  it('renders a table report', async () => {
    await withOfflinePage(paths.table, async ({ page, requested }) => {
      assert.equal(await page.locator('table.table caption').innerText(), 'Got 3 result rows');
      assert.deepEqual(await page.locator('table.table tbody td:first-child').allInnerTexts(), ['North', 'Online', 'South']);
      // Bootstrap's striped table: odd body rows are shaded.
      const shade = await page.locator('table.table tbody tr').first().evaluate((tr) => getComputedStyle(tr).backgroundColor);
      assert.equal(shade, 'rgb(249, 249, 249)');
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-table.png');
    });
  });

  it('draws a line chart', async () => {
    await withOfflinePage(paths.progress, async ({ page, requested }) => {
      await c.checkLineChart(page, {
        series: ['online'],
        values: [[1000, 1100, 1200, 1300]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Mo, 10. 08. '15", "Tu, 11. 08. '15"],
      });
      assert.equal(await page.evaluate(() => typeof _), 'function', 'Underscore loaded');
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-progress.png');
    });
  });

  it('draws a doughnut chart with its legend', async () => {
    await withOfflinePage(paths.ratio, async ({ page, requested }) => {
      await c.checkDoughnut(page, { labels: ['North', 'South', 'Online'], values: [48210.5, 35120, 61234.1] });
      await c.checkLegendHeight(page);
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-ratio.png');
    });
  });

  it('draws a bar chart with its legend', async () => {
    await withOfflinePage(paths.bar, async ({ page, requested }) => {
      await c.checkBarChart(page, {
        series: ['amount', 'position'],
        values: [[48210.5, 35120, 61234.1], [1, 2, 3]],
        labels: ['North', 'South', 'Online'],
      });
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-bar.png');
    });
  });

  it('shows a number report without the chart libraries', async () => {
    await withOfflinePage(paths.number, async ({ page, requested }) => {
      assert.equal(await page.locator('.number-figure').innerText(), '144564.60');
      assert.equal(await page.locator('.number-caption').innerText(), 'all regions');
      assert.deepEqual(requested.filter((u) => /chart|underscore|script\.js/i.test(u)), []);
      await checkStylesAndIcons(page, requested);
      await shoot(page, 'offline-number.png');
    });
  });
});
