'use strict';
// The report form's "Tables" panel and "Preview" button in headless Chromium,
// on the running service with --vendor-assets and a browser that reaches no
// other host: the panel loads after the page, sits beside the query box
// (below it on a narrow screen), filters as one types, and a click inserts a
// name at the cursor (quoted when it needs quoting); the Tab key still
// inserts a tab; Preview shows the chart of the text typed in, without
// saving it, and the form keeps what was typed. Screenshots go to
// tests/browser/artifacts/preview-*.png.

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

// Tables of this run only: their names hold the process id.
const tag = `vmpanel${process.pid}`;
const quotedTable = `${tag} Lines`;

describe('the report form\'s Tables panel and Preview in the browser', { skip }, () => {
  let service;
  let browser;

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    svc.psql(`DROP TABLE IF EXISTS ${tag}_orders, "${quotedTable}";
      CREATE TABLE ${tag}_orders (id integer, placed date, total numeric(10,2));
      CREATE TABLE "${quotedTable}" ("Unit Price" numeric, qty int);`);
    service = await svc.startService(path.join(artifacts, 'service-preview.log'), ['--vendor-assets']);
    browser = await h.launchBrowser(offlineArgs);
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
    svc.psql(`DROP TABLE IF EXISTS ${tag}_orders, "${quotedTable}";`);
  });

  // Runs `body` on a fresh page; afterwards no request may have failed or
  // gone to another origin, and no script may have failed.
  async function withPage(body, viewport = { width: 1280, height: 900 }) {
    const context = await browser.newContext({ viewport, timezoneId: 'UTC' });
    try {
      const watched = await h.newWatchedPage(context);
      const { page } = watched;
      const requested = [];
      const failed = [];
      page.on('request', (r) => requested.push(r.url()));
      page.on('requestfailed', (r) => failed.push(`${r.url()}: ${r.failure() && r.failure().errorText}`));
      await body(watched, requested);
      assert.deepEqual(failed, [], 'failed requests');
      assert.deepEqual(requested.filter((u) => !u.startsWith(service.origin + '/')), [], 'requests to other hosts');
      assert.deepEqual(watched.errors, [], 'script errors');
    } finally {
      await context.close();
    }
  }

  const shoot = (page, name) => page.screenshot({ path: path.join(artifacts, name), fullPage: true });
  const panel = (page) => page.locator('#schema-panel');
  const listedTables = (page) => panel(page).locator('.schema-table-name').allInnerTexts();

  it('lists, filters and inserts names at the cursor; Tab still inserts a tab', async () => {
    await withPage(async ({ page }, requested) => {
      await page.goto(`${service.origin}/reports`);
      await panel(page).waitFor({ state: 'visible' });
      assert.ok(requested.some((u) => u === `${service.origin}/schema.json`), 'the listing is fetched');

      // Beside the query box on a wide screen.
      const area = await page.locator('textarea[name=query]').boundingBox();
      const box = await panel(page).boundingBox();
      assert.ok(box.x >= area.x + area.width, `panel right of the query box: ${JSON.stringify([area, box])}`);

      await panel(page).locator('input.schema-filter').fill(tag.toUpperCase());
      assert.deepEqual(await listedTables(page), [quotedTable, `${tag}_orders`]);
      const columns = await panel(page).locator('.schema-table').evaluateAll((items) => items.map((li) =>
        Array.from(li.querySelectorAll('li')).map((c) => c.textContent)));
      assert.deepEqual(columns, [['Unit Pricenumeric', 'qtyinteger'], ['idinteger', 'placeddate', 'totalnumeric(10,2)']]);
      // A column name narrows its table to the matching columns.
      await panel(page).locator('input.schema-filter').fill(`${tag}_orders`);
      assert.deepEqual(await listedTables(page), [`${tag}_orders`]);
      await panel(page).locator('input.schema-filter').fill('placed');
      const placed = await panel(page).locator('.schema-table').filter({ hasText: `${tag}_orders` })
        .locator('.schema-column-name').allInnerTexts();
      assert.deepEqual(placed, ['placed']);
      // Enter in the filter box does not submit the form.
      await panel(page).locator('input.schema-filter').press('Enter');
      assert.equal(new URL(page.url()).pathname, '/reports');
      await panel(page).locator('input.schema-filter').fill(tag);
      await shoot(page, 'preview-panel.png');

      // Clicks insert at the cursor, replacing a selection; quoted names
      // where needed.
      const query = page.locator('textarea[name=query]');
      await query.fill('SELECT  FROM X');
      await page.evaluate(() => document.querySelector('textarea').setSelectionRange(7, 7));
      await panel(page).locator('.schema-column-name', { hasText: 'Unit Price' }).click();
      await page.evaluate(() => document.querySelector('textarea').setSelectionRange(25, 26));
      await panel(page).locator('.schema-table-name', { hasText: quotedTable }).click();
      assert.deepEqual(await c.textareaState(page, 'textarea[name=query]'), {
        value: `SELECT "Unit Price" FROM "${quotedTable}"`,
        start: 25 + quotedTable.length + 2, end: 25 + quotedTable.length + 2, focused: true,
      });
      await page.keyboard.type(', ');
      await panel(page).locator('.schema-table-name', { hasText: `${tag}_orders` }).click();
      assert.equal(await query.inputValue(), `SELECT "Unit Price" FROM "${quotedTable}", ${tag}_orders`);

      await c.checkTextareaTabs(page);
    });
  });

  it('asks the service for the matching part of a listing cut at 5,000 columns', async () => {
    const wide = `${tag}_wide`;
    svc.psql(`CREATE SCHEMA ${wide};
      DO $$ DECLARE i int; BEGIN FOR i IN 1..4 LOOP
        EXECUTE format('CREATE TABLE ${wide}.w%s (%s)', i,
          (SELECT string_agg('c' || j || ' int', ', ') FROM generate_series(1, 1300) j));
      END LOOP; END $$;
      CREATE TABLE ${wide}.zz_last (needle_col int);`);
    try {
      await withPage(async ({ page }, requested) => {
        await page.goto(`${service.origin}/reports`);
        await panel(page).waitFor({ state: 'visible' });
        assert.match(await panel(page).locator('.schema-note').innerText(), /first 5,000 columns/);
        // The table past the cut is not in the first listing; the filter
        // brings it from the service.
        assert.ok(!(await listedTables(page)).includes(`${wide}.zz_last`));
        await panel(page).locator('input.schema-filter').fill('NEEDLE');
        await page.waitForFunction(() =>
          Array.from(document.querySelectorAll('.schema-table-name')).some((b) => b.textContent.endsWith('.zz_last')));
        assert.deepEqual(await listedTables(page), [`${wide}.zz_last`]);
        assert.ok(requested.includes(`${service.origin}/schema.json?q=NEEDLE`), requested.join(' '));
        await panel(page).locator('.schema-table-name').click();
        assert.equal(await page.locator('textarea[name=query]').inputValue(), `${wide}.zz_last`);
      });
    } finally {
      svc.psql(`DROP SCHEMA ${wide} CASCADE;`);
    }
  });

  it('sits below the query box on a narrow screen', async () => {
    await withPage(async ({ page }) => {
      await page.goto(`${service.origin}/reports`);
      await panel(page).waitFor({ state: 'visible' });
      const area = await page.locator('textarea[name=query]').boundingBox();
      const box = await panel(page).boundingBox();
      assert.ok(box.y >= area.y + area.height, `panel below the query box: ${JSON.stringify([area, box])}`);
      await shoot(page, 'preview-narrow.png');
    }, { width: 600, height: 900 });
  });

  it('previews the chart of the typed text without saving it', async () => {
    await withPage(async ({ page }) => {
      await page.goto(`${service.origin}/reports`);
      await page.locator('select[name=type]').selectOption('progress');
      const query = `SELECT '2015-08-08 12:00+00'::timestamptz + i * interval '1 day' AS day, 1000 + 100 * i AS online
        FROM generate_series(0, 3) AS i`;
      await page.locator('textarea[name=query]').fill(query);
      // No name yet: Preview does not ask for one (Save would).
      await Promise.all([
        page.waitForURL(`${service.origin}/reports/preview`),
        page.locator('button[type=submit]', { hasText: 'Preview' }).click(),
      ]);
      await page.waitForLoadState('networkidle');
      await c.checkLineChart(page, {
        series: ['online'],
        values: [[1000, 1100, 1200, 1300]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Mo, 10. 08. '15", "Tu, 11. 08. '15"],
      });
      assert.equal(await page.locator('textarea[name=query]').inputValue(), query);
      assert.equal(await page.locator('select[name=type]').inputValue(), 'progress');
      await panel(page).waitFor({ state: 'visible' });
      await shoot(page, 'preview-chart.png');

      // Nothing was stored; Save from here stores what was previewed.
      const list = await page.request.get(`${service.origin}/`);
      assert.ok(!(await list.text()).includes('Previewed sales'));
      await page.locator('input[name=name]').fill('Previewed sales');
      await Promise.all([
        page.waitForURL(/\/reports\/[0-9a-f]+$/),
        page.locator('button[type=submit]', { hasText: 'Save' }).click(),
      ]);
      await page.waitForLoadState('networkidle');
      await c.checkLineChart(page, {
        series: ['online'],
        values: [[1000, 1100, 1200, 1300]],
        labels: ["Sa, 08. 08. '15", "Su, 09. 08. '15", "Mo, 10. 08. '15", "Tu, 11. 08. '15"],
      });
    });
  });
});
