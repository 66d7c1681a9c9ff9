// The control panel page in a real browser against a real `corvane -mode http`.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, chmodSync, copyFileSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  artifactDir, fixtures, launchBrowser, panelApi, panelSkipReason, rawRequest, startCorvane, waitFor,
} from './panel_support.js';

const skipReason = await panelSkipReason();
if (skipReason) console.log(`panel browser tests skipped: ${skipReason}`);

const hostile = `<img src=x onerror=alert(1)> "double" 'single' &amp;`;

// Opens the panel in a fresh browser context and records what the page does.
async function openPanel(browser, instance, { width = 1280, height = 800, colorScheme = 'light', beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(instance.url).origin });
  const page = await context.newPage();
  const seen = { errors: [], requests: [], dialogs: [], answers: [] };
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  page.on('console', (m) => {
    if (m.type() === 'error') seen.errors.push(m.text());
  });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/')) {
      seen.requests.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
    }
  });
  // Each dialog takes the next queued answer (true accepts), and is dismissed when none is queued.
  page.on('dialog', async (d) => {
    seen.dialogs.push({ type: d.type(), message: d.message() });
    const answer = seen.answers.length ? seen.answers.shift() : false;
    if (answer) await d.accept();
    else await d.dismiss();
  });
  if (beforeLoad) await beforeLoad(page);
  await page.goto(instance.url);
  const token = await page.evaluate(() => corvaneToken);
  return { context, page, seen, token };
}

async function waitForStatus(page) {
  await page.waitForFunction(() => document.getElementById('statDirs').textContent !== '正在读取');
}

function posts(seen, path) {
  return seen.requests.filter((r) => r.method === 'POST' && r.path === path).map((r) => JSON.parse(r.body));
}

async function toastText(page) {
  return page.locator('#toast').textContent();
}

async function nextStatus(page) {
  const res = await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/status');
  return res.json();
}

// expectedErrors: how many refused API answers the test provoked (the browser logs each one).
async function assertClean(page, seen, expectedErrors = 0) {
  const violations = await page.evaluate(() => window.__cspViolations);
  assert.deepEqual(violations, [], 'CSP violations');
  const refused = seen.errors.filter((e) => /^Failed to load resource: the server responded with a status of 400/.test(e));
  assert.equal(refused.length, expectedErrors, seen.errors.join('\n'));
  assert.deepEqual(seen.errors.filter((e) => !refused.includes(e)), [], 'console errors');
  assert.equal(await page.locator('img[src="x"]').count(), 0, 'an injected element was created');
  assert.deepEqual(seen.dialogs.filter((d) => d.message === '1'), [], 'injected script ran');
}

function auditLine(fields) {
  return JSON.stringify(fields);
}

