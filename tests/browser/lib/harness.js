'use strict';
// Shared pieces of the browser tests: Debian's Chromium driven headless, the
// answering of the pages' CDN requests from the npm packages of the same
// library versions, a small static server for fixture pages, and helpers that
// read the chart canvas.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');

const browserDir = path.resolve(__dirname, '..');
const projectRoot = path.resolve(browserDir, '..', '..');
const modulesDir = path.join(browserDir, 'node_modules');
// The fixture server serves the assets from here (another folder can be
// given to try a changed copy).
const assetsDir = process.env.VELMORIA_ASSETS_DIR || path.join(projectRoot, 'bindata', 'assets');

const chromiumPath = process.env.VELMORIA_CHROMIUM || '/usr/bin/chromium';

// The flags a closed network needs: no sandbox (root in CI), no GPU, and
// nothing that reaches out on its own (QUIC, component updates, sync, field
// trials). The browser's own services still look up their hosts (autofill,
// accounts, updates), which would ask the machine's name server: every
// name but 127.0.0.1 is refused inside the browser, so nothing leaves this
// machine (the pages' CDN requests are answered by the tests' routes before
// any lookup). launch() gives every browser a fresh temporary profile
// directory.
const chromiumArgs = [
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.*',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-default-apps',
  '--disable-extensions',
  '--metrics-recording-only',
  '--no-default-browser-check',
];

// `extraArgs` are further Chromium flags.
async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [...chromiumArgs, ...extraArgs],
  });
}

// What a CDN request may ask for: the library file and the version that the
// pages are meant to load. The file comes from the npm package of that
// version, so the page runs with the library a user's browser gets.
const cdnFiles = [
  { version: '3.3.5', name: /^(bootstrap(?:\.min)?\.css)$/, dir: 'bootstrap/dist/css' },
  { version: '3.3.5', name: /^(glyphicons-halflings-regular\.(?:eot|svg|ttf|woff2?))$/, dir: 'bootstrap/dist/fonts' },
  { version: '4.4.0', name: /^(font-awesome(?:\.min)?\.css)$/, dir: 'font-awesome/css' },
  { version: '4.4.0', name: /^(fontawesome-webfont\.(?:eot|svg|ttf|woff2?)|FontAwesome\.otf)$/, dir: 'font-awesome/fonts' },
  { version: '1.0.2', name: /^(Chart(?:\.min)?\.js)$/, dir: 'chart.js' },
  { version: '1.8.3', name: /^(underscore(?:-min)?\.js)$/, dir: 'underscore' },
];

const contentTypes = {
  '.css': 'text/css; charset=utf-8',
  '.js': 'application/javascript; charset=utf-8',
  '.eot': 'application/vnd.ms-fontobject',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.otf': 'font/otf',
  '.html': 'text/html; charset=utf-8',
};

// Maps a CDN URL to the packaged file that answers it, or null.
function cdnFileFor(url) {
  const u = new URL(url);
  const base = path.posix.basename(u.pathname);
  for (const entry of cdnFiles) {
    const m = entry.name.exec(base);
    if (m && u.pathname.includes(entry.version)) {
      return path.join(modulesDir, entry.dir, m[1]);
    }
  }
  return null;
}

// Opens a browser context whose every request is checked: requests to the
// origin under test go through when `isExpectedLocal(url)` says so, CDN
// requests are answered from the npm packages, and anything else is aborted
// and recorded in `unexpected`, which each test asserts to be empty.
async function newCheckedContext(browser, origin, options = {}) {
  const { isExpectedLocal = () => true, ...contextOptions } = options;
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...contextOptions });
  const unexpected = [];
  const cdnServed = [];
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (new URL(url).pathname === settlePath) return route.abort();
    if (url.startsWith(origin + '/')) {
      if (isExpectedLocal(url)) return route.continue();
      unexpected.push(url);
      return route.abort();
    }
    const file = /^https?:/.test(url) ? cdnFileFor(url) : null;
    if (file && fs.existsSync(file)) {
      cdnServed.push(url);
      return route.fulfill({
        status: 200,
        headers: {
          'Content-Type': contentTypes[path.extname(file)] || 'application/octet-stream',
          'Access-Control-Allow-Origin': '*',
        },
        body: fs.readFileSync(file),
      });
    }
    unexpected.push(url);
    return route.abort();
  });
  return { context, unexpected, cdnServed };
}

