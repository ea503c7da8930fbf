'use strict';
// The report pages of the running service, with reports created through its
// form and queries run on a real PostgreSQL, in headless Chromium. Writes
// screenshots of the main pages to tests/browser/artifacts/.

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

// Without the service the suite is skipped, unless the caller says it must
// run (the test stage does once the executable is built).
const skip = missing && !required ? missing : false;

const schema = `browser_${process.pid}_${Date.now().toString(36)}`;

const reports = {
  progress: {
    name: 'Daily sales',
    type: 'progress',
    query: `SELECT day, online, stores FROM ${schema}.daily ORDER BY day`,
  },
  progressMonth: {
    name: 'Daily sales, August',
    type: 'progress',
    query: `SELECT '2015-08-01 12:00+00'::timestamptz + i * interval '1 day' AS day,
      round((1200 + 400 * sin(i / 4.0))::numeric, 2) AS online, 900 + 12 * i AS stores
      FROM generate_series(0, 29) AS i`,
  },
  progress13: {
    name: 'Thirteen series',
    type: 'progress',
    query: `SELECT t, ${Array.from({ length: 13 }, (_, k) =>
      `(${k * 10} + extract(day FROM t AT TIME ZONE 'UTC') - 1)::float8 AS s${String(k).padStart(2, '0')}`).join(', ')}
      FROM generate_series('2015-01-01 00:00+00'::timestamptz, '2015-01-03 00:00+00'::timestamptz, '1 day') AS t`,
  },
  ratio: {
    name: 'Sales by region',
    type: 'ratio',
    query: `SELECT region, amount FROM ${schema}.regions ORDER BY position`,
  },
  ratioSingle: { name: 'Everything', type: 'ratio', query: "SELECT 'all'::text AS label, 42 AS value" },
  ratioHostile: {
    name: 'Hostile <labels>',
    type: 'ratio',
    query: `SELECT label, value FROM ${schema}.hostile ORDER BY value`,
  },
  ratioNaN: { name: 'Not a number', type: 'ratio', query: "SELECT 'a'::text AS l, 'NaN'::float8 AS v" },
  progressNaN: { name: 'Not a number over time', type: 'progress', query: "SELECT now() AS t, 'NaN'::float8 AS v" },
  bar: {
    name: 'Sales by region and channel',
    type: 'bar',
    query: `SELECT region, amount AS online, amount / 2 + position * 1000 AS stores
      FROM ${schema}.regions ORDER BY position`,
  },
  bar13: {
    name: 'Thirteen bar series',
    type: 'bar',
    query: `SELECT 'r' || g AS region, ${Array.from({ length: 13 }, (_, k) => `${k + 1} + g AS s${String(k).padStart(2, '0')}`).join(', ')}
      FROM generate_series(0, 1) AS g`,
  },
  number: {
    name: 'Revenue today',
    type: 'number',
    query: `SELECT sum(amount) AS revenue, 'across ' || count(*) || ' regions' AS caption, 'ignored' AS more
      FROM ${schema}.regions`,
  },
  numberFloat: { name: 'A float figure', type: 'number', query: 'SELECT 1000000::float8 AS f' },
  numberTime: { name: 'A time figure', type: 'number', query: "SELECT timestamp '2015-08-08 18:39:51.25' AS at, NULL::text AS note" },
  numberNull: { name: 'A NULL figure', type: 'number', query: 'SELECT NULL::int AS nothing' },
  numberNone: { name: 'No figure', type: 'number', query: 'SELECT 1 AS n WHERE false' },
  table: {
    name: 'Regions',
    type: 'table',
    query: `SELECT region, amount, position FROM ${schema}.regions ORDER BY region`,
  },
};

const hostileLabels = [
  '<img src=x onerror="window.__pwned=1;alert(1)">',
  '<script>window.__pwned=2</script>',
  '</span></li></ul><b id="escaped">bold</b>',
  '&amp; &lt;b&gt; & < >',
  '"double" \'single\' `back`',
  '<%= (window.__pwned = 3) %>',
  'Größe 🚀',
];

