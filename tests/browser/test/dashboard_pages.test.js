'use strict';
// The dashboard pages of the running service in headless Chromium: a
// dashboard of a progress, a ratio and a table tile draws both charts as
// their report pages draw them (same data sets, colours, labels, tooltip
// and legend templates, legends), widths take effect, the refresh select
// reloads the page keeping its parameter values, and the form's add, move,
// width and remove controls work. Then the same dashboard with
// --vendor-assets in a browser that reaches no other host. Screenshots go
// to tests/browser/artifacts/dashboard*.png.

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

const regions = "(VALUES (1, 'North', 48210.50), (2, 'South', 35120.00), (3, 'Online', 61234.10)) AS r(position, region, amount)";
const reports = {
  progress: {
    name: 'Dashboard sales',
    type: 'progress',
    query: `SELECT '2015-08-08 12:00+00'::timestamptz + i * interval '1 day' AS day, 1000 + 100 * i AS online,
      900 - 50 * i AS stores FROM generate_series(0, 3) AS i`,
  },
  ratio: { name: 'Dashboard shares', type: 'ratio', query: `SELECT region, amount FROM ${regions} ORDER BY position` },
  ratio2: { name: 'Dashboard shares again', type: 'ratio', query: `SELECT region, position FROM ${regions} ORDER BY position` },
  table: { name: 'Dashboard regions', type: 'table', query: `SELECT region, amount FROM ${regions} ORDER BY region` },
  bar: { name: 'Dashboard bars', type: 'bar', query: `SELECT region, amount, position FROM ${regions} ORDER BY position` },
  number: { name: 'Dashboard figure', type: 'number', query: "SELECT 1234567 AS revenue, 'today' AS caption" },
};

// What a page's chart is made of, read in the page: `which` is null for the
// report page's chart, else the index of a dashboard tile's chart.
async function readChart(page, which) {
  return page.evaluate((which) => {
    const entry = which === null ? { chart, element: document } : tileCharts[which];
    const ch = entry.chart;
    const legend = entry.element.querySelector('[id="chart-legend"]');
    const o = ch.options;
    return {
      name: ch.name,
      labels: ch.scale ? ch.scale.xLabels.slice() : null,
      datasets: (ch.datasets || []).map((d) => ({
        label: d.label, fillColor: d.fillColor, strokeColor: d.strokeColor, pointColor: d.pointColor,
        values: (d.points || d.bars).map((p) => p.value),
      })),
      segments: (ch.segments || []).map((s) => ({
        label: s.label, value: s.value, fillColor: s.fillColor, highlightColor: s.highlightColor,
      })),
      options: {
        tooltipTemplate: o.tooltipTemplate, multiTooltipTemplate: o.multiTooltipTemplate,
        legendTemplate: o.legendTemplate, animationSteps: o.animationSteps,
        percentageInnerCutout: o.percentageInnerCutout, pointDotRadius: o.pointDotRadius,
        responsive: o.responsive,
      },
      legend: legend ? legend.innerHTML : null,
    };
  }, which);
}

// The tiles of the dashboard page: the heading's link, the width and
// whether the tile's canvas (if any) is painted.
async function readTiles(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.dashboard-tile')).map((t) => ({
    href: t.querySelector('.panel-heading a').getAttribute('href'),
    width: t.getBoundingClientRect().width,
    canvas: !!t.querySelector('canvas'),
  })));
}

async function paintedPixels(page, tileIndex) {
  return h.waitForStableCanvas(page, `.dashboard-tile:nth-child(${tileIndex + 1}) canvas`);
}

// Creates a dashboard through its form in `page` (the add select and
// button, the half checkboxes) and returns its page's path.
async function createDashboard(page, origin, name, tiles) {
  await page.goto(`${origin}/dashboards/new`);
  await page.locator('input[name=name]').fill(name);
  for (const { id, half } of tiles) {
    await page.locator('#add-report').selectOption(id);
    await page.locator('#add-tile').click();
    if (half) await page.locator(`#dashboard-tiles input[name=half][value="${id}"]`).check();
  }
  await Promise.all([page.waitForURL(/\/dashboards\/[0-9a-f]+$/), page.locator('button[type=submit]').click()]);
  return new URL(page.url()).pathname;
}

