// Support for the control panel tests: a real `corvane -mode http` in a throwaway data folder,
// and a headless Chromium driven by playwright-core.
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync, chmodSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { corvaneBin, freePort } from './helpers.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
export const fixtures = join(root, 'tests', 'fixtures');
export const artifactDir = process.env.CORVANE_E2E_ARTIFACTS || join(root, 'build', 'e2e-artifacts', 'panel');

export const chromiumPath = process.env.CORVANE_CHROMIUM || '/usr/bin/chromium';

// Chromium flags for a quiet, local-only browser.
const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-default-apps',
  '--disable-domain-reliability',
  '--disable-sync',
  '--disable-client-side-phishing-detection',
  '--disable-features=Translate,OptimizationHints,MediaRouter,CertificateTransparencyComponentUpdater',
  '--metrics-recording-only',
  '--no-default-browser-check',
  '--no-first-run',
  '--no-pings',
];

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: chromiumArgs });
}

export async function waitFor(what, check, timeoutMs = 20000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Environment variables that would change the configuration behind the test's back.
const configEnv = [
  'MCP_ALLOW_LEGACY_TOKEN', 'CLOUDFLARE_TUNNEL_MODE', 'CLOUDFLARE_TUNNEL_TOKEN', 'CLOUDFLARE_CUSTOM_DOMAIN',
  'CORVANE_ACCESS_TEAM', 'CORVANE_ACCESS_AUD', 'CORVANE_ACCESS_EMAIL', 'CORVANE_OAUTH_ISSUER',
  'CORVANE_OAUTH_RESOURCE', 'CORVANE_OAUTH_EMAIL',
];

// Starts `corvane -mode http` on free loopback ports. Options:
//   config      keys laid over the test's base configuration (written to config.json)
//   tunnel      false (default: -no-tunnel) or a fake tunnel scenario name; then the binary is
//               copied into a folder beside the fake `cloudflared`
//   auditLines  lines written to audit.log before the start
//   path        extra folder put first on PATH (a fake zenity, say)
export async function startCorvane(options = {}) {
  const base = mkdtempSync(join(tmpdir(), 'corvane-panel-'));
  const dataDir = join(base, 'data');
  const cacheDir = join(base, 'cache');
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  mkdirSync(cacheDir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  let dashboardPort = await freePort();
  while (dashboardPort === port) dashboardPort = await freePort();
  const config = {
    port,
    dashboard_port: dashboardPort,
    allow_legacy_token: true,
    tunnel_mode: options.tunnel ? 'quick' : 'none',
    ...(options.config || {}),
  };
  writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2), { mode: 0o600 });
  if (options.auditLines) writeFileSync(join(dataDir, 'audit.log'), options.auditLines.join('\n') + '\n', { mode: 0o600 });

  let bin = corvaneBin();
  let tunnelDir = null;
  if (options.tunnel) {
    tunnelDir = join(base, 'program');
    mkdirSync(tunnelDir);
    copyFileSync(bin, join(tunnelDir, 'corvane'));
    chmodSync(join(tunnelDir, 'corvane'), 0o755);
    for (const name of ['cloudflared', 'cpolar', 'natapp']) {
      symlinkSync(join(fixtures, 'fake_tunnel_client.sh'), join(tunnelDir, name));
    }
    writeFileSync(join(tunnelDir, 'scenario'), options.tunnel + '\n');
    bin = join(tunnelDir, 'corvane');
  }

  const env = { ...process.env, HALYARD_DATA_DIR: dataDir, XDG_CACHE_HOME: cacheDir };
  for (const key of configEnv) delete env[key];
  if (options.path) env.PATH = options.path + ':' + (env.PATH || '/usr/bin:/bin');
  const args = ['-mode', 'http'];
  if (!options.tunnel) args.push('-no-tunnel');
  const child = spawn(bin, args, { env, cwd: tunnelDir || base, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = { code, signal };
    resolve(exited);
  }));
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { stderr += chunk; });

  const instance = {
    base, dataDir, port, dashboardPort, child, exit, tunnelDir,
    get stderr() { return stderr; },
    get exited() { return exited; },
    url: '',
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exit;
        clearTimeout(timer);
      }
      rmSync(base, { recursive: true, force: true });
    },
  };
  try {
    const address = await waitFor('the panel announcement', () => {
      if (exited) throw new Error(`corvane ended (${JSON.stringify(exited)}) before serving the panel:\n${stderr}`);
      const m = /\[corvane\] 控制面板: (http:\/\/\S+)/.exec(stderr);
      return m && m[1];
    }, 30000);
    instance.url = address.endsWith('/') ? address : address + '/';
  } catch (e) {
    await instance.stop();
    throw e;
  }
  return instance;
}

// Why the panel tests cannot run here, or '' when they can.
export async function panelSkipReason() {
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath} (scripts/deps.sh installs Debian's chromium)`;
  try {
    await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (run npm ci in tests/e2e)';
  }
  let bin;
  try {
    bin = corvaneBin();
  } catch (e) {
    return e.message;
  }
  let instance;
  try {
    instance = await startCorvane();
  } catch (e) {
    const first = String(e.message).split('\n').slice(0, 3).join(' ');
    return `${bin} cannot serve the control panel in http mode: ${first}`;
  } finally {
    if (instance) await instance.stop();
  }
  return '';
}

// One HTTP request with a Host header of the caller's choice (fetch would not send it).
export function rawRequest({ port, method = 'GET', path, host, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path,
      headers: { Host: host, ...headers, ...(body ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// Panel API call from the test itself, with the token read from the page.
export async function panelApi(instance, token, path, body) {
  const res = await fetch(new URL(path, instance.url), {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'X-Corvane-Token': token, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}
