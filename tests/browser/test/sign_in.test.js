'use strict';
// Sign-in in headless Chromium: the browser answers the service's basic
// challenge with credentials given through the DevTools protocol (the
// context's httpCredentials). An editor creates and edits a report through
// the forms; a viewer sees it without the buttons that lead to changes and
// is refused the edit form and a same-origin post; without credentials the
// page is the "sign-in required" error page. The service runs with
// --vendor-assets, so every library file, too, needs the credentials.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const h = require('../lib/harness');
const svc = require('../lib/service');

const artifacts = path.join(__dirname, '..', 'artifacts');
const missing = svc.missingForService();
const required = process.env.VELMORIA_BROWSER_REQUIRE_SERVICE === '1';
const skip = missing && !required ? missing : false;

const editor = { username: 'alice', password: 'alice pw:1' };
const viewer = { username: 'bob', password: 'bob-pw' };
const basic = ({ username, password }) =>
  ({ Authorization: 'Basic ' + Buffer.from(`${username}:${password}`).toString('base64') });

describe('sign-in in the browser', { skip }, () => {
  let service;
  let browser;
  let dir;
  let reportPath;

  before(async () => {
    if (missing) throw new Error(`service tests required but cannot run: ${missing}`);
    fs.mkdirSync(artifacts, { recursive: true });
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmoria-signin-'));
    const users = path.join(dir, 'users');
    execFileSync('htpasswd', ['-c', '-b', '-B', '-C', '5', users, editor.username, editor.password]);
    execFileSync('htpasswd', ['-b', '-B', '-C', '5', users, viewer.username, viewer.password]);
    service = await svc.startService(path.join(artifacts, 'service-sign-in.log'),
      [`--users=${users}`, `--editors=${editor.username}`, '--vendor-assets'],
      { headers: basic(editor) });
    browser = await h.launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (service) await service.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // A page of a context that signs in as `who` (or not at all); every answer
  // of the service is recorded as "status path".
  async function withUser(who, body) {
    const context = await browser.newContext({
      viewport: { width: 1280, height: 900 }, ...(who ? { httpCredentials: who } : {}),
    });
    try {
      const page = await context.newPage();
      const answers = [];
      page.on('response', (res) => {
        const u = new URL(res.url());
        if (u.origin === service.origin) answers.push(`${res.status()} ${u.pathname}`);
      });
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await body(page, answers);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }

  it('lets an editor create and edit a report through the forms', async () => {
    await withUser(editor, async (page, answers) => {
      await page.goto(service.origin + '/');
      assert.equal(await page.locator('a[href="/reports"]').count(), 1, 'Create report');
      await page.locator('a[href="/reports"]').click();
      await page.locator('input[name=name]').fill('Signed chart');
      await page.locator('select[name=type]').selectOption('table');
      await page.locator('textarea[name=query]').fill("SELECT 'first' AS word");
      await Promise.all([page.waitForURL(/\/reports\/[0-9a-f]+$/), page.locator('button[type=submit]', { hasText: 'Save' }).click()]);
      reportPath = new URL(page.url()).pathname;
      assert.equal(await page.locator('td').first().textContent(), 'first');
      await page.locator(`a[href="${reportPath}?action=edit"]`).click();
      await page.locator('textarea[name=query]').fill("SELECT 'second' AS word");
      await Promise.all([page.waitForURL(new RegExp(`${reportPath}$`)), page.locator('button[type=submit]', { hasText: 'Save' }).click()]);
      assert.equal(await page.locator('td').first().textContent(), 'second');
      // The vendored libraries and the style sheet came with the credentials.
      assert.ok(answers.some((a) => a.startsWith('200 /assets/vendor/')), answers.join('\n'));
      assert.deepEqual(answers.filter((a) => !/^(200|303) /.test(a)), []);
      await page.screenshot({ path: path.join(artifacts, 'sign-in-editor.png'), fullPage: true });
    });
    const log = fs.readFileSync(path.join(artifacts, 'service-sign-in.log'), 'utf8');
    const id = reportPath.split('/').pop();
    assert.match(log, new RegExp(`\\[NTC\\] handleReportSave\\(${id}\\): inserted by "alice"`));
    assert.match(log, new RegExp(`\\[NTC\\] handleReportSave\\(${id}\\): updated by "alice"`));
  });

  it('shows a viewer the report without the buttons and refuses its changes', async () => {
    assert.ok(reportPath, 'the editor made the report');
    await withUser(viewer, async (page) => {
      await page.goto(service.origin + '/');
      assert.equal(await page.locator('a.report').count(), 1);
      assert.equal(await page.locator('a[href="/reports"]').count(), 0, 'no Create report');
      const res = await page.goto(service.origin + reportPath);
      assert.equal(res.status(), 200);
      assert.equal(await page.locator('td').first().textContent(), 'second');
      assert.equal(await page.locator(`a[href="${reportPath}?action=edit"]`).count(), 0, 'no Edit report');
      assert.equal(await page.locator(`a[href="${reportPath}.csv"]`).count(), 1);
      // The form page itself, and a post from the service's own page.
      const form = await page.goto(`${service.origin}${reportPath}?action=edit`);
      assert.equal(form.status(), 403);
      assert.equal((await page.locator('pre').textContent()), 'not allowed to change reports');
      await page.goto(service.origin + reportPath);
      const status = await page.evaluate(async (p) => {
        const r = await fetch(`${p}?action=update`, {
          method: 'POST', body: new URLSearchParams({ type: 'table', query: '', delete: '1' }),
        });
        return r.status;
      }, reportPath);
      assert.equal(status, 403);
      await page.reload();
      assert.equal(await page.locator('td').first().textContent(), 'second');
      await page.screenshot({ path: path.join(artifacts, 'sign-in-viewer.png'), fullPage: true });
    });
  });

  it('answers requests without right credentials with the sign-in page', async () => {
    // A navigation without credentials makes headless Chromium give up on
    // the challenge; the context's own requests show the answer itself.
    await withUser(null, async (page) => {
      for (const headers of [{}, basic({ username: 'alice', password: 'wrong' })]) {
        const res = await page.request.get(service.origin + reportPath, { headers });
        assert.equal(res.status(), 401);
        assert.equal(res.headers()['www-authenticate'], 'Basic realm="Velmoria", charset="UTF-8"');
        await page.setContent(await res.text());
        assert.equal(await page.title(), 'Velmoria | Business Intelligence');
        assert.equal(await page.locator('pre').textContent(), 'sign-in required');
      }
    });
    const log = fs.readFileSync(path.join(artifacts, 'service-sign-in.log'), 'utf8');
    assert.match(log, /\[WRN\] signIn\("alice"\): wrong name or password/);
    assert.doesNotMatch(log, /alice pw:1|bob-pw/);
  });
});