describe('pages of the running service', { skip }, () => {
  let service;
  let browser;
  const paths = {};

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    svc.psql(`
      CREATE SCHEMA ${schema};
      CREATE TABLE ${schema}.daily (day timestamptz, online float8, stores numeric(12,2));
      INSERT INTO ${schema}.daily VALUES
        ('2015-08-08 12:00+00', 1200, 900.50),
        ('2015-08-09 12:00+00', 1350.25, 870),
        ('2015-08-10 03:00+00', 0, 2.5),
        ('2009-03-01 12:00+00', -40, 1000000);
      CREATE TABLE ${schema}.regions (position int, region text, amount numeric(12,2));
      INSERT INTO ${schema}.regions VALUES (1, 'North', 48210.50), (2, 'South', 35120.00), (3, 'Online', 61234.10);
      CREATE TABLE ${schema}.hostile (label text, value int);
      INSERT INTO ${schema}.hostile VALUES
      ${hostileLabels.map((l, i) => `($label$${l}$label$, ${i + 1})`).join(',\n')};
    `);
    service = await svc.startService(path.join(artifacts, 'service.log'));
    browser = await h.launchBrowser();
    // The reports are made the way a user makes them: through the form.
    const { context, unexpected } = await h.newCheckedContext(browser, service.origin, { isExpectedLocal: localAllowed });
    try {
      Object.assign(paths, await svc.createReports(context, service.origin, reports));
      assert.deepEqual(unexpected, [], 'requests nobody expected');
    } finally {
      await context.close();
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
    if (!missing) svc.psql(`DROP SCHEMA IF EXISTS ${schema} CASCADE;`);
  });

  // The service's own pages, assets and the form's table listing; anything
  // else is unexpected.
  const localAllowed = (url) =>
    /^\/(reports(\/[0-9a-f]+(\.csv)?)?|assets\/(script\.js|style\.css)|schema\.json)?$/.test(new URL(url).pathname);

  async function withPage(pagePath, body, { timezoneId = 'Europe/Berlin', viewport, initScript } = {}) {
    const { context, unexpected } = await h.newCheckedContext(browser, service.origin, {
      timezoneId, isExpectedLocal: localAllowed, ...(viewport ? { viewport } : {}),
    });
    try {
      if (initScript) await context.addInitScript(initScript);
      const watched = await h.newWatchedPage(context);
      const res = await watched.page.goto(service.origin + pagePath);
      assert.equal(res.status(), 200, pagePath);
      await body(watched);
      assert.deepEqual(unexpected, [], 'requests nobody expected');
      assert.deepEqual(watched.dialogs, [], 'dialogs opened');
    } finally {
      await context.close();
    }
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });

  it('draws a progress report as a line chart', async () => {
    await withPage(paths.progress, async ({ page, errors }) => {
      await c.checkLineChart(page, {
        series: ['online', 'stores'],
        values: [[-40, 1200, 1350.25, 0], [1e6, 900.5, 870, 2.5]],
        labels: ["Su, 01. 03. '09", "Sa, 08. 08. '15", "Su, 09. 08. '15", "Mo, 10. 08. '15"],
      });
      assert.deepEqual(errors, []);
    });
    await withPage(paths.progressMonth, async ({ page, errors }) => {
      await h.waitForStableCanvas(page);
      const drawn = await c.readLineChart(page);
      assert.equal(drawn.labels.length, 30);
      assert.equal(drawn.labels[0], "Sa, 01. 08. '15");
      assert.equal(drawn.labels[29], "Su, 30. 08. '15");
      assert.deepEqual(drawn.datasets.map((d) => d.label), ['online', 'stores']);
      assert.deepEqual(drawn.datasets[1].values.slice(0, 3), [900, 912, 924]);
      assert.deepEqual(errors, []);
      await shoot(page, 'progress.png');
    });
    // In another time zone the labels follow the browser's local dates.
    await withPage(paths.progress, async ({ page }) => {
      assert.deepEqual((await c.readLineChart(page)).labels,
        ["Su, 01. 03. '09", "Sa, 08. 08. '15", "Su, 09. 08. '15", "Su, 09. 08. '15"]);
    }, { timezoneId: 'America/New_York' });
  });

  it('gives the 13th series the colour of the first', async () => {
    await withPage(paths.progress13, async ({ page, errors }) => {
      const series = Array.from({ length: 13 }, (_, k) => `s${String(k).padStart(2, '0')}`);
      const drawn = await c.checkLineChart(page, {
        series,
        values: series.map((_, k) => [k * 10, k * 10 + 1, k * 10 + 2]),
        labels: ["Th, 01. 01. '15", "Fr, 02. 01. '15", "Sa, 03. 01. '15"],
      });
      assert.equal(drawn.datasets[12].strokeColor, drawn.datasets[0].strokeColor);
      assert.deepEqual(errors, []);
    });
  });

  it('draws a ratio report as a doughnut with its legend, also after resizing', async () => {
    await withPage(paths.ratio, async ({ page, errors }) => {
      await c.checkDoughnut(page, { labels: ['North', 'South', 'Online'], values: [48210.5, 35120, 61234.1] });
      await c.checkLegendHeight(page);
      await shoot(page, 'ratio.png');
      await c.checkLegendFollowsResize(page);
      assert.deepEqual(errors, []);
    });
  });

  it('shows a single segment as 100.00% in its tooltip', async () => {
    await withPage(paths.ratioSingle, async ({ page }) => {
      await c.checkDoughnut(page, { labels: ['all'], values: [42] });
      const texts = await c.hoverSegment(page, 0);
      assert.ok(texts.includes('all: 42 (100.00%)'), JSON.stringify(texts));
    }, { initScript: h.recordCanvasTexts });
  });

  it('shows "label: value (share%)" tooltips of a ratio report', async () => {
    await withPage(paths.ratio, async ({ page }) => {
      await h.waitForStableCanvas(page);
      const texts = await c.hoverSegment(page, 2);
      assert.ok(texts.includes('Online: 61234.1 (42.36%)'), JSON.stringify(texts));
    }, { initScript: h.recordCanvasTexts });
  });

  it('shows hostile labels from the database as text, and nothing runs', async () => {
    await withPage(paths.ratioHostile, async ({ page, errors }) => {
      await c.checkDoughnut(page, { labels: hostileLabels, values: hostileLabels.map((_, i) => i + 1) });
      await h.settleImages(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('#chart-legend img, #chart-legend script, #chart-legend b').count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  it('leaves the chart area empty and the page intact for a result that is not a number', async () => {
    for (const key of ['ratioNaN', 'progressNaN']) {
      await withPage(paths[key], async ({ page, errors }) => {
        await page.waitForFunction(() => typeof result === 'object');
        assert.equal(await page.evaluate(() => result.data), null);
        assert.equal(errors.length, 1, JSON.stringify(errors));
        assert.equal(await h.waitForStableCanvas(page), 0);
        assert.equal(await page.evaluate(() => typeof chart), 'undefined');
        assert.match((await page.locator('h1').innerText()).replace(/\s+/g, ' '), new RegExp(`Reports / ${reports[key].name}$`));
        assert.equal(await page.locator('a', { hasText: 'Edit report' }).count(), 1);
      });
    }
  });

  it('logs "Unhandled type: " for another type and keeps the chart drawn before', async () => {
    await withPage(paths.progress, async ({ page, console, errors }) => {
      await h.waitForStableCanvas(page);
      const same = await page.evaluate(() => {
        const before = chart;
        renderChart({ type: 'pie', data: { columns: ['a', 'b'], rows: [{ a: 'x', b: 1 }] } });
        return chart === before;
      });
      assert.equal(same, true);
      assert.ok(console.includes('Unhandled type: pie'), JSON.stringify(console));
      assert.deepEqual(errors, []);
    });
  });

  it('shows a table report without the chart script', async () => {
    await withPage(paths.table, async ({ page, errors }) => {
      assert.equal(await page.locator('table.table caption').innerText(), 'Got 3 result rows');
      assert.deepEqual(await page.evaluate(() => [typeof renderChart, typeof result]), ['undefined', 'undefined']);
      assert.deepEqual(errors, []);
      await shoot(page, 'table.png');
    });
  });

  it('downloads the whole result from the "Download CSV" button beside "Edit report"', async () => {
    await withPage(paths.table, async ({ page, errors }) => {
      const edit = page.locator('a', { hasText: 'Edit report' });
      const download = page.locator('a', { hasText: 'Download CSV' });
      assert.equal(await download.count(), 1);
      assert.equal(await download.getAttribute('class'), await edit.getAttribute('class'));
      assert.equal(await download.locator('span.fa.fa-download').count(), 1);
      // In one line with the edit button, to its left, a small gap apart.
      const e = await edit.boundingBox();
      const d = await download.boundingBox();
      const gap = e.x - (d.x + d.width);
      assert.ok(Math.abs(e.y - d.y) < 2 && gap >= 4 && gap <= 16, JSON.stringify({ e, d }));
      await shoot(page, 'table-download.png');

      const [file] = await Promise.all([page.waitForEvent('download'), download.click()]);
      assert.equal(file.suggestedFilename(), 'Regions.csv');
      const text = fs.readFileSync(await file.path(), 'utf8');
      const head = await page.locator('table thead th').allTextContents();
      const rows = await page.locator('table tbody tr').evaluateAll(
        (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
      assert.equal(rows.length, 3);
      assert.equal(text, [head, ...rows].map((r) => r.join(',')).join('\r\n') + '\r\n');
      assert.deepEqual(errors, []);
    });
    // A chart's rows are its data.
    await withPage(paths.ratio, async ({ page, errors }) => {
      await h.waitForStableCanvas(page);
      const [file] = await Promise.all([
        page.waitForEvent('download'),
        page.locator('a', { hasText: 'Download CSV' }).click(),
      ]);
      assert.equal(file.suggestedFilename(), 'Sales by region.csv');
      assert.equal(fs.readFileSync(await file.path(), 'utf8'),
        'region,amount\r\nNorth,48210.50\r\nSouth,35120.00\r\nOnline,61234.10\r\n');
      assert.deepEqual(errors, []);
    });
  });

  it('draws a bar report as bars per series with the legend below', async () => {
    await withPage(paths.bar, async ({ page, errors }) => {
      await c.checkBarChart(page, {
        series: ['online', 'stores'],
        values: [[48210.5, 35120, 61234.1], [25105.25, 19560, 33617.05]],
        labels: ['North', 'South', 'Online'],
      });
      assert.equal(await page.locator('h1 span.fa.fa-bar-chart').count(), 1);
      assert.deepEqual(errors, []);
      await shoot(page, 'bar.png');
    });
    await withPage(paths.bar, async ({ page }) => {
      await h.waitForStableCanvas(page);
      const texts = await c.hoverBar(page, 0, 2);
      for (const t of ['Online', 'online: 61234.1', 'stores: 33617.05']) {
        assert.ok(texts.includes(t), `${t} in ${JSON.stringify(texts)}`);
      }
    }, { initScript: h.recordCanvasTexts });
    await withPage(paths.bar13, async ({ page, errors }) => {
      const series = Array.from({ length: 13 }, (_, k) => `s${String(k).padStart(2, '0')}`);
      const drawn = await c.checkBarChart(page, {
        series, values: series.map((_, k) => [k + 1, k + 2]), labels: ['r0', 'r1'],
      });
      assert.equal(drawn.datasets[12].fillColor, drawn.datasets[0].fillColor);
      assert.deepEqual(errors, []);
    });
  });

  it('shows a number report as one large figure, its name and its caption, without chart script', async () => {
    const figures = [
      ['number', '144564.60', 'revenue', 'across 3 regions'],
      ['numberFloat', '1e+06', 'f', null],
      ['numberTime', '2015-08-08 18:39:51.25 +0000 UTC', 'at', ''],
      ['numberNull', '', 'nothing', null],
      ['numberNone', '\u2014', null, null],
    ];
    for (const [key, figure, name, caption] of figures) {
      await withPage(paths[key], async ({ page, errors }) => {
        const got = await page.evaluate(() => {
          const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
          const box = (sel) => { const e = document.querySelector(sel); return e ? e.getBoundingClientRect() : null; };
          return {
            figure: text('.number-figure'),
            name: text('.number-name'),
            caption: text('.number-caption'),
            figureSize: parseFloat(getComputedStyle(document.querySelector('.number-figure')).fontSize),
            bodySize: parseFloat(getComputedStyle(document.body).fontSize),
            tops: ['.number-figure', '.number-name', '.number-caption'].map((s) => box(s) && box(s).top),
            loaded: [typeof Chart, typeof _, typeof renderChart, typeof result],
            scripts: document.scripts.length,
          };
        });
        assert.deepEqual([got.figure, got.name, got.caption], [figure, name, caption], key);
        assert.ok(got.figureSize >= 2 * got.bodySize, `figure ${got.figureSize}px, body ${got.bodySize}px`);
        const shown = got.tops.filter((t) => t !== null);
        assert.deepEqual(shown, [...shown].sort((a, b) => a - b), `top to bottom: ${got.tops}`);
        assert.deepEqual(got.loaded, ['undefined', 'undefined', 'undefined', 'undefined']);
        assert.equal(got.scripts, 0);
        assert.equal(await page.locator('h1 span.fa.fa-tachometer').count(), 1);
        assert.deepEqual(errors, []);
        if (key === 'number') await shoot(page, 'number.png');
      });
    }
  });

  it('lists the reports with the list entry styles', async () => {
    await withPage('/', async ({ page, errors }) => {
      const entries = page.locator('a.report');
      assert.equal(await entries.count(), Object.keys(reports).length);
      await shoot(page, 'list.png');
      await entries.first().hover();
      const style = await entries.first().evaluate((a) => {
        const cs = getComputedStyle(a);
        return [cs.display, cs.paddingTop, cs.backgroundColor, cs.cursor, cs.textDecorationLine];
      });
      assert.deepEqual(style, ['block', '20px', 'rgb(245, 245, 245)', 'pointer', 'none']);
      assert.deepEqual(errors, []);
    });
  });

  it('lets Tab insert a tab in the query of the edit form', async () => {
    await withPage(`${paths.progress}?action=edit`, async ({ page, errors }) => {
      assert.equal(await page.locator('textarea[name=query]').inputValue(), reports.progress.query);
      await shoot(page, 'edit.png');
      await c.checkTextareaTabs(page);
      assert.deepEqual(errors, []);
    });
  });
});