const idOf = (p) => p.split('/').pop();

describe('dashboard pages of the running service', { skip }, () => {
  let service;
  let browser;
  const paths = {};
  let dashboard;

  // The service's own pages and assets; anything else is unexpected.
  const localAllowed = (url) =>
    /^\/((reports|dashboards)(\/([0-9a-f]+|new))?|assets\/(script\.js|style\.css))?$/.test(new URL(url).pathname);

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-dashboard.log'));
    browser = await h.launchBrowser();
    const { context, unexpected } = await h.newCheckedContext(browser, service.origin, { isExpectedLocal: localAllowed });
    try {
      Object.assign(paths, await svc.createReports(context, service.origin, reports));
      const page = await context.newPage();
      dashboard = await createDashboard(page, service.origin, 'Weekly review', [
        { id: idOf(paths.progress) }, { id: idOf(paths.ratio), half: true },
        { id: idOf(paths.table), half: true }, { id: idOf(paths.ratio2) },
      ]);
      assert.deepEqual(unexpected, [], 'requests nobody expected');
    } finally {
      await context.close();
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  async function withPage(pagePath, body) {
    const { context, unexpected } = await h.newCheckedContext(browser, service.origin, {
      timezoneId: 'UTC', isExpectedLocal: localAllowed,
    });
    try {
      const watched = await h.newWatchedPage(context);
      const res = await watched.page.goto(service.origin + pagePath);
      assert.equal(res.status(), 200, pagePath);
      await body(watched);
      assert.deepEqual(watched.errors, [], 'script errors');
      assert.deepEqual(unexpected, [], 'requests nobody expected');
      assert.deepEqual(watched.dialogs, [], 'dialogs opened');
    } finally {
      await context.close();
    }
  }

  it('draws every chart tile as its report page draws it, in the widths chosen', async () => {
    const onReportPage = {};
    for (const key of ['progress', 'ratio', 'ratio2']) {
      await withPage(paths[key], async ({ page }) => {
        await h.waitForStableCanvas(page);
        onReportPage[key] = await readChart(page, null);
      });
    }
    await withPage(dashboard, async ({ page }) => {
      const tiles = await readTiles(page);
      assert.deepEqual(tiles.map((t) => t.href), ['progress', 'ratio', 'table', 'ratio2'].map((k) => paths[k]));
      // Full tiles span the row; the two half tiles share one.
      assert.ok(Math.abs(tiles[1].width * 2 - tiles[0].width) < 2, `widths ${tiles.map((t) => t.width)}`);
      assert.equal(tiles[1].width, tiles[2].width);
      assert.equal(tiles[3].width, tiles[0].width);
      for (const i of [0, 1, 3]) assert.ok(await paintedPixels(page, i) > 10000, `tile ${i} painted`);
      const drawn = [await readChart(page, 0), await readChart(page, 1), await readChart(page, 2)];
      assert.deepEqual(drawn[0], onReportPage.progress);
      assert.deepEqual(drawn[1], onReportPage.ratio);
      assert.deepEqual(drawn[2], onReportPage.ratio2);
      assert.equal(drawn[0].name, 'Line');
      assert.deepEqual(drawn[0].datasets.map((d) => d.label), ['online', 'stores']);
      assert.equal(drawn[1].name, 'Doughnut');
      assert.match(drawn[1].legend, /^<ul class="doughnut-legend">.*North.*South.*Online.*<\/ul>$/);
      // The table tile shows its cells.
      const cells = await page.locator('.dashboard-tile:nth-child(3) td').allTextContents();
      assert.deepEqual(cells, ['North', '48210.50', 'Online', '61234.10', 'South', '35120.00']);
      // Each ratio tile's legend keeps the height of its own chart area.
      const heights = async () => page.evaluate(() => Array.from(document.querySelectorAll('.dashboard-tile'))
        .filter((t) => t.querySelector('[id="chart-legend"]'))
        .map((t) => [t.querySelector('[id="chart-legend"]').style.height,
          `${t.querySelector('[id="chart-space"]').clientHeight}px`]));
      for (const size of [{ width: 900, height: 700 }, { width: 1500, height: 1000 }]) {
        await page.setViewportSize(size);
        await page.waitForFunction(() => Array.from(document.querySelectorAll('.dashboard-tile [id="chart-legend"]'))
          .every((l) => l.style.height === `${l.closest('.panel-body').querySelector('[id="chart-space"]').clientHeight}px`));
        for (const [legend, space] of await heights()) assert.equal(legend, space);
      }
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.screenshot({ path: path.join(artifacts, 'dashboard.png'), fullPage: true });
    });
  });

  it('shows bar and number tiles as their report pages do', async () => {
    let bar;
    let figure;
    await withPage(paths.bar, async ({ page }) => {
      await h.waitForStableCanvas(page);
      bar = await readChart(page, null);
    });
    await withPage(paths.number, async ({ page }) => {
      figure = await page.locator('.number').innerText();
    });
    const { context } = await h.newCheckedContext(browser, service.origin, { isExpectedLocal: localAllowed });
    let mixed;
    try {
      mixed = await createDashboard(await context.newPage(), service.origin, 'Bars and figures', [
        { id: idOf(paths.number), half: true }, { id: idOf(paths.ratio), half: true }, { id: idOf(paths.bar) },
      ]);
    } finally {
      await context.close();
    }
    await withPage(mixed, async ({ page }) => {
      assert.ok(await paintedPixels(page, 2) > 10000, 'bar tile painted');
      // Two charts: the ratio tile's and the bar tile's, each with its own legend.
      const drawn = await readChart(page, 1);
      assert.deepEqual(drawn, bar);
      assert.equal(drawn.name, 'Bar');
      assert.match(drawn.legend, /^<ul class="bar-legend">/);
      assert.match((await readChart(page, 0)).legend, /^<ul class="doughnut-legend">/);
      assert.equal(await page.locator('.dashboard-tile:nth-child(1) .number').innerText(), figure);
      assert.match(figure, /1234567/);
      await page.screenshot({ path: path.join(artifacts, 'dashboard-bar-number.png'), fullPage: true });
    });
  });

  it('reloads with the refresh period chosen, keeping the parameter values', async () => {
    await withPage(`${dashboard}?p_region=North&other=1`, async ({ page }) => {
      assert.equal(await page.locator('meta[http-equiv=refresh]').count(), 0);
      await Promise.all([page.waitForURL(/refresh=300/), page.locator('#refresh').selectOption('300')]);
      const url = new URL(page.url());
      assert.equal(url.searchParams.get('p_region'), 'North');
      assert.equal(url.searchParams.get('other'), null);
      assert.equal(await page.locator('meta[http-equiv=refresh]').getAttribute('content'), '300');
      assert.equal(await page.locator('#refresh').inputValue(), '300');
      await Promise.all([page.waitForURL(/refresh=(&|$)/), page.locator('#refresh').selectOption('')]);
      assert.equal(await page.locator('meta[http-equiv=refresh]').count(), 0);
    });
  });

  it('moves, adds, resizes and takes out tiles in the form', async () => {
    await withPage(`${dashboard}?action=edit`, async ({ page }) => {
      const rows = () => page.locator('#dashboard-tiles li').evaluateAll((lis) => lis.map((li) => ({
        id: li.querySelector('input[name=tile]').value,
        half: li.querySelector('input[name=half]').checked,
      })));
      const ids = ['progress', 'ratio', 'table', 'ratio2'].map((k) => idOf(paths[k]));
      assert.deepEqual(await rows(), ids.map((id, i) => ({ id, half: i === 1 || i === 2 })));
      const row = (id) => page.locator('#dashboard-tiles li', { has: page.locator(`input[value="${id}"]`) });
      await row(ids[3]).locator('[data-tile-action=up]').click();   // ratio2 before table
      await row(ids[0]).locator('[data-tile-action=down]').click(); // progress after ratio
      await row(ids[0]).locator('[data-tile-action=up]').click();   // and back
      await row(ids[0]).locator('[data-tile-action=up]').click();   // first already: stays
      await row(ids[2]).locator('[data-tile-action=down]').click(); // last already: stays
      await row(ids[1]).locator('[data-tile-action=remove]').click();
      await row(ids[2]).locator('input[name=half]').uncheck();
      // Adding a report already there does nothing; taking it out and adding
      // it again puts it last.
      await page.locator('#add-report').selectOption(ids[0]);
      await page.locator('#add-tile').click();
      assert.deepEqual(await rows(), [{ id: ids[0], half: false }, { id: ids[3], half: false },
        { id: ids[2], half: false }]);
      await row(ids[0]).locator('[data-tile-action=remove]').click();
      await page.locator('#add-report').selectOption(ids[0]);
      await page.locator('#add-tile').click();
      await row(ids[0]).locator('input[name=half]').check();
      assert.deepEqual(await rows(), [{ id: ids[3], half: false }, { id: ids[2], half: false },
        { id: ids[0], half: true }]);
      await page.screenshot({ path: path.join(artifacts, 'dashboard-form.png'), fullPage: true });
      await Promise.all([page.waitForURL(new RegExp(`${dashboard}$`)), page.locator('button[type=submit]').click()]);
      const tiles = await readTiles(page);
      assert.deepEqual(tiles.map((t) => t.href), [paths.ratio2, paths.table, paths.progress]);
      assert.ok(tiles[2].width < tiles[0].width * 0.6, `widths ${tiles.map((t) => t.width)}`);
    });
  });
});

describe('a dashboard with --vendor-assets and no other host reachable', { skip }, () => {
  let service;
  let browser;
  let dashboard;
  const paths = {};

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    service = await svc.startService(path.join(artifacts, 'service-dashboard-vendor.log'), ['--vendor-assets']);
    browser = await h.launchBrowser(['--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1']);
    const context = await browser.newContext();
    try {
      Object.assign(paths, await svc.createReports(context, service.origin, reports));
      dashboard = await createDashboard(await context.newPage(), service.origin, 'Offline review', [
        { id: idOf(paths.progress), half: true }, { id: idOf(paths.ratio), half: true }, { id: idOf(paths.table) },
      ]);
    } finally {
      await context.close();
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
  });

  it('loads everything from the service and draws both charts', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, timezoneId: 'UTC' });
    try {
      const watched = await h.newWatchedPage(context);
      const { page } = watched;
      const requested = [];
      const failed = [];
      page.on('request', (r) => requested.push(r.url()));
      page.on('requestfailed', (r) => failed.push(r.url()));
      const res = await page.goto(service.origin + dashboard, { waitUntil: 'networkidle' });
      assert.equal(res.status(), 200);
      for (const i of [0, 1]) assert.ok(await paintedPixels(page, i) > 10000, `tile ${i} painted`);
      assert.equal((await readChart(page, 1)).name, 'Doughnut');
      assert.ok(await page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check('14px FontAwesome', '\uf0ce');
      }), 'icon font loaded');
      assert.deepEqual(failed, []);
      assert.deepEqual(requested.filter((u) => !u.startsWith(service.origin + '/')), [], 'requests to other hosts');
      assert.ok(requested.some((u) => u.includes('/assets/vendor/')), 'vendor files served');
      assert.deepEqual(watched.errors, []);
      await page.screenshot({ path: path.join(artifacts, 'dashboard-offline.png'), fullPage: true });
    } finally {
      await context.close();
    }
  });
});
