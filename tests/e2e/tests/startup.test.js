// The whole program in -mode http: start-up, the MCP endpoint, the control panel's quit route,
// and the replacement of an earlier copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { freePort, openMCPSession, pingMCP } from './helpers.js';
import { approveClient, makeHome, panelToken, startCorvane, startQuickMode, writeConfig } from './program.js';

const SECRET = 'e2e-startup-secret-path-0123456789';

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
  const quick = await startQuickMode(t, SECRET);
  const { proc, api, endpoint, fetchFn, work } = quick;
  const provider = await approveClient(quick);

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
