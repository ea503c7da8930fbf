'use strict';
// Checks of a loaded report page or form page, shared by the tests on
// fixture pages and the tests against the running service.

const assert = require('node:assert/strict');
const { waitForStableCanvas, countCanvasPixels } = require('./harness');

// The palette, in its order; the n-th series or segment takes entry n % 12.
const palette = [
  [151, 187, 205], [220, 220, 220], [70, 191, 189], [255, 76, 45],
  [105, 101, 111], [154, 179, 105], [253, 199, 0], [148, 159, 177],
  [211, 191, 178], [143, 50, 52], [183, 190, 219], [228, 139, 23],
];

const rgba = (rgb, opacity) => `rgba(${rgb[0]},${rgb[1]},${rgb[2]},${opacity})`;

// Reads the line chart that the page drew into plain data.
async function readLineChart(page) {
  return page.evaluate(() => ({
    name: chart.name,
    labels: chart.scale.xLabels.slice(),
    datasets: chart.datasets.map((d) => ({
      label: d.label,
      fillColor: d.fillColor,
      strokeColor: d.strokeColor,
      pointColor: d.pointColor,
      values: d.points.map((p) => p.value),
      highlightFill: d.points.length ? d.points[0].highlightFill : null,
      highlightStroke: d.points.length ? d.points[0].highlightStroke : null,
    })),
    options: {
      tooltipTemplate: chart.options.tooltipTemplate,
      multiTooltipTemplate: chart.options.multiTooltipTemplate,
      barValueSpacing: chart.options.barValueSpacing,
      barDatasetSpacing: chart.options.barDatasetSpacing,
      pointDotRadius: chart.options.pointDotRadius,
      pointHitDetectionRadius: chart.options.pointHitDetectionRadius,
      responsive: chart.options.responsive,
    },
  }));
}

// A progress page: one data set per series in column order, with the palette
// colours at their opacities, the values in row order, the labels given, and
// a canvas that shows the first series' line colour.
async function checkLineChart(page, { series, values, labels }) {
  const painted = await waitForStableCanvas(page);
  const drawn = await readLineChart(page);
  assert.equal(drawn.name, 'Line');
  assert.deepEqual(drawn.labels, labels);
  assert.deepEqual(drawn.datasets.map((d) => d.label), series);
  drawn.datasets.forEach((d, n) => {
    const rgb = palette[n % 12];
    assert.equal(d.fillColor, rgba(rgb, 0.4), `fill colour of series ${n}`);
    assert.equal(d.strokeColor, rgba(rgb, 0.9), `stroke colour of series ${n}`);
    assert.equal(d.pointColor, rgba(rgb, 0.9), `point colour of series ${n}`);
    assert.equal(d.highlightFill, '#fff');
    assert.equal(d.highlightStroke, 'rgba(220,220,220,1)');
    assert.deepEqual(d.values, values[n], `values of series ${n}`);
  });
  assert.deepEqual(drawn.options, {
    tooltipTemplate: '<%= datasetLabel %>: <%= value %>',
    multiTooltipTemplate: '<%= datasetLabel %>: <%= value %>',
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    pointDotRadius: 5,
    pointHitDetectionRadius: 1,
    responsive: false,
  });
  // The canvas is drawn on, and the line of the first series (blue at
  // opacity 0.9) is visible.
  assert.ok(painted > 10000, `canvas painted pixels: ${painted}`);
  const blue = await countCanvasPixels(page, palette[0], { minAlpha: 200 });
  assert.ok(blue > 300, `first series line pixels: ${blue}`);
  return drawn;
}

