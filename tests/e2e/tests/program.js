// corvane itself in -mode http for a test: a home of its own (data and cache directories), the
// child's start-up announcement, the panel token, and a stand-in tunnel client when asked.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import {
  chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { corvaneBin, fixturePath, freePort } from './helpers.js';
import { CALLBACK, MemoryProvider, tunnelFetch } from './oauth_client.js';

// A data directory and a cache directory of its own for the start-up lock.
export function makeHome(t) {
  const home = mkdtempSync(join(tmpdir(), 'corvane-e2e-startup-'));
  const data = join(home, 'data');
  mkdirSync(data);
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return { home, data };
}

export function writeConfig(data, config) {
  writeFileSync(join(data, 'config.json'), JSON.stringify(config));
}

// A copy of corvane beside a stand-in cloudflared that announces a quick tunnel; returns the
// copy's path.
export function programWithQuickTunnel({ home }) {
  const programDir = join(home, 'program');
  mkdirSync(programDir);
  copyFileSync(corvaneBin(), join(programDir, 'corvane'));
  chmodSync(join(programDir, 'corvane'), 0o755);
  copyFileSync(fixturePath('fake_tunnel_client.sh'), join(programDir, 'cloudflared'));
  chmodSync(join(programDir, 'cloudflared'), 0o755);
  writeFileSync(join(programDir, 'scenario'), 'quick\n');
  return join(programDir, 'corvane');
}

// Starts corvane and resolves proc.announced once its panel is announced on standard error.
export async function startCorvane(t, { home, data }, args, bin = corvaneBin()) {
  const child = spawn(bin, ['-mode', 'http', ...args], {
    env: { ...process.env, HALYARD_DATA_DIR: data, XDG_CACHE_HOME: join(home, 'cache') },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const proc = { child, stderr: '', exited: once(child, 'exit') };
  child.stderr.setEncoding('utf8');
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await proc.exited;
    }
  });
  proc.announced = new Promise((resolve, reject) => {
    child.stderr.on('data', (chunk) => {
      proc.stderr += chunk;
      const match = proc.stderr.match(/\[corvane\] 控制面板: (http:\/\/\S+)/);
      if (match) resolve(match[1]);
    });
    proc.exited.then(([code]) => reject(new Error(`corvane exited (${code}): ${proc.stderr}`)));
  });
  proc.announced.catch(() => {}); // a test that expects the exit awaits proc.exited instead
  return proc;
}

export async function panelToken(panelURL) {
  const page = await (await fetch(`${panelURL}/`)).text();
  const match = page.match(/const corvaneToken = "([a-f0-9]{48})"/);
  assert.ok(match, 'the page carries the panel token');
  return match[1];
}

// The records of data's audit.log, parsed.
export function readAudit(data) {
  const file = join(data, 'audit.log');
  if (!existsSync(file)) return [];
  const text = readFileSync(file, 'utf8');
  assert.ok(text === '' || text.endsWith('\n'));
  return text.split('\n').slice(0, -1).map((line) => JSON.parse(line));
}

// corvane in quick-tunnel mode (local OAuth) with a confirmed workspace, up to a connected
// tunnel. Returns the process, the panel API, the published endpoint and a fetch that plays
// the tunnel.
export async function startQuickMode(t, secret) {
  const dirs = makeHome(t);
  const program = programWithQuickTunnel(dirs);
  const work = realpathSync(mkdtempSync(join(dirs.home, 'work-')));
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, {
    secret_path: secret, port: mcpPort, dashboard_port: panelPort, tunnel_mode: 'quick',
    workspace_whitelist: [work], workspace_confirmed: true,
  });
  const proc = await startCorvane(t, dirs, [], program);
  const panelURL = await proc.announced;
  const token = await panelToken(panelURL);
  const api = (path, body) =>
    fetch(`${panelURL}${path}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'X-Corvane-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    }).then((r) => r.json());
  const service = async () => (await api('/api/status')).service;
  const until = async (fn, what) => {
    for (const end = Date.now() + 15000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
      const value = await fn();
      if (value) return value;
    }
    throw new Error(`timed out waiting for ${what}: ${proc.stderr}`);
  };
  const connected = await until(async () => {
    const s = await service();
    return s.tunnel_connected && s.connection_url ? s : null;
  }, 'the tunnel');
  assert.equal(connected.oauth_mode, 'quick_local');
  return {
    ...dirs, proc, api, service, until, work,
    endpoint: new URL(connected.connection_url),
    fetchFn: tunnelFetch(mcpPort),
  };
}

// The AI client's side of an approval, with the user allowing it in the panel: discovery,
// registration, the pending request, the code exchange. Resolves with the client's OAuth
// state, tokens included.
export async function approveClient({ endpoint, fetchFn, api, service, until }) {
  const provider = new MemoryProvider();
  const first = new StreamableHTTPClientTransport(endpoint, { authProvider: provider, fetch: fetchFn });
  await assert.rejects(new Client({ name: 'e2e-quick', version: '1' }).connect(first), UnauthorizedError);
  const arrival = await fetchFn(provider.authorizationUrl, { redirect: 'manual' });
  assert.equal(arrival.status, 303);
  const waiting = new URL(arrival.headers.get('location'), endpoint.origin);
  const pending = await until(async () => (await service()).oauth_pending[0], 'the pending request');
  assert.equal(pending.client_name, 'e2e AI client');

  assert.deepEqual(await api('/api/oauth/decision', { request_id: pending.id, allow: true }), { ok: true });
  const back = await fetchFn(waiting, { redirect: 'manual' });
  assert.equal(back.status, 302);
  const callback = new URL(back.headers.get('location'));
  assert.equal(callback.origin + callback.pathname, CALLBACK);
  await first.finishAuth(callback.searchParams.get('code'));
  return provider;
}
