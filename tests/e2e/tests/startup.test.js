// The whole program in -mode http: start-up, the MCP endpoint, the control panel's quit route,
// and the replacement of an earlier copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { corvaneBin, fixturePath, freePort, openMCPSession, pingMCP } from './helpers.js';
import { CALLBACK, MemoryProvider, tunnelFetch } from './oauth_client.js';

const SECRET = 'e2e-startup-secret-path-0123456789';

// A data directory whose configuration allows the compatibility token, and a cache directory
// of its own for the start-up lock.
function makeHome(t) {
  const home = mkdtempSync(join(tmpdir(), 'corvane-e2e-startup-'));
  const data = join(home, 'data');
  mkdirSync(data);
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return { home, data };
}

function writeConfig(data, config) {
  writeFileSync(join(data, 'config.json'), JSON.stringify(config));
}

// Starts corvane and resolves once its panel is announced on standard error.
async function startCorvane(t, { home, data }, args, bin = corvaneBin()) {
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

async function panelToken(panelURL) {
  const page = await (await fetch(`${panelURL}/`)).text();
  const match = page.match(/const corvaneToken = "([a-f0-9]{48})"/);
  assert.ok(match, 'the page carries the panel token');
  return match[1];
}

test('http mode serves MCP with the compatibility token and quits through the panel', async (t) => {
  const dirs = makeHome(t);
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, { allow_legacy_token: true, secret_path: SECRET, port: mcpPort, dashboard_port: panelPort });

  const proc = await startCorvane(t, dirs, ['-no-tunnel']);
  const panelURL = await proc.announced;
  assert.equal(panelURL, `http://127.0.0.1:${panelPort}`);

  const endpoint = new URL(`http://127.0.0.1:${mcpPort}/${SECRET}`);
  const refused = await fetch(endpoint, { method: 'POST', body: '{}' });
  assert.equal(refused.status, 401);

  const client = new Client({ name: 'e2e-startup', version: '1' });
  const transport = new StreamableHTTPClientTransport(endpoint, {
    requestInit: { headers: { Authorization: `Bearer ${SECRET}` } },
  });
  await client.connect(transport);
  const result = await client.callTool({ name: 'get_config', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  await client.close();

  const token = await panelToken(panelURL);
  const status = await fetch(`${panelURL}/api/status`, { headers: { 'X-Corvane-Token': token } });
  assert.equal(status.status, 200);
  assert.equal((await status.json()).service.running, true);

  const quit = await fetch(`${panelURL}/api/app/quit`, {
    method: 'POST',
    headers: { 'X-Corvane-Token': token, 'Content-Type': 'application/json' },
    body: '{}',
  });
  assert.equal(quit.status, 200);
  const [code, signal] = await proc.exited;
  assert.equal(signal, null, proc.stderr);
  assert.equal(code, 0, proc.stderr);
});

test('a second copy replaces the first through its quit route', async (t) => {
  const dirs = makeHome(t);
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, { allow_legacy_token: true, secret_path: SECRET, port: mcpPort, dashboard_port: panelPort });

  const first = await startCorvane(t, dirs, ['-no-tunnel']);
  await first.announced;
  const second = await startCorvane(t, dirs, ['-no-tunnel']);
  const panelURL = await second.announced;

  const [code, signal] = await first.exited;
  assert.equal(signal, null, 'the first copy was asked, not signalled');
  assert.equal(code, 0, first.stderr);
  assert.match(second.stderr, /已退出占用端口的本程序旧实例/);
  await panelToken(panelURL);

  second.child.kill('SIGINT');
  const [secondCode] = await second.exited;
  assert.equal(secondCode, 0, second.stderr);
});

test('the endpoint keeps at most 1,000 MCP sessions and makes room by ending the longest idle', async (t) => {
  const dirs = makeHome(t);
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, { allow_legacy_token: true, secret_path: SECRET, port: mcpPort, dashboard_port: panelPort });
  const proc = await startCorvane(t, dirs, ['-no-tunnel']);
  await proc.announced;
  const endpoint = new URL(`http://127.0.0.1:${mcpPort}/${SECRET}`);
  const auth = { Authorization: `Bearer ${SECRET}` };
  const open = () => openMCPSession(endpoint, auth);
  const ping = (sessionId) => pingMCP(endpoint, sessionId, auth);

  // The panel is announced before the endpoint listens.
  let abandoned;
  for (const end = Date.now() + 15000; !abandoned; await new Promise((resolve) => setTimeout(resolve, 50))) {
    abandoned = await open().catch((error) => {
      if (Date.now() > end) throw error;
    });
  }
  const client = new Client({ name: 'e2e-live', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(endpoint, { requestInit: { headers: auth } }));
  const leaked = [];
  while (leaked.length < 998) {
    leaked.push(await open());
    if (leaked.length % 100 === 0) await client.ping();
  }
  await client.ping();

  // The cap is full: each new session ends the one idle longest, never the client in use.
  const newest = await open();
  assert.equal(await ping(abandoned), 404);
  await open();
  assert.equal(await ping(leaked[0]), 404);
  assert.equal(await ping(leaked[1]), 200);
  assert.equal(await ping(newest), 200);
  const result = await client.callTool({ name: 'get_config', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  await client.close();

  // The client of an ended session opens a new one.
  assert.equal(await ping(await open()), 200);
  proc.child.kill('SIGINT');
  const [code] = await proc.exited;
  assert.equal(code, 0, proc.stderr);
});

test('a port held by another program is left alone and start-up fails', async (t) => {
  const dirs = makeHome(t);
  const stranger = createServer();
  stranger.listen(0, '127.0.0.1');
  await once(stranger, 'listening');
  t.after(() => stranger.close());
  const panelPort = stranger.address().port;
  writeConfig(dirs.data, { allow_legacy_token: true, secret_path: SECRET, port: await freePort(), dashboard_port: panelPort });

  const proc = await startCorvane(t, dirs, ['-no-tunnel']);
  const [code] = await proc.exited;
  assert.equal(code, 1);
  assert.ok(
    proc.stderr.includes(`端口 ${panelPort} 被其他程序或无法核验的进程占用（PID ${process.pid}），请先释放该端口`),
    proc.stderr,
  );
  assert.ok(stranger.listening, 'the stranger still listens');
});

test('quick mode: a client is approved through the panel and calls tools', async (t) => {
  const dirs = makeHome(t);
  // The program beside a stand-in cloudflared that announces a quick tunnel.
  const programDir = join(dirs.home, 'program');
  mkdirSync(programDir);
  copyFileSync(corvaneBin(), join(programDir, 'corvane'));
  chmodSync(join(programDir, 'corvane'), 0o755);
  copyFileSync(fixturePath('fake_tunnel_client.sh'), join(programDir, 'cloudflared'));
  chmodSync(join(programDir, 'cloudflared'), 0o755);
  writeFileSync(join(programDir, 'scenario'), 'quick\n');
  const work = join(dirs.home, 'work');
  mkdirSync(work);
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, {
    secret_path: SECRET, port: mcpPort, dashboard_port: panelPort, tunnel_mode: 'quick',
    workspace_whitelist: [work], workspace_confirmed: true,
  });

  const proc = await startCorvane(t, dirs, [], join(programDir, 'corvane'));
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
  const endpoint = new URL(connected.connection_url);
  const fetchFn = tunnelFetch(mcpPort);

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

  const client = new Client({ name: 'e2e-quick', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(endpoint, { authProvider: provider, fetch: fetchFn }));
  const result = await client.callTool({ name: 'list_allowed_directories', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.ok(result.content[0].text.includes(work), result.content[0].text);
  await client.close();

  assert.equal((await api('/api/app/quit', {})).ok, true);
  const [code] = await proc.exited;
  assert.equal(code, 0, proc.stderr);
});
