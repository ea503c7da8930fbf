'use strict';
// The report page script and style sheet on static pages that mirror the
// service's report and form pages, in headless Chromium.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const fs = require('node:fs');

const h = require('../lib/harness');
const c = require('../lib/checks');
const { reportPage, formPage } = require('../fixtures/pages');

let browser;
let server;

before(async () => {
  server = await h.startFixtureServer();
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// Only the fixture pages and the two assets may be fetched from the server.
const localAllowed = (url) => {
  const p = new URL(url).pathname;
  return server.pages.has(p) || p === '/assets/script.js' || p === '/assets/style.css' || p === '/favicon.ico';
};

// Opens `html` in a fresh context and runs `body` with the watched page; then
// asserts that no request went anywhere unexpected.
async function withPage(html, body, { timezoneId = 'Europe/Berlin', viewport, initScript } = {}) {
  const pagePath = `/page-${Math.random().toString(16).slice(2)}`;
  server.pages.set(pagePath, html);
  const { context, unexpected, cdnServed } = await h.newCheckedContext(browser, server.origin, {
    timezoneId, isExpectedLocal: localAllowed, ...(viewport ? { viewport } : {}),
  });
  try {
    if (initScript) await context.addInitScript(initScript);
    const watched = await h.newWatchedPage(context);
    await watched.page.goto(server.origin + pagePath);
    await body({ ...watched, cdnServed });
    assert.deepEqual(unexpected, [], 'requests nobody expected');
    assert.deepEqual(watched.dialogs, [], 'dialogs opened');
  } finally {
    await context.close();
    server.pages.delete(pagePath);
  }
}

const progressData = {
  columns: ['day', 'online', 'stores'],
  rows: [
    { day: '2015-08-08T18:39:51Z', online: 1200, stores: 900.5 },
    { day: '2015-08-09T10:00:00Z', online: 1350.25, stores: 870 },
    { day: '2009-03-01T12:00:00Z', online: -40, stores: 1e6 },
    { day: '2015-08-10T03:00:00Z', online: 0, stores: 2.5 },
  ],
};

describe('CDN answers', () => {
  it('maps each library at its version to the npm package file, and nothing else', () => {
    const table = [
      ['https://cdn.example/bootstrap/3.3.5/css/bootstrap.min.css', 'bootstrap/dist/css/bootstrap.min.css'],
      ['https://cdn.example/font-awesome/4.4.0/css/font-awesome.min.css', 'font-awesome/css/font-awesome.min.css'],
      ['https://cdn.example/font-awesome/4.4.0/fonts/fontawesome-webfont.woff2?v=4.4.0', 'font-awesome/fonts/fontawesome-webfont.woff2'],
      ['https://cdn.example/Chart.js/1.0.2/Chart.min.js', 'chart.js/Chart.min.js'],
      ['https://cdn.example/underscore.js/1.8.3/underscore-min.js', 'underscore/underscore-min.js'],
      ['https://cdn.example/Chart.js/2.0.0/Chart.min.js', null],
      ['https://cdn.example/bootstrap/3.3.6/css/bootstrap.min.css', null],
      ['https://cdn.example/underscore.js/1.8.3/jquery.min.js', null],
    ];
    for (const [url, rel] of table) {
      const file = h.cdnFileFor(url);
      assert.equal(file && path.relative(path.join(__dirname, '..', 'node_modules'), file), rel, url);
      if (file) assert.ok(fs.existsSync(file), file);
    }
  });
});

describe('progress report page', () => {
  it('draws one line data set per series with palette colours, shortDate labels and the options', async () => {
    await withPage(reportPage({ type: 'progress', data: progressData }), async ({ page, errors, cdnServed }) => {
      await c.checkLineChart(page, {
        series: ['online', 'stores'],
        values: [[1200, 1350.25, -40, 0], [900.5, 870, 1e6, 2.5]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Su, 01. 03. '09", "Mo, 10. 08. '15"],
      });
      assert.deepEqual(errors, []);
      const served = cdnServed.map((u) => path.posix.basename(new URL(u).pathname));
      for (const f of ['bootstrap.min.css', 'font-awesome.min.css', 'Chart.min.js', 'underscore-min.js']) {
        assert.ok(served.includes(f), `${f} loaded`);
      }
    });
  });

  it('labels dates in the browser time zone', async () => {
    const table = [
      ['Pacific/Auckland', ["Su, 09. 08. '15", "Su, 09. 08. '15", "Mo, 02. 03. '09", "Mo, 10. 08. '15"]],
      ['America/Los_Angeles', ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Su, 01. 03. '09", "Su, 09. 08. '15"]],
      ['UTC', ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Su, 01. 03. '09", "Mo, 10. 08. '15"]],
    ];
    for (const [timezoneId, labels] of table) {
      await withPage(reportPage({ type: 'progress', data: progressData }), async ({ page }) => {
        assert.deepEqual((await c.readLineChart(page)).labels, labels, timezoneId);
      }, { timezoneId });
    }
  });

  it('gives the 13th series the colour of the first', async () => {
    const series = Array.from({ length: 13 }, (_, i) => `s${i}`);
    const rows = [0, 1, 2].map((d) => {
      const row = { t: `2015-01-0${d + 1}T00:00:00Z` };
      series.forEach((s, i) => { row[s] = i * 10 + d; });
      return row;
    });
    await withPage(reportPage({ type: 'progress', data: { columns: ['t', ...series], rows } }), async ({ page, errors }) => {
      const drawn = await c.checkLineChart(page, {
        series,
        values: series.map((_, i) => [i * 10, i * 10 + 1, i * 10 + 2]),
        labels: ["Th, 01. 01. '15", "Fr, 02. 01. '15", "Sa, 03. 01. '15"],
      });
      assert.equal(drawn.datasets[12].strokeColor, drawn.datasets[0].strokeColor);
      assert.equal(new Set(drawn.datasets.slice(0, 12).map((d) => d.strokeColor)).size, 12);
      assert.deepEqual(errors, []);
    });
  });

  it('shows "series: value" tooltips when a point is hovered', async () => {
    const data = { columns: ['day', 'online'], rows: progressData.rows.map((r) => ({ day: r.day, online: r.online })) };
    await withPage(reportPage({ type: 'progress', data }), async ({ page }) => {
      await h.waitForStableCanvas(page);
      const texts = await c.hoverLinePoint(page, 1);
      assert.ok(texts.includes('online: 1350.25'), JSON.stringify(texts));
    }, { initScript: h.recordCanvasTexts });
  });

  it('leaves the chart area empty without a script error for a result without rows', async () => {
    await withPage(reportPage({ type: 'progress', data: { columns: null, rows: null } }), async ({ page, errors }) => {
      assert.equal(await h.waitForStableCanvas(page), 0);
      assert.deepEqual(errors, []);
    });
  });
});

describe('ratio report page', () => {
  const ratioData = {
    columns: ['region', 'amount'],
    rows: [
      { region: 'North', amount: 48210.5 },
      { region: 'South', amount: 35120 },
      { region: 'Online', amount: 61234.1 },
    ],
  };

  it('draws a doughnut with a legend as tall as the chart area, also after resizing', async () => {
    await withPage(reportPage({ type: 'ratio', data: ratioData }), async ({ page, errors }) => {
      await c.checkDoughnut(page, { labels: ['North', 'South', 'Online'], values: [48210.5, 35120, 61234.1] });
      await c.checkLegendFollowsResize(page);
      assert.deepEqual(errors, []);
    });
  });

  it('gives the 13th segment the colour of the first', async () => {
    const rows = Array.from({ length: 13 }, (_, i) => ({ l: `seg ${i}`, v: i + 1 }));
    await withPage(reportPage({ type: 'ratio', data: { columns: ['l', 'v'], rows } }), async ({ page }) => {
      const drawn = await c.checkDoughnut(page, { labels: rows.map((r) => r.l), values: rows.map((r) => r.v) });
      assert.equal(drawn.segments[12].fillColor, drawn.segments[0].fillColor);
      assert.equal(new Set(drawn.segments.slice(0, 12).map((s) => s.fillColor)).size, 12);
    });
  });

  it('ignores columns after the second', async () => {
    const data = { columns: ['l', 'v', 'extra'], rows: [{ l: 'a', v: 2, extra: 'x' }, { l: 'b', v: 6, extra: 'y' }] };
    await withPage(reportPage({ type: 'ratio', data }), async ({ page }) => {
      await c.checkDoughnut(page, { labels: ['a', 'b'], values: [2, 6] });
    });
  });

  it('shows "label: value (share%)" with two decimals in the hovered tooltip', async () => {
    const table = [
      [[['all', 42]], ['all: 42 (100.00%)']],
      [[['a', 1], ['b', 3]], ['a: 1 (25.00%)', 'b: 3 (75.00%)']],
      [[['x', 1], ['y', 1], ['z', 1]], ['x: 1 (33.33%)', 'y: 1 (33.33%)', 'z: 1 (33.33%)']],
      [[['tiny', 1], ['huge', 99999]], ['tiny: 1 (0.00%)', 'huge: 99999 (100.00%)']],
      // The angle is divided by 6.283, a little less than a full turn: a true
      // share of 49.9949% shows as 50.00%.
      [[['a', 499949], ['b', 500051]], ['a: 499949 (50.00%)', 'b: 500051 (50.01%)']],
    ];
    for (const [segments, tooltips] of table) {
      const data = { columns: ['label', 'value'], rows: segments.map(([label, value]) => ({ label, value })) };
      await withPage(reportPage({ type: 'ratio', data }), async ({ page }) => {
        await h.waitForStableCanvas(page);
        // Every segment's tooltip text as the chart makes it ...
        const made = await page.evaluate(() =>
          chart.segments.map((s) => Chart.helpers.template(chart.options.tooltipTemplate, s)));
        assert.deepEqual(made, tooltips);
        // ... and as it is drawn when the mouse is over a segment large
        // enough to be hit.
        const total = segments.reduce((sum, [, v]) => sum + v, 0);
        for (let i = 0; i < segments.length; i++) {
          if (segments[i][1] / total < 0.01) continue; // too thin to point at
          const texts = await c.hoverSegment(page, i);
          assert.ok(texts.includes(tooltips[i]), `hover ${i}: ${JSON.stringify(texts)}`);
        }
      }, { initScript: h.recordCanvasTexts });
    }
  });

  it('shows hostile labels as text: nothing runs and the text reads as stored', async () => {
    const labels = [
      '<img src=x onerror="window.__pwned=1;alert(1)">',
      '<script>window.__pwned=2</script>',
      '</span></li></ul><b id="escaped">bold</b>',
      '&amp; &lt;b&gt; & < >',
      '"double" \'single\' `back`',
      '<%= (window.__pwned = 3) %>',
      '',
      'Größe 🚀 \u2028 line',
    ];
    const data = { columns: ['label', 'value'], rows: labels.map((label, i) => ({ label, value: i + 1 })) };
    await withPage(reportPage({ type: 'ratio', data }), async ({ page, errors }) => {
      await c.checkDoughnut(page, { labels, values: labels.map((_, i) => i + 1) });
      await h.settleImages(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('#chart-legend img, #chart-legend script, #chart-legend b').count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  it('leaves the legend empty without a script error for a result without rows', async () => {
    await withPage(reportPage({ type: 'ratio', data: { columns: null, rows: null } }), async ({ page, errors }) => {
      assert.equal(await h.waitForStableCanvas(page), 0);
      assert.equal(await page.locator('#chart-legend li').count(), 0);
      assert.deepEqual(errors, []);
    });
  });
});

describe('bar report page', () => {
  const barData = {
    columns: ['region', 'online', 'stores'],
    rows: [
      { region: 'North', online: 1200, stores: 900.5 },
      { region: 'South', online: 1350.25, stores: 870 },
      { region: 'Online', online: -40, stores: 0 },
    ],
  };

  it('draws one bar data set per series with the categories as labels and a legend below', async () => {
    await withPage(reportPage({ type: 'bar', data: barData }), async ({ page, errors, cdnServed }) => {
      await c.checkBarChart(page, {
        series: ['online', 'stores'],
        values: [[1200, 1350.25, -40], [900.5, 870, 0]],
        labels: ['North', 'South', 'Online'],
      });
      assert.deepEqual(errors, []);
      const served = cdnServed.map((u) => path.posix.basename(new URL(u).pathname));
      assert.ok(served.includes('Chart.min.js') && served.includes('underscore-min.js'), JSON.stringify(served));
    });
  });

  it('gives the 13th series the colour of the first', async () => {
    const series = Array.from({ length: 13 }, (_, i) => `s${i}`);
    const rows = ['a', 'b'].map((l, d) => {
      const row = { l };
      series.forEach((s, i) => { row[s] = i + d + 1; });
      return row;
    });
    await withPage(reportPage({ type: 'bar', data: { columns: ['l', ...series], rows } }), async ({ page, errors }) => {
      const drawn = await c.checkBarChart(page, {
        series, values: series.map((_, i) => [i + 1, i + 2]), labels: ['a', 'b'],
      });
      assert.equal(drawn.datasets[12].fillColor, drawn.datasets[0].fillColor);
      assert.equal(drawn.datasets[12].strokeColor, drawn.datasets[0].strokeColor);
      assert.equal(new Set(drawn.datasets.slice(0, 12).map((d) => d.strokeColor)).size, 12);
      assert.equal(drawn.items[12].blockColour, drawn.items[0].blockColour);
      assert.deepEqual(errors, []);
    });
  });

  it('shows "series: value" tooltips for one series and for several', async () => {
    const one = { columns: ['region', 'online'], rows: barData.rows.map((r) => ({ region: r.region, online: r.online })) };
    await withPage(reportPage({ type: 'bar', data: one }), async ({ page }) => {
      await h.waitForStableCanvas(page);
      const texts = await c.hoverBar(page, 0, 1);
      assert.ok(texts.includes('online: 1350.25'), JSON.stringify(texts));
    }, { initScript: h.recordCanvasTexts });
    await withPage(reportPage({ type: 'bar', data: barData }), async ({ page }) => {
      await h.waitForStableCanvas(page);
      // Several series: the category as the title, a line per series.
      const texts = await c.hoverBar(page, 1, 0);
      for (const t of ['North', 'online: 1200', 'stores: 900.5']) {
        assert.ok(texts.includes(t), `${t} in ${JSON.stringify(texts)}`);
      }
    }, { initScript: h.recordCanvasTexts });
  });

  it('shows hostile series names and categories as text, and nothing runs', async () => {
    const names = [
      '<img src=x onerror="window.__pwned=1;alert(1)">',
      '</span></li></ul><b id="escaped">bold</b>',
      '<%= (window.__pwned = 3) %>',
      '&amp; "q" \'s\'',
    ];
    const row = { cat: '<script>window.__pwned=2</script>' };
    names.forEach((n, i) => { row[n] = i + 1; });
    await withPage(reportPage({ type: 'bar', data: { columns: ['cat', ...names], rows: [row] } }), async ({ page, errors }) => {
      await c.checkBarChart(page, { series: names, values: names.map((_, i) => [i + 1]), labels: [row.cat] });
      await h.settleImages(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('#chart-legend img, #chart-legend script, #chart-legend b').count(), 0);
      assert.deepEqual(errors, []);
    });
  });

  it('leaves the chart and the legend empty without a script error for a result without rows', async () => {
    await withPage(reportPage({ type: 'bar', data: { columns: null, rows: null } }), async ({ page, errors }) => {
      assert.equal(await h.waitForStableCanvas(page), 0);
      assert.equal(await page.locator('#chart-legend li').count(), 0);
      assert.equal(await page.evaluate(() => typeof chart), 'undefined');
      assert.deepEqual(errors, []);
    });
  });

  it('lays its legend items side by side below the chart', async () => {
    await withPage(reportPage({ type: 'bar', data: barData }), async ({ page }) => {
      await h.waitForStableCanvas(page);
      const items = await page.locator('#chart-legend ul.bar-legend li').evaluateAll((lis) =>
        lis.map((li) => ({ top: li.getBoundingClientRect().top, display: getComputedStyle(li).display })));
      assert.equal(items.length, 2);
      assert.deepEqual(items.map((i) => i.display), ['inline-block', 'inline-block']);
      assert.equal(items[0].top, items[1].top);
    });
  });
});

describe('failures on the report page', () => {
  it('logs "Unhandled type: " for an unknown type and draws nothing', async () => {
    const table = [
      // The service's page for another type has an empty row: no canvas.
      reportPage({ type: 'pie', data: progressData }),
      // And a page that has a canvas anyway.
      reportPage({ type: 'progress', data: progressData }).replace('"type": "progress"', '"type": "table"'),
    ];
    const expected = ['Unhandled type: pie', 'Unhandled type: table'];
    for (let i = 0; i < table.length; i++) {
      await withPage(table[i], async ({ page, console, errors }) => {
        await page.waitForFunction(() => typeof renderChart === 'function');
        assert.ok(console.includes(expected[i]), JSON.stringify(console));
        assert.deepEqual(errors, []);
        assert.equal(await page.evaluate(() => typeof chart), 'undefined');
        if (await page.locator('#chart').count()) assert.equal(await h.waitForStableCanvas(page), 0);
      });
    }
  });

  it('leaves the chart area empty and the page intact when the data could not be written', async () => {
    const dataText = ' /* json: unsupported value: NaN */ null ';
    for (const type of ['progress', 'ratio']) {
      await withPage(reportPage({ name: 'Broken <data>', type, dataText }), async ({ page, errors }) => {
        await page.waitForFunction(() => typeof result === 'object');
        assert.equal(await page.evaluate(() => result.data), null);
        assert.equal(errors.length, 1, JSON.stringify(errors));
        assert.match(errors[0], /null/);
        assert.equal(await h.waitForStableCanvas(page), 0);
        assert.equal(await page.evaluate(() => typeof chart), 'undefined');
        assert.equal((await page.locator('h1').innerText()).replace(/\s+/g, ' '), 'Reports / Broken <data>');
        assert.equal(await page.locator('a.btn', { hasText: 'Edit report' }).count(), 1);
        if (type === 'ratio') assert.equal(await page.locator('#chart-legend').innerHTML(), '');
        // The style sheets still apply.
        assert.equal(await page.locator('#chart-space').evaluate((e) => getComputedStyle(e).minHeight), '400px');
      });
    }
  });
});

describe('helpers', () => {
  it('shortDate and rgbDataToColour give the stated texts', async () => {
    await withPage(reportPage({ type: 'progress', data: progressData }), async ({ page }) => {
      const got = await page.evaluate(() => ({
        aug: shortDate(new Date(2015, 7, 8)),
        mar: shortDate(new Date(2009, 2, 1)),
        y2k: shortDate(new Date(2000, 0, 1, 0, 0, 0)),
        nye: shortDate(new Date(1999, 11, 31, 23, 59, 59)),
        colours: [
          rgbDataToColour(colourRGB[0], 0.4),
          rgbDataToColour(colourRGB[11], 0.9),
          rgbDataToColour(colourRGB[3], 0.8),
          rgbDataToColour(colourRGB[6], 1),
          rgbDataToColour(colourRGB[9], 0),
          rgbDataToColour(colourRGB[1]),
        ],
        palette: colourRGB,
      }));
      assert.deepEqual(got, {
        aug: "Sa, 08. 08. '15",
        mar: "Su, 01. 03. '09",
        y2k: "Sa, 01. 01. '00",
        nye: "Fr, 31. 12. '99",
        colours: [
          'rgba(151,187,205,0.4)', 'rgba(228,139,23,0.9)', 'rgba(255,76,45,0.8)',
          'rgba(253,199,0,1)', 'rgba(143,50,52,1)', 'rgba(220,220,220,1)',
        ],
        palette: c.palette,
      });
    }, { timezoneId: 'Asia/Kolkata' });
  });
});

describe('form page', () => {
  it('Tab inserts a tab at the caret, replaces a selection and keeps the focus', async () => {
    await withPage(formPage({ query: 'SELECT 1' }), async ({ page, errors }) => {
      await c.checkTextareaTabs(page);
      assert.deepEqual(errors, []);
    });
  });

  it('the other keys keep their default behaviour', async () => {
    await withPage(formPage({ query: '' }), async ({ page }) => {
      await page.locator('#name').focus();
      // Tab outside the text area still moves the focus.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'type');
      await page.locator('textarea').focus();
      await page.keyboard.type('SELECT 2');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Backspace');
      await page.keyboard.press('Backspace');
      assert.equal(await page.locator('textarea').inputValue(), 'SELECT ');
    });
  });
});

describe('style sheet', () => {
  it('lays out the chart area, the canvas and the legend items', async () => {
    const rows = [{ l: 'a', v: 1 }, { l: 'b', v: 2 }];
    await withPage(reportPage({ type: 'ratio', data: { columns: ['l', 'v'], rows } }), async ({ page }) => {
      await h.waitForStableCanvas(page);
      const got = await page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const canvas = document.getElementById('chart').getBoundingClientRect();
        const column = document.getElementById('chart-space');
        const li = cs('#chart-legend ul li');
        const block = cs('#chart-legend ul li span.block');
        const ul = cs('#chart-legend ul');
        return {
          htmlHeight: document.documentElement.getBoundingClientRect().height === window.innerHeight,
          canvasFits: canvas.width <= column.clientWidth,
          // Scaled down with its proportions kept (to a pixel).
          canvasRatio: Math.abs(canvas.width / canvas.height - 4 / 3) < 0.01,
          canvasPosition: cs('canvas#chart').position,
          spaceMinHeight: cs('#chart-space').minHeight,
          legendDisplay: cs('#chart-legend').display,
          ul: [ul.display, ul.verticalAlign, ul.paddingLeft],
          li: [li.position, li.display, li.height, li.listStyleType, li.marginTop, li.marginBottom, li.paddingLeft],
          block: [block.display, block.position, block.left, block.top, block.height, block.width, block.borderTopLeftRadius],
        };
      });
      assert.deepEqual(got, {
        htmlHeight: true,
        canvasFits: true,
        canvasRatio: true,
        canvasPosition: 'relative',
        spaceMinHeight: '400px',
        legendDisplay: 'table',
        ul: ['table-cell', 'middle', '0px'],
        li: ['relative', 'block', '20px', 'none', '6px', '6px', '30px'],
        block: ['block', 'absolute', '0px', '0px', '20px', '20px', '5px'],
      });
    }, { viewport: { width: 1000, height: 800 } });
  });

  it('styles list entries, links and the page header', async () => {
    const html = reportPage({ type: 'pie', data: null }).replace('<div class="row"></div>',
      '<div class="row"><a class="col-md-12 report" id="entry" href="/reports/1"><h3><span class="fa fa-table"></span>Sales</h3></a></div>');
    await withPage(html, async ({ page }) => {
      await page.locator('#entry').hover();
      const got = await page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const a = cs('#entry');
        return {
          report: [a.display, a.paddingTop, a.paddingBottom, a.backgroundColor, a.cursor, a.color, a.textDecorationLine],
          h3: [cs('#entry h3').marginTop, cs('#entry h3').marginBottom],
          icon: cs('#entry span.fa').marginRight,
          header: cs('.page-header').marginBottom,
        };
      });
      assert.deepEqual(got, {
        report: ['block', '20px', '20px', 'rgb(245, 245, 245)', 'pointer', 'rgb(51, 122, 183)', 'none'],
        h3: ['0px', '0px'],
        icon: '15px',
        header: '25px',
      });
    });
  });
});