// Reads the doughnut chart and its legend.
async function readDoughnut(page) {
  return page.evaluate(() => {
    const legend = document.getElementById('chart-legend');
    const lists = legend.querySelectorAll('ul');
    return {
      name: chart.name,
      segments: chart.segments.map((s) => ({
        label: s.label, value: s.value, fillColor: s.fillColor, highlightColor: s.highlightColor,
      })),
      options: {
        animationSteps: chart.options.animationSteps,
        animationEasing: chart.options.animationEasing,
        percentageInnerCutout: chart.options.percentageInnerCutout,
        responsive: chart.options.responsive,
      },
      legendListCount: lists.length,
      legendClass: lists.length ? lists[0].className : null,
      legendElementCount: legend.querySelectorAll('*').length,
      items: Array.from(legend.querySelectorAll('ul > li')).map((li) => ({
        children: Array.from(li.children).map((c) => `${c.tagName.toLowerCase()}.${c.className}`),
        blockColour: li.querySelector('span.block') && li.querySelector('span.block').style.backgroundColor,
        text: li.querySelector('span.text') && li.querySelector('span.text').textContent,
      })),
    };
  });
}

// Browsers report an inline colour "rgba(r,g,b,1)" back as "rgb(r, g, b)".
const cssColour = (rgb) => `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;

// A ratio page: one segment per row with the palette colours, the options,
// and the legend list of the class doughnut-legend whose items carry the
// segment colours and the labels as text.
async function checkDoughnut(page, { labels, values }) {
  const painted = await waitForStableCanvas(page);
  const drawn = await readDoughnut(page);
  assert.equal(drawn.name, 'Doughnut');
  assert.deepEqual(drawn.options, {
    animationSteps: 30, animationEasing: 'easeOut', percentageInnerCutout: 45, responsive: false,
  });
  assert.deepEqual(drawn.segments.map((s) => s.label), labels);
  assert.deepEqual(drawn.segments.map((s) => s.value), values);
  drawn.segments.forEach((s, n) => {
    assert.equal(s.fillColor, rgba(palette[n % 12], 1), `colour of segment ${n}`);
    assert.equal(s.highlightColor, rgba(palette[n % 12], 0.8), `highlight of segment ${n}`);
  });
  assert.equal(drawn.legendListCount, 1);
  assert.equal(drawn.legendClass, 'doughnut-legend');
  assert.equal(drawn.legendElementCount, 1 + 3 * labels.length, 'legend holds only its list, items and spans');
  assert.deepEqual(drawn.items, labels.map((label, n) => ({
    children: ['span.block', 'span.text'],
    blockColour: cssColour(palette[n % 12]),
    text: label == null ? '' : String(label),
  })));
  assert.ok(painted > 10000, `canvas painted pixels: ${painted}`);
  assert.ok(await countCanvasPixels(page, palette[0]) > 1000, 'first segment colour on the canvas');
  return drawn;
}

// The legend block is exactly as tall as the chart area (in whole pixels).
async function legendAndChartHeights(page) {
  return page.evaluate(() => ({
    legend: document.getElementById('chart-legend').style.height,
    legendLaidOut: document.getElementById('chart-legend').getBoundingClientRect().height,
    space: document.getElementById('chart-space').clientHeight,
  }));
}

async function checkLegendHeight(page) {
  const h = await legendAndChartHeights(page);
  assert.equal(h.legend, `${h.space}px`);
  assert.ok(Math.abs(h.legendLaidOut - h.space) < 1, `legend laid out ${h.legendLaidOut}, chart area ${h.space}`);
  return h.space;
}

// Resizes the window and checks that the legend follows the chart area.
async function checkLegendFollowsResize(page, sizes = [{ width: 900, height: 700 }, { width: 1500, height: 1000 }]) {
  const heights = [await checkLegendHeight(page)];
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.waitForFunction(
      () => document.getElementById('chart-legend').style.height ===
        `${document.getElementById('chart-space').clientHeight}px`);
    heights.push(await checkLegendHeight(page));
  }
  assert.ok(new Set(heights).size > 1, `chart area height changed with the window: ${heights}`);
}

// Hovers the mouse over the middle of segment `n` and returns the canvas
// texts drawn meanwhile (needs recordCanvasTexts as an init script).
async function hoverSegment(page, n) {
  const point = await page.evaluate((i) => {
    const s = chart.segments[i];
    const mid = s.startAngle + s.circumference / 2;
    const r = (s.outerRadius + s.innerRadius) / 2;
    const rect = document.getElementById('chart').getBoundingClientRect();
    window.__canvasTexts.length = 0;
    return { x: rect.left + s.x + r * Math.cos(mid), y: rect.top + s.y + r * Math.sin(mid) };
  }, n);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction(() => window.__canvasTexts.length > 0);
  return page.evaluate(() => window.__canvasTexts.slice());
}

// Hovers the mouse over point `i` of the first series.
async function hoverLinePoint(page, i) {
  const point = await page.evaluate((k) => {
    const p = chart.datasets[0].points[k];
    const rect = document.getElementById('chart').getBoundingClientRect();
    window.__canvasTexts.length = 0;
    return { x: rect.left + p.x, y: rect.top + p.y };
  }, i);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction(() => window.__canvasTexts.length > 0);
  return page.evaluate(() => window.__canvasTexts.slice());
}

// Reads the bar chart that the page drew, and its legend, into plain data.
async function readBarChart(page) {
  return page.evaluate(() => {
    const legend = document.getElementById('chart-legend');
    const lists = legend.querySelectorAll('ul');
    return {
      name: chart.name,
      labels: chart.scale.xLabels.slice(),
      datasets: chart.datasets.map((d) => ({
        label: d.label,
        fillColor: d.fillColor,
        strokeColor: d.strokeColor,
        values: d.bars.map((b) => b.value),
        highlightFill: d.bars.length ? d.bars[0].highlightFill : null,
        highlightStroke: d.bars.length ? d.bars[0].highlightStroke : null,
      })),
      options: {
        tooltipTemplate: chart.options.tooltipTemplate,
        multiTooltipTemplate: chart.options.multiTooltipTemplate,
        barValueSpacing: chart.options.barValueSpacing,
        barDatasetSpacing: chart.options.barDatasetSpacing,
        responsive: chart.options.responsive,
      },
      legendListCount: lists.length,
      legendClass: lists.length ? lists[0].className : null,
      legendElementCount: legend.querySelectorAll('*').length,
      items: Array.from(legend.querySelectorAll('ul > li')).map((li) => ({
        children: Array.from(li.children).map((c) => `${c.tagName.toLowerCase()}.${c.className}`),
        blockColour: li.querySelector('span.block') && li.querySelector('span.block').style.backgroundColor,
        text: li.querySelector('span.text') && li.querySelector('span.text').textContent,
      })),
    };
  });
}

// A bar page: one data set per series in column order, with the progress
// chart's palette colours, opacities and highlight colours, the values in
// row order, the categories as labels, the "series: value" tooltips, and
// the legend list of the class bar-legend below the canvas whose items carry
// the series colours and names as text.
async function checkBarChart(page, { series, values, labels }) {
  const painted = await waitForStableCanvas(page);
  const drawn = await readBarChart(page);
  assert.equal(drawn.name, 'Bar');
  assert.deepEqual(drawn.labels, labels);
  assert.deepEqual(drawn.datasets.map((d) => d.label), series);
  drawn.datasets.forEach((d, n) => {
    const rgb = palette[n % 12];
    assert.equal(d.fillColor, rgba(rgb, 0.4), `fill colour of series ${n}`);
    assert.equal(d.strokeColor, rgba(rgb, 0.9), `stroke colour of series ${n}`);
    assert.equal(d.highlightFill, '#fff');
    assert.equal(d.highlightStroke, 'rgba(220,220,220,1)');
    assert.deepEqual(d.values, values[n], `values of series ${n}`);
  });
  assert.deepEqual(drawn.options, {
    tooltipTemplate: '<%= datasetLabel %>: <%= value %>',
    multiTooltipTemplate: '<%= datasetLabel %>: <%= value %>',
    barValueSpacing: 5,
    barDatasetSpacing: 1,
    responsive: false,
  });
  assert.equal(drawn.legendListCount, 1);
  assert.equal(drawn.legendClass, 'bar-legend');
  assert.equal(drawn.legendElementCount, 1 + 3 * series.length, 'legend holds only its list, items and spans');
  assert.deepEqual(drawn.items, series.map((name, n) => ({
    children: ['span.block', 'span.text'],
    blockColour: rgbaCss(palette[n % 12], 0.4),
    text: String(name),
  })));
  // Below the canvas, not beside it.
  const placed = await page.evaluate(() => ({
    canvas: document.getElementById('chart').getBoundingClientRect().bottom,
    legend: document.querySelector('#chart-legend ul').getBoundingClientRect().top,
  }));
  assert.ok(placed.legend >= placed.canvas, JSON.stringify(placed));
  // The canvas is drawn on, and the first series' bar outline (blue at
  // opacity 0.9) is visible.
  assert.ok(painted > 10000, `canvas painted pixels: ${painted}`);
  assert.ok(await countCanvasPixels(page, palette[0], { minAlpha: 200 }) > 100, 'first series outline on the canvas');
  return drawn;
}

// Browsers report an inline colour "rgba(r,g,b,a)" back as "rgba(r, g, b, a)".
const rgbaCss = (rgb, opacity) => `rgba(${rgb[0]}, ${rgb[1]}, ${rgb[2]}, ${opacity})`;

// Hovers the mouse over the middle of bar `i` of series `n` and returns the
// canvas texts drawn meanwhile (needs recordCanvasTexts as an init script).
async function hoverBar(page, n, i) {
  const point = await page.evaluate(([s, k]) => {
    const b = chart.datasets[s].bars[k];
    const rect = document.getElementById('chart').getBoundingClientRect();
    window.__canvasTexts.length = 0;
    return { x: rect.left + b.x, y: rect.top + (b.y + b.base) / 2 };
  }, [n, i]);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction(() => window.__canvasTexts.length > 0);
  return page.evaluate(() => window.__canvasTexts.slice());
}

// The form page's text area: Tab inserts a tab at the caret, replaces a
// selection, keeps the focus; other keys type as usual.
async function checkTextareaTabs(page, selector = 'textarea[name=query]') {
  const area = page.locator(selector);
  await area.fill('SELECT 1');
  await area.focus();
  await page.evaluate((sel) => document.querySelector(sel).setSelectionRange(6, 6), selector);
  await page.keyboard.press('Tab');
  let state = await textareaState(page, selector);
  assert.deepEqual(state, { value: 'SELECT\t 1', start: 7, end: 7, focused: true });

  await page.keyboard.type('x');
  state = await textareaState(page, selector);
  assert.deepEqual(state, { value: 'SELECT\tx 1', start: 8, end: 8, focused: true });

  // A selection ("x 1") is replaced by the tab.
  await page.evaluate((sel) => document.querySelector(sel).setSelectionRange(7, 10), selector);
  await page.keyboard.press('Tab');
  state = await textareaState(page, selector);
  assert.deepEqual(state, { value: 'SELECT\t\t', start: 8, end: 8, focused: true });

  // At the very start of the text.
  await page.evaluate((sel) => document.querySelector(sel).setSelectionRange(0, 0), selector);
  await page.keyboard.press('Tab');
  state = await textareaState(page, selector);
  assert.deepEqual(state, { value: '\tSELECT\t\t', start: 1, end: 1, focused: true });
}

async function textareaState(page, selector) {
  return page.evaluate((sel) => {
    const t = document.querySelector(sel);
    return { value: t.value, start: t.selectionStart, end: t.selectionEnd, focused: document.activeElement === t };
  }, selector);
}

module.exports = {
  palette,
  rgba,
  readLineChart,
  checkLineChart,
  readDoughnut,
  checkDoughnut,
  checkLegendHeight,
  checkLegendFollowsResize,
  hoverSegment,
  hoverLinePoint,
  readBarChart,
  checkBarChart,
  hoverBar,
  checkTextareaTabs,
  textareaState,
};