describe('control panel page', { skip: skipReason || false }, () => {
  let browser;
  const dirs = mkdtempSync(join(tmpdir(), 'corvane-panel-dirs-'));
  const hostileDir = join(dirs, `<img src=x onerror=alert(1)> "q" 'it'`);
  const plainDir = join(dirs, 'projects');
  const otherDir = join(dirs, 'other');
  for (const d of [hostileDir, plainDir, otherDir]) mkdirSync(d, { recursive: true });

  before(async () => {
    browser = await launchBrowser();
    mkdirSync(artifactDir, { recursive: true });
  });
  after(async () => {
    if (browser) await browser.close();
    rmSync(dirs, { recursive: true, force: true });
  });

  test('every view renders cleanly in both themes and at two widths, hostile values as text', async () => {
    const now = Date.now();
    const iso = (ms) => new Date(now - ms).toISOString();
    const instance = await startCorvane({
      config: { workspace_whitelist: [plainDir, hostileDir], workspace_confirmed: true },
      auditLines: [
        auditLine({ operation_id: 'op-1', client_name: 'ChatGPT', client_version: '1.0', phase: 'started', started_at: iso(9000), timestamp: iso(9000), action: 'activity', tool: 'read_file', target: join(plainDir, 'a.txt') }),
        auditLine({ operation_id: 'op-1', client_name: 'ChatGPT', client_version: '1.0', phase: 'finished', started_at: iso(9000), timestamp: iso(8000), action: 'activity', tool: 'read_file', target: join(plainDir, 'a.txt'), verdict: 'SUCCESS', duration_ms: 12 }),
        'not json at all {',
        auditLine({ operation_id: 'op-2', client_name: hostile, client_version: hostile, phase: 'started', started_at: iso(5000), timestamp: iso(5000), action: 'activity', tool: hostile, target: hostile, reason: hostile }),
        auditLine({ operation_id: 'op-3', client_name: 'ChatGPT', phase: 'started', started_at: iso(300000), timestamp: iso(300000), action: 'activity', tool: 'execute_command', target: 'npm test' }),
        auditLine({ timestamp: iso(4000), action: 'tool_call', tool: 'execute_command', target: `rm -rf / ${hostile}`, verdict: 'BLOCKED_DANGEROUS', reason: hostile }),
        auditLine({ timestamp: iso(3000), action: 'tool_call', tool: 'read_file', target: '/etc/passwd', verdict: 'BLOCKED_WHITELIST' }),
        auditLine({ timestamp: iso(2000), action: 'tool_call', tool: 'list_directory', target: plainDir, verdict: 'ALLOWED' }),
      ],
    });
    try {
      for (const [width, height, size] of [[1280, 800, '1280x800'], [390, 844, '390x844']]) {
        for (const colorScheme of ['light', 'dark']) {
          const { context, page, seen } = await openPanel(browser, instance, { width, height, colorScheme });
          await waitForStatus(page);
          await page.waitForFunction(() => document.querySelectorAll('#auditList .audit-row').length === 3);
          for (const view of ['overview', 'connection', 'security', 'activity']) {
            await page.locator(`.nav-btn[data-view="${view}"]`).click();
            assert.equal(await page.locator(`#view-${view}`).isVisible(), true);
            if (view === 'connection') {
              for (const d of await page.locator('#view-connection details').all()) await d.evaluate((el) => { el.open = true; });
            }
            await page.screenshot({ path: join(artifactDir, `${view}-${colorScheme}-${size}.png`), fullPage: true });
          }
          await assertClean(page, seen);
          await context.close();
        }
      }

      const { context, page, seen } = await openPanel(browser, instance);
      await waitForStatus(page);
      await page.locator('.nav-btn[data-view="activity"]').click();
      await page.waitForFunction(() => document.querySelectorAll('#recordList .record-ai').length === 3);
      const records = await page.locator('#recordList').innerText();
      assert.match(records, /已完成/);
      assert.match(records, /耗时 12 ms/);
      assert.match(records, /未收到结束记录/);
      assert.ok(records.includes(hostile), 'hostile client name shown as text');
      assert.equal((records.match(/读取文件/g) || []).length, 1, 'started and finished entries of one operation form one row');
      const audit = await page.locator('#auditList').innerText();
      assert.match(audit, /高危阻断/);
      assert.match(audit, /越界拦截/);
      assert.match(audit, /放行/);
      assert.ok(audit.includes(`rm -rf / ${hostile}`));

      await page.selectOption('#recordType', 'error');
      const errors = await page.locator('#recordList').innerText();
      assert.doesNotMatch(errors, /已完成/);
      await page.selectOption('#recordType', 'all');
      await page.fill('#recordFilter', 'NPM TEST');
      await page.waitForFunction(() => document.querySelectorAll('#recordList .record').length === 1);

      await page.locator('.nav-btn[data-view="security"]').click();
      const tags = page.locator('#whitelistTags .tag-path');
      assert.deepEqual(await tags.allTextContents(), [plainDir, hostileDir]);
      await page.locator('.nav-btn[data-view="overview"]').click();
      assert.equal(await page.locator('#checkDirsNote').textContent(), `${plainDir} 等 2 个目录`);

      // The theme button steps auto → light → dark → auto and remembers the choice.
      const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, document.getElementById('themeLabel').textContent, localStorage.getItem('mcp-theme')]);
      assert.deepEqual(await theme(), ['auto', '跟随系统', null]);
      await page.locator('#themeBtn').click();
      assert.deepEqual(await theme(), ['light', '浅色', 'light']);
      await page.locator('#themeBtn').click();
      assert.deepEqual(await theme(), ['dark', '深色', 'dark']);
      await page.reload();
      assert.deepEqual(await theme(), ['dark', '深色', 'dark']);
      await page.locator('#themeBtn').click();
      assert.deepEqual(await theme(), ['auto', '跟随系统', 'auto']);
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('settings wait for the first status, then every save carries the whole configuration', async () => {
    const instance = await startCorvane();
    try {
      let release;
      const held = new Promise((r) => { release = r; });
      const { context, page, seen, token } = await openPanel(browser, instance, {
        beforeLoad: (p) => p.route('**/api/status', async (route) => {
          await held;
          await route.continue();
        }),
      });
      await page.locator('.nav-btn[data-view="security"]').click();
      await page.locator('label:has(#tg_file_tools_enabled)').click();
      await waitFor('the refusal', () => seen.dialogs.some((d) => d.message === '保存安全配置失败: 请等待配置读取完成后再保存'));
      await page.locator('.nav-btn[data-view="connection"]').click();
      await page.locator('input[name="tunnelMode"][value="quick"]').check();
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await waitFor('the refusal', () => seen.dialogs.some((d) => d.message === '保存请求未完成: 请等待配置读取完成后再保存'));
      await page.locator('.nav-btn[data-view="security"]').click();
      assert.deepEqual(posts(seen, '/api/config'), []);
      release();

      const doc = await nextStatus(page);
      await waitForStatus(page);
      const config = doc.config;
      await page.locator('label:has(#tg_file_tools_enabled)').click();
      await waitFor('the permission save', () => posts(seen, '/api/config').length === 1);
      const [saved] = posts(seen, '/api/config');
      const expected = { ...config, high_risk_tools_enabled: false, dangerous_command_blocking: true, file_tools_enabled: false, terminal_tools_enabled: true, strict_whitelist_mode: true, allow_legacy_token: true };
      assert.deepEqual(saved, expected);
      await waitFor('the saved permission', async () => (await panelApi(instance, token, '/api/status')).config.file_tools_enabled === false);

      // The secret path: a random one has 36 characters of the unambiguous alphabet; a typed one
      // loses its leading slashes.
      for (let i = 0; i < 5; i++) {
        await page.locator('[data-action="randomizeSecret()"]').click();
        assert.match(await page.inputValue('#secretPath'), /^mcp_[abcdefghjkmnpqrstuvwxyz23456789]{32}$/);
      }
      const secret = 'mcp_' + 'k'.repeat(28);
      await page.fill('#secretPath', '///' + secret);
      await nextStatus(page);
      const before = (await panelApi(instance, token, '/api/status')).config;
      seen.answers.push(true);
      await page.locator('[data-action="saveSecretConfig()"]').click();
      await waitFor('the secret save', () => posts(seen, '/api/config').length === 2);
      assert.deepEqual(posts(seen, '/api/config')[1], { ...before, secret_path: secret });
      await waitFor('the alert', () => seen.dialogs.some((d) => d.message.startsWith('✅ 设置已保存')));
      assert.equal((await panelApi(instance, token, '/api/status')).config.secret_path, secret);

      await page.fill('#secretPath', ' /// ');
      await page.locator('[data-action="saveSecretConfig()"]').click();
      await waitFor('the refusal', () => seen.dialogs.some((d) => d.message === '请输入有效的安全路径'));
      assert.equal(posts(seen, '/api/config').length, 2);
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('the address box and copy button follow the service; acceptance commands keep quoted words', async () => {
    const quoteDir = join(dirs, `it's here`);
    mkdirSync(quoteDir, { recursive: true });
    const instance = await startCorvane({ config: { workspace_whitelist: [quoteDir + '/'], workspace_confirmed: true } });
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await page.waitForFunction(() => /^http:\/\//.test(document.getElementById('mcpUrl').textContent));
      const url = await page.locator('#mcpUrl').textContent();
      assert.equal(await page.locator('#btnCopyUrl').isEnabled(), true);
      assert.equal(await page.locator('#btnStart').isEnabled(), false);
      await page.locator('#btnCopyUrl').click();
      await page.waitForFunction(() => document.querySelector('#btnCopyUrl span').textContent === '已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

      // Every acceptance command is one curl call whose quoted values stay whole words.
      const step3 = await page.locator('#cmdStep3').textContent();
      const words = execFileSync('bash', ['-c', `curl() { printf '%s\\0' "$@"; }\n${step3}`], {
        env: { PATH: process.env.PATH, ACCESS_TOKEN: 't', SESSION_ID: 's' },
      }).toString().split('\0').slice(0, -1);
      assert.equal(words[words.indexOf('-X') + 2], url);
      const body = JSON.parse(words[words.indexOf('-d') + 1]);
      assert.deepEqual(Object.keys(body), ['jsonrpc', 'id', 'method', 'params']);
      assert.equal(body.params.arguments.path, `${quoteDir}/corvane-ui-test.txt`);
      assert.ok(words.includes('Authorization: Bearer t'));
      assert.ok(words.includes('mcp-session-id: s'));
      for (let i = 1; i <= 6; i++) {
        execFileSync('bash', ['-n', '-c', await page.locator(`#cmdStep${i}`).textContent()]);
      }

      await page.locator('#btnStop').click();
      await page.waitForFunction(() => document.getElementById('mcpUrl').textContent === '-');
      assert.equal(await page.locator('#btnCopyUrl').isDisabled(), true);
      assert.equal(await page.locator('#btnStop').isDisabled(), true);
      assert.equal(await toastText(page), '服务、隧道及本程序启动的命令进程已停止；控制面板仍运行。');
      assert.equal(await page.locator('#servicePill .pill-text').textContent(), '服务已停止');
      assert.equal(await page.locator('#cmdStep1').textContent(), '请先启动服务，再生成验收命令。');
      await page.locator('#btnStart').click();
      await page.waitForFunction((u) => document.getElementById('mcpUrl').textContent === u, url);
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('a running service without a public address says so and offers nothing to copy', async () => {
    const instance = await startCorvane({ tunnel: 'silent', config: { tunnel_mode: 'cpolar' } });
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await waitForStatus(page);
      await page.locator('.nav-btn[data-view="connection"]').click();
      assert.equal(await page.locator('input[name="tunnelMode"][value="cpolar"]').isChecked(), true);
      await page.fill('#tunnelToken', 'cpolar-token');
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await page.waitForFunction(() => document.getElementById('toast').textContent === '隧道配置已保存！正在应用新模式…');
      assert.equal(posts(seen, '/api/config')[0].cpolar_token, 'cpolar-token');
      await page.locator('.nav-btn[data-view="overview"]').click();
      await page.locator('#btnStart').click();
      await page.waitForFunction(() => document.getElementById('mcpUrl').textContent === '隧道未就绪，暂无可用的 AI 接入地址');
      assert.equal(await page.locator('#btnCopyUrl').isDisabled(), true);
      assert.equal(await page.locator('#btnStop').isEnabled(), true);
      assert.equal(await page.locator('#servicePill .pill-text').textContent(), '本地运行 · 隧道未就绪');
      assert.equal(await page.locator('#statService').textContent(), '正在建立隧道');
      assert.equal(await page.locator('#cmdStep1').textContent(), '请先启动服务，再生成验收命令。');
      await page.locator('.nav-btn[data-view="connection"]').click();
      assert.equal(await page.locator('#tunnelPill .pill-text').textContent(), 'cpolar 极点云 · 等待连接');
      assert.equal(await page.locator('#tokenState').textContent(), 'Token 已加密保存于本机');
      await page.locator('summary', { hasText: 'ChatGPT 接入验收' }).click();
      await page.locator('[data-action="copyAllAcceptanceScript()"]').click();
      assert.equal(await toastText(page), '请先启动服务');
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('directories: duplicates send nothing, adding asks consent, removing does not', async () => {
    const instance = await startCorvane({ config: { workspace_whitelist: [plainDir], workspace_confirmed: true } });
    try {
      const { context, page, seen, token } = await openPanel(browser, instance);
      await waitForStatus(page);
      await page.locator('.nav-btn[data-view="security"]').click();

      await page.fill('#whitelistInput', `  ${plainDir}  `);
      await page.locator('[data-action="addWhitelistPath()"]').first().click();
      assert.equal(await page.inputValue('#whitelistInput'), '');
      assert.deepEqual(posts(seen, '/api/workspace/authorize'), []);
      assert.deepEqual(seen.dialogs, []);

      // Enter in the field adds; the consent lists the directories between empty lines.
      await page.fill('#whitelistInput', hostileDir);
      await page.locator('#whitelistInput').press('a');
      assert.deepEqual(seen.dialogs, []);
      await page.fill('#whitelistInput', hostileDir);
      seen.answers.push(false);
      await page.locator('#whitelistInput').press('Enter');
      await waitFor('the consent question', () => seen.dialogs.length === 1);
      assert.ok(seen.dialogs[0].message.startsWith(`允许 AI 访问以下本机目录吗？\n\n${plainDir}\n${hostileDir}\n\n`));
      assert.deepEqual(posts(seen, '/api/workspace/authorize'), []);
      seen.answers.push(true);
      await page.locator('#whitelistInput').press('Enter');
      await waitFor('the directory change', () => posts(seen, '/api/workspace/authorize').length === 1);
      assert.deepEqual(posts(seen, '/api/workspace/authorize')[0], { confirm: true, workspace_whitelist: [plainDir, hostileDir] });
      await page.waitForFunction(() => document.querySelectorAll('#whitelistTags .tag').length === 2);
      // A status poll may draw the new list before the save's own answer empties the field.
      await page.waitForFunction(() => document.getElementById('whitelistInput').value === '');

      const dialogsBefore = seen.dialogs.length;
      await page.locator('[data-action="removeWhitelistPath(0)"]').click();
      await waitFor('the removal', () => posts(seen, '/api/workspace/authorize').length === 2);
      assert.deepEqual(posts(seen, '/api/workspace/authorize')[1], { confirm: true, workspace_whitelist: [hostileDir] });
      await page.waitForFunction(() => document.querySelectorAll('#whitelistTags .tag').length === 1);
      await page.locator('[data-action="removeWhitelistPath(0)"]').click();
      await waitFor('the last removal', () => posts(seen, '/api/workspace/authorize').length === 3);
      assert.deepEqual(posts(seen, '/api/workspace/authorize')[2], { confirm: true, workspace_whitelist: [] });
      assert.equal(seen.dialogs.length, dialogsBefore);
      await page.waitForFunction(() => document.querySelectorAll('#whitelistTags .tag').length === 0);
      assert.deepEqual((await panelApi(instance, token, '/api/status')).config.workspace_whitelist, []);

      // A directory the server refuses is reported and the list re-read.
      seen.answers.push(true, true);
      await page.fill('#whitelistInput', join(dirs, 'missing'));
      await page.locator('#whitelistInput').press('Enter');
      await waitFor('the refusal', () => seen.dialogs.some((d) => d.message.startsWith('保存目录授权失败：')));
      await assertClean(page, seen, 1);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('the folder chooser: cancel and deadline abandon the request and end the chooser', async () => {
    const zenityDir = mkdtempSync(join(tmpdir(), 'corvane-zenity-'));
    copyFileSync(join(fixtures, 'fake_zenity.sh'), join(zenityDir, 'zenity'));
    chmodSync(join(zenityDir, 'zenity'), 0o755);
    writeFileSync(join(zenityDir, 'mode'), 'hang\n');
    const instance = await startCorvane({ path: zenityDir });
    const alive = (pid) => {
      try {
        process.kill(pid, 0);
        return true;
      } catch {
        return false;
      }
    };
    try {
      const { context, page, seen } = await openPanel(browser, instance, { beforeLoad: (p) => p.clock.install() });
      await waitForStatus(page);
      await page.locator('.nav-btn[data-view="security"]').click();

      await page.locator('#btnBrowse').click();
      await waitFor('the chooser', () => existsSync(join(zenityDir, 'pid')));
      const pid = Number(readFileSync(join(zenityDir, 'pid'), 'utf8'));
      assert.equal(await page.locator('#btnBrowse').textContent(), '选择中…');
      assert.equal(await page.locator('#btnBrowse').isDisabled(), true);
      assert.equal(await page.locator('#btnCancelPicker').isVisible(), true);
      await page.locator('#btnCancelPicker').click();
      await page.waitForFunction(() => document.getElementById('toast').textContent === '已取消目录选择，可重新选择或手工输入路径。');
      await waitFor('the chooser to end', () => !alive(pid));
      assert.equal(await page.locator('#btnBrowse').isEnabled(), true);
      assert.equal(await page.locator('#btnCancelPicker').isHidden(), true);

      rmSync(join(zenityDir, 'pid'));
      await page.locator('#btnBrowse').click();
      await waitFor('the second chooser', () => existsSync(join(zenityDir, 'pid')));
      const pid2 = Number(readFileSync(join(zenityDir, 'pid'), 'utf8'));
      await page.clock.fastForward(65000);
      await page.waitForFunction(() => document.getElementById('toast').textContent === '目录选择超时，已结束等待。请重试或手工输入完整路径。');
      await waitFor('the second chooser to end', () => !alive(pid2));
      assert.equal(await page.locator('#btnBrowse').textContent(), '选择目录');

      // A chosen folder is added with consent.
      writeFileSync(join(zenityDir, 'mode'), 'choose\n');
      writeFileSync(join(zenityDir, 'choice'), otherDir + '\n');
      seen.answers.push(true);
      await page.locator('#btnBrowse').click();
      await waitFor('the directory change', () => posts(seen, '/api/workspace/authorize').length === 1);
      assert.deepEqual(posts(seen, '/api/workspace/authorize')[0].workspace_whitelist, [otherDir]);
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
      rmSync(zenityDir, { recursive: true, force: true });
    }
  });

  test('the tunnel form: switching empties the fields, refresh keeps the pick, missing tokens send nothing', async () => {
    const instance = await startCorvane();
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await waitForStatus(page);
      await page.locator('.nav-btn[data-view="connection"]').click();
      assert.equal(await page.locator('input[name="tunnelMode"][value="none"]').isChecked(), true);

      await page.locator('input[name="tunnelMode"][value="custom"]').check();
      await page.fill('#tunnelToken', 'secret-token');
      await page.fill('#tunnelDomain', 'mcp.example.com');
      await page.locator('input[name="tunnelMode"][value="cpolar"]').check();
      assert.equal(await page.inputValue('#tunnelToken'), '');
      assert.equal(await page.inputValue('#tunnelDomain'), '');
      assert.equal(await page.locator('#tokenLabel').textContent(), 'cpolar 极点云 · Authtoken');
      assert.equal(await page.locator('#regionRow').isVisible(), true);
      await nextStatus(page);
      await nextStatus(page);
      assert.equal(await page.locator('input[name="tunnelMode"][value="cpolar"]').isChecked(), true);

      await page.fill('#tunnelDomain', 'win');
      assert.equal(await page.inputValue('#cpolarRegion'), 'cn');
      await page.fill('#cpolarRegion', '');
      seen.answers.push(false, false, false);
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await waitFor('the region alert', () => seen.dialogs.length === 1);
      assert.match(seen.dialogs[0].message, /^固定名称只填 win 这样的前缀/);
      await page.fill('#cpolarRegion', 'cn');
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await waitFor('the token alert', () => seen.dialogs.length === 2);
      assert.equal(seen.dialogs[1].message, '请先输入 cpolar 极点云 的 Token');

      await page.locator('input[name="tunnelMode"][value="natapp"]').check();
      await page.fill('#tunnelToken', 'natapp-token');
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await waitFor('the natapp alert', () => seen.dialogs.length === 3);
      assert.equal(seen.dialogs[2].message, '请先按提示配置 NATAPP 官网的本地端口并确认');
      assert.deepEqual(posts(seen, '/api/config'), []);

      await page.locator('input[name="tunnelMode"][value="none"]').check();
      await page.locator('[data-action="saveTunnelConfig()"]').click();
      await page.waitForFunction(() => document.getElementById('toast').textContent === '隧道配置已保存！正在应用新模式…');
      assert.equal(posts(seen, '/api/config')[0].tunnel_mode, 'none');
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('the dispatcher runs only table actions, Enter only on keydown fields', async () => {
    const instance = await startCorvane();
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await waitForStatus(page);
      const countBefore = seen.requests.filter((r) => r.method === 'POST').length;
      await page.evaluate(() => {
        window.__ran = [];
        window.alertLike = () => window.__ran.push('ran');
        const b = document.getElementById('btnQuit');
        for (const text of ['alertLike()', 'fetchStatus();alertLike()', "copySnippet('cmdStep7')", 'removeWhitelistPath(0);alertLike()', 'constructor', 'toString()', '__proto__', "if(event.key==='Enter')quitApp()"]) {
          b.dataset.action = text;
          b.click();
        }
        b.dataset.action = 'quitApp()';
        b.dataset.event = 'keydown';
        b.click();
      });
      assert.deepEqual(await page.evaluate(() => window.__ran), []);
      assert.deepEqual(seen.dialogs, []);
      assert.equal(seen.requests.filter((r) => r.method === 'POST').length, countBefore);
      assert.deepEqual(seen.errors, []);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('quitting ends the program, disables every button and stops the timers', async () => {
    const instance = await startCorvane();
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await waitForStatus(page);
      await page.locator('#btnQuit').click();
      await waitFor('the question', () => seen.dialogs.length === 1);
      assert.match(seen.dialogs[0].message, /^退出 Tessellon？/);
      assert.deepEqual(posts(seen, '/api/app/quit'), []);

      seen.answers.push(true);
      await page.locator('#btnQuit').click();
      await page.waitForFunction(() => document.getElementById('toast').textContent === '程序已退出，可关闭此页面。');
      assert.equal(await page.locator('#mcpUrl').textContent(), '程序已退出');
      assert.equal(await page.locator('#servicePill .pill-text').textContent(), '程序已退出');
      assert.equal(await page.locator('button:enabled').count(), 0);
      const exit = await instance.exit;
      assert.equal(exit.code, 0, instance.stderr);

      const requestsAtQuit = seen.requests.length;
      assert.deepEqual(await page.evaluate(() => [statusTimer, auditTimer]), [null, null]);
      await page.evaluate(async () => {
        document.dispatchEvent(new Event('visibilitychange'));
        await fetchStatus();
        await fetchAuditLogs();
      });
      assert.equal(seen.requests.length, requestsAtQuit);
      await context.close();
    } finally {
      await instance.stop();
    }
  });

  test('a connection request shows the badge, moves up, and only approval asks first', async (t) => {
    const instance = await startCorvane({ tunnel: 'quick' });
    try {
      const { context, page, seen } = await openPanel(browser, instance);
      await page.waitForFunction(() => /^https:\/\/run-\d+\.trycloudflare\.com\//.test(document.getElementById('mcpUrl').textContent), null, { timeout: 30000 });
      const tunnelHost = new URL(await page.locator('#mcpUrl').textContent()).host;
      await page.waitForFunction(() => !document.getElementById('oauthPanel').hidden);

      const meta = await rawRequest({ port: instance.port, path: '/.well-known/oauth-protected-resource', host: tunnelHost });
      if (meta.status !== 200) {
        t.skip(`the local authorisation server does not answer here (metadata: HTTP ${meta.status})`);
        await context.close();
        return;
      }
      const resource = JSON.parse(meta.text).resource;
      const pending = [];
      for (const name of [hostile, 'Second client']) {
        const redirect = `https://chatgpt.example.com/cb?n=${pending.length}&q='x'&amp;y=%22%3Cb%3E`;
        const reg = await rawRequest({
          port: instance.port, method: 'POST', path: '/oauth/register', host: tunnelHost,
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ redirect_uris: [redirect], client_name: name, token_endpoint_auth_method: 'none', grant_types: ['authorization_code'], response_types: ['code'] }),
        });
        assert.equal(reg.status, 201, reg.text);
        const challenge = createHash('sha256').update(randomBytes(32).toString('hex')).digest('base64url');
        const query = new URLSearchParams({ response_type: 'code', client_id: JSON.parse(reg.text).client_id, redirect_uri: redirect, code_challenge: challenge, code_challenge_method: 'S256', resource, state: 's' });
        const auth = await rawRequest({ port: instance.port, path: `/oauth/authorize?${query}`, host: tunnelHost });
        assert.equal(auth.status, 303, auth.text);
        pending.push({ name, redirect });
      }

      await page.waitForFunction(() => document.getElementById('navBadge').textContent === '2' && !document.getElementById('navBadge').hidden);
      const panelBox = await page.locator('#oauthPanel').boundingBox();
      const connectionBox = await page.locator('#overviewMain > .card').first().boundingBox();
      assert.ok(panelBox.y < connectionBox.y, 'the request panel moved to the top of its column');
      assert.equal(await page.locator('#checkAiTitle').textContent(), '有 2 个请求等待批准');
      await page.screenshot({ path: join(artifactDir, 'overview-requests-1280x800.png'), fullPage: true });
      const lines = await page.locator('.oauth-line').allTextContents();
      assert.ok(lines.some((l) => l.startsWith(`${hostile} · 返回地址：${pending[0].redirect} · 资源：${resource}`)), lines.join('\n'));

      // Approving asks first; declining the question sends nothing.
      const hostileBox = page.locator('.oauth-item', { hasText: 'onerror' });
      await hostileBox.locator('[data-allow="true"]').click();
      await waitFor('the approval question', () => seen.dialogs.length === 1);
      assert.equal(seen.dialogs[0].message, `允许此次连接吗？\n客户端：${hostile}\n返回地址：${pending[0].redirect}\n这将开放当前已授权的工具。仅确认你刚刚发起的连接。`);
      assert.deepEqual(posts(seen, '/api/oauth/decision'), []);
      seen.answers.push(true);
      await hostileBox.locator('[data-allow="true"]').click();
      await waitFor('the approval', () => posts(seen, '/api/oauth/decision').length === 1);
      assert.equal(posts(seen, '/api/oauth/decision')[0].allow, true);
      await page.waitForFunction(() => document.getElementById('navBadge').textContent === '1');

      await page.locator('.oauth-item [data-allow="false"]').click();
      await waitFor('the refusal', () => posts(seen, '/api/oauth/decision').length === 2);
      assert.equal(posts(seen, '/api/oauth/decision')[1].allow, false);
      assert.equal(seen.dialogs.length, 2);
      await page.waitForFunction(() => document.getElementById('navBadge').hidden);
      assert.equal(await page.locator('#oauthList').innerText(), '当前没有等待授权的连接请求。');
      await assertClean(page, seen);
      await context.close();
    } finally {
      await instance.stop();
    }
  });
});
