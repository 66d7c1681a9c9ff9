// Shared by the package's tests: whole programs (corvane, the desktop application) started as a
// user or a service manager would, and what can be seen of them from outside.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from '../e2e/tests/helpers.js';
import { waitFor as waitUntil } from '../e2e/tests/panel_support.js';

export { freePort };

// Whole programs under the sanitizers on two shared cores start slowly: a minute each.
export const waitFor = (what, check, timeoutMs = 60000) => waitUntil(what, check, timeoutMs);

// A data directory whose configuration puts both ports on free loopback ports and publishes
// nothing; the compatibility token lets the connection service start. `extra` adds settings.
export async function makeDataDir(t, extra = {}) {
  const base = mkdtempSync(join(tmpdir(), 'corvane-package-'));
  t.after(() => rmSync(base, { recursive: true, force: true }));
  const data = join(base, 'data');
  mkdirSync(data, { mode: 0o700 });
  const port = await freePort();
  let dashboardPort = await freePort();
  while (dashboardPort === port) dashboardPort = await freePort();
  writeFileSync(join(data, 'config.json'),
    JSON.stringify({ port, dashboard_port: dashboardPort, tunnel_mode: 'none', allow_legacy_token: true, ...extra }),
    { mode: 0o600 });
  return { base, data, port, dashboardPort, panelURL: `http://127.0.0.1:${dashboardPort}/` };
}

// Starts a program and follows it: its exit, its standard error, and a kill when the test ends.
export function startProgram(t, command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const proc = { child, stderr: '', exit: null };
  proc.exited = once(child, 'exit').then(([code, signal]) => (proc.exit = { code, signal }));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { proc.stderr += chunk; });
  t.after(async () => {
    if (proc.exit) return;
    child.kill('SIGKILL');
    await proc.exited;
  });
  return proc;
}

// The process id in X-Tessellon-PID of the panel on that port, or 0 when nothing answers.
export async function panelPID(dashboardPort) {
  try {
    const res = await fetch(`http://127.0.0.1:${dashboardPort}/`, { signal: AbortSignal.timeout(2000) });
    await res.arrayBuffer();
    return res.status === 200 ? Number(res.headers.get('x-tessellon-pid') || 0) : 0;
  } catch {
    return 0;
  }
}

// 0 once the process is gone.
export function parentPID(pid) {
  try {
    return Number(execFileSync('ps', ['-o', 'ppid=', '-p', String(pid)], { encoding: 'utf8' }).trim());
  } catch {
    return 0;
  }
}

// The executable a running process was started from, as lsof sees it.
export function executableOf(pid) {
  const out = execFileSync('lsof', ['-a', '-p', String(pid), '-d', 'txt', '-Fn'], { encoding: 'utf8' });
  return out.split('\n').find((line) => line.startsWith('n'))?.slice(1) ?? '';
}

// Process ids listening on a loopback TCP port.
export function listeners(port) {
  try {
    const out = execFileSync('lsof', ['-nP', `-iTCP:${port}`, '-sTCP:LISTEN', '-Fp'], { encoding: 'utf8' });
    return [...new Set(out.split('\n').filter((l) => l.startsWith('p')).map((l) => Number(l.slice(1))))];
  } catch {
    return []; // lsof ends with status 1 when nothing listens
  }
}

// The panel API with the token that the page carries.
export async function panel(panelURL) {
  const page = await (await fetch(panelURL)).text();
  const token = page.match(/const corvaneToken = "([a-f0-9]{48})"/)?.[1];
  assert.ok(token, 'the page carries the panel token');
  const call = async (path, body) => {
    const res = await fetch(new URL(path, panelURL), {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Corvane-Token': token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json();
    assert.equal(answer.ok, true, `${path}: ${JSON.stringify(answer)}`);
    return answer;
  };
  return { status: () => call('/api/status'), post: call };
}

// Starts the desktop application with WebKit's remote inspector on a loopback port: its list of
// pages shows from outside which address the application's web view has loaded.
export async function startApplication(t, command, dataDir) {
  const inspectorPort = await freePort();
  const app = startProgram(t, command, [], {
    HALYARD_DATA_DIR: dataDir,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}`,
  });
  app.shownPage = async () => {
    try {
      const list = await (await fetch(`http://127.0.0.1:${inspectorPort}/`)).text();
      return list.match(/class="targeturl">([^<]*)</)?.[1] ?? '';
    } catch {
      return '';
    }
  };
  return app;
}

// Waits until the application's own backend serves the panel and the application shows that
// panel; returns the backend's process id.
export async function awaitApplicationPanel(app, dirs) {
  const pid = await waitFor('the panel of the application\'s own backend', async () => {
    if (app.exit) throw new Error(`the application ended (${JSON.stringify(app.exit)}):\n${app.stderr}`);
    const pid = await panelPID(dirs.dashboardPort);
    return pid && parentPID(pid) === app.child.pid ? pid : 0;
  });
  await waitFor('the application to show the panel', async () => (await app.shownPage()) === dirs.panelURL);
  return pid;
}

export function readConfig(dataDir) {
  return JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
}