// Opens a page that records console messages, uncaught script errors and
// dialogs (alert and friends, which must never open).
async function newWatchedPage(context) {
  const page = await context.newPage();
  const console = [];
  const errors = [];
  const dialogs = [];
  page.on('console', (msg) => console.push(msg.text()));
  page.on('pageerror', (err) => errors.push(String(err && err.message)));
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  return { page, console, errors, dialogs };
}

// Serves fixture pages (path -> HTML text, replaceable between tests) and the
// two embedded asset files straight from bindata/assets.
async function startFixtureServer() {
  const pages = new Map();
  const served = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    served.push(url.pathname);
    if (req.method === 'GET' && pages.has(url.pathname)) {
      res.writeHead(200, { 'Content-Type': contentTypes['.html'] });
      res.end(pages.get(url.pathname));
      return;
    }
    const asset = /^\/assets\/(script\.js|style\.css)$/.exec(url.pathname);
    if (req.method === 'GET' && asset) {
      res.writeHead(200, { 'Content-Type': contentTypes[path.extname(asset[1])] });
      res.end(fs.readFileSync(path.join(assetsDir, asset[1])));
      return;
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    pages,
    served,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Waits until the chart's animation has finished: the canvas content stays
// the same over several animation frames. Returns the count of pixels that
// are not fully transparent.
async function waitForStableCanvas(page, selector = '#chart') {
  return page.evaluate(async (sel) => {
    const canvas = document.querySelector(sel);
    const ctx = canvas.getContext('2d');
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const snapshot = () => {
      const d = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let painted = 0;
      let sum = 0;
      for (let i = 3; i < d.length; i += 4) {
        if (d[i] !== 0) painted++;
        sum = (sum * 31 + d[i - 3] + d[i - 2] * 7 + d[i - 1] * 13 + d[i] * 17) % 1000000007;
      }
      return { painted, sum };
    };
    let last = snapshot();
    let same = 0;
    const deadline = Date.now() + 10000;
    while (same < 15 && Date.now() < deadline) {
      await frame();
      const now = snapshot();
      same = now.sum === last.sum && now.painted === last.painted ? same + 1 : 0;
      last = now;
    }
    return last.painted;
  }, selector);
}

// Counts the canvas pixels whose colour lies within `tolerance` of `rgb` in
// every channel and whose opacity is at least `minAlpha` (0 to 255).
async function countCanvasPixels(page, rgb, { tolerance = 3, minAlpha = 255, selector = '#chart' } = {}) {
  return page.evaluate(({ sel, rgb, tolerance, minAlpha }) => {
    const canvas = document.querySelector(sel);
    const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] >= minAlpha && Math.abs(d[i] - rgb[0]) <= tolerance &&
          Math.abs(d[i + 1] - rgb[1]) <= tolerance && Math.abs(d[i + 2] - rgb[2]) <= tolerance) {
        n++;
      }
    }
    return n;
  }, { sel: selector, rgb, tolerance, minAlpha });
}

// The path of the images that settleImages loads; every checked context
// refuses them without counting them as unexpected.
const settlePath = '/__velmoria_settle__.png';

// For checks that nothing ran: an image whose loading fails and whose error
// handler would run script is the one way an injected element runs script
// later than the page's own code. Inserts an image of our own that fails the
// same way (its request is refused) and waits until its error has been
// reported: an image put in the page before it has had its error reported
// by then too. Fails after `timeout` ms.
async function settleImages(page, timeout = 10000) {
  await page.evaluate(({ src, timeout }) => new Promise((resolve, reject) => {
    const img = new Image();
    const timer = setTimeout(() => reject(new Error(`no load or error of ${src} within ${timeout} ms`)), timeout);
    img.onload = img.onerror = () => {
      clearTimeout(timer);
      resolve();
    };
    img.src = src;
  }), { src: settlePath, timeout });
}

// An init script that records every text drawn on a canvas in
// window.__canvasTexts, so that tooltips (drawn, not in the DOM) can be read.
const recordCanvasTexts = () => {
  window.__canvasTexts = [];
  const fillText = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
    window.__canvasTexts.push(String(text));
    return fillText.call(this, text, ...rest);
  };
};

module.exports = {
  projectRoot,
  assetsDir,
  launchBrowser,
  cdnFileFor,
  newCheckedContext,
  newWatchedPage,
  startFixtureServer,
  waitForStableCanvas,
  countCanvasPixels,
  recordCanvasTexts,
  settleImages,
};
