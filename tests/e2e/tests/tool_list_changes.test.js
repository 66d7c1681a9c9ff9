// AI clients learn that the tool list changed without reconnecting: a settings save that
// switches terminal tools on reaches the official clients of both protocol generations, over
// standard input and output and over the HTTP endpoint, and a save that changes nothing is
// not announced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client as LegacyClient } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport as LegacyStdio } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport as LegacyHTTP } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { DEFAULT_TOOLS, corvaneBin, freePort } from './helpers.js';
import { approveClient, makeHome, panelToken, startCorvane, startQuickMode, writeConfig } from './program.js';

const SECRET = 'e2e-listchange-secret-path-0123456789';
const TERMINAL_TOOLS = ['force_terminate', 'list_sessions', 'read_process_output'];
const WITHOUT_TERMINAL = DEFAULT_TOOLS.filter((name) => !TERMINAL_TOOLS.includes(name));
// The reload task reads config.json every five seconds.
const RELOAD_MS = 5000;

const names = ({ tools }) => tools.map((t) => t.name);

// Counts the list-changed notifications a client receives.
function changeCounter() {
  const seen = { count: 0, waiters: [] };
  seen.hit = () => {
    seen.count += 1;
    for (const wake of seen.waiters.splice(0)) wake();
  };
  // Resolves with the milliseconds it took once the count passes n; rejects after ms.
  seen.reach = async (n, ms) => {
    const start = Date.now();
    while (seen.count < n) {
      const left = ms - (Date.now() - start);
      if (left <= 0) throw new Error(`no list-changed notification within ${ms} ms`);
      await Promise.race([new Promise((wake) => seen.waiters.push(wake)), sleep(left)]);
    }
    return Date.now() - start;
  };
  return seen;
}

// A fetch that reports when the session's GET stream has been answered.
function watchingFetch(inner = fetch) {
  let opened;
  const streamOpen = new Promise((resolve) => { opened = resolve; });
  const fetchFn = async (url, init) => {
    const response = await inner(url, init);
    if ((init?.method ?? 'GET') === 'GET' && response.ok) opened();
    return response;
  };
  return { fetchFn, streamOpen };
}

async function panel(proc) {
  const panelURL = await proc.announced;
  const token = await panelToken(panelURL);
  return (path, body) =>
    fetch(`${panelURL}${path}`, {
      method: 'POST',
      headers: { 'X-Corvane-Token': token, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).then((r) => r.json());
}

// The panel save that switches terminal tools on is announced within a second and the next
// list shows them; saving the same again, or a setting that hides nothing, is not announced.
async function saveAndObserve(client, changes, save) {
  assert.deepEqual(names(await client.listTools()), WITHOUT_TERMINAL);
  assert.equal((await save({ terminal_tools_enabled: true })).ok, true);
  const took = await changes.reach(1, 1000);
  assert.ok(took < 1000, `announced after ${took} ms`);
  assert.deepEqual(names(await client.listTools()), DEFAULT_TOOLS);

  assert.equal((await save({ terminal_tools_enabled: true })).ok, true);
  assert.equal((await save({ dangerous_command_blocking: false })).ok, true);
  await sleep(1500);
  assert.equal(changes.count, 1);
  assert.deepEqual(names(await client.listTools()), DEFAULT_TOOLS);
}

async function httpProgram(t) {
  const dirs = makeHome(t);
  const work = realpathSync(mkdtempSync(join(dirs.home, 'work-')));
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, {
    allow_legacy_token: true, secret_path: SECRET, port: mcpPort, dashboard_port: panelPort,
    workspace_whitelist: [work], workspace_confirmed: true, terminal_tools_enabled: false,
  });
  const proc = await startCorvane(t, dirs, ['-no-tunnel']);
  return { proc, save: await panel(proc), endpoint: new URL(`http://127.0.0.1:${mcpPort}/${SECRET}`) };
}

const auth = { headers: { Authorization: `Bearer ${SECRET}` } };

test('http, 1.x client with the compatibility token: told on its session stream', async (t) => {
  const { save, endpoint } = await httpProgram(t);
  const client = new LegacyClient({ name: 'e2e-listchange-legacy', version: '1.0.0' });
  const changes = changeCounter();
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => changes.hit());
  const { fetchFn, streamOpen } = watchingFetch();
  await client.connect(new LegacyHTTP(endpoint, { fetch: fetchFn, requestInit: auth }));
  try {
    assert.equal(client.getServerCapabilities().tools.listChanged, true);
    await streamOpen;
    await saveAndObserve(client, changes, (body) => save('/api/config', body));
  } finally {
    await client.close();
  }
});

test('http, 2.5.0 client in the 2026-07-28 era: told on its subscription', async (t) => {
  const { save, endpoint } = await httpProgram(t);
  const client = new Client({ name: 'e2e-listchange-modern', version: '2.5.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } });
  const changes = changeCounter();
  client.setNotificationHandler('notifications/tools/list_changed', () => changes.hit());
  await client.connect(new StreamableHTTPClientTransport(endpoint, { requestInit: auth }));
  try {
    assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
    assert.equal(client.getServerCapabilities().tools.listChanged, true);
    const subscription = await client.listen({ toolsListChanged: true, promptsListChanged: true });
    assert.deepEqual(subscription.honoredFilter, { toolsListChanged: true });
    await saveAndObserve(client, changes, (body) => save('/api/config', body));
    await subscription.close();
    assert.equal(await subscription.closed, 'local');
  } finally {
    await client.close();
  }
});

test('http in local OAuth mode: a 1.x client with an approved token is told', async (t) => {
  const quick = await startQuickMode(t, SECRET);
  await quick.api('/api/config', { terminal_tools_enabled: false });
  const provider = await approveClient(quick);
  const client = new LegacyClient({ name: 'e2e-listchange-oauth', version: '1.0.0' });
  const changes = changeCounter();
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => changes.hit());
  const { fetchFn, streamOpen } = watchingFetch(quick.fetchFn);
  await client.connect(new LegacyHTTP(quick.endpoint, {
    fetch: fetchFn,
    requestInit: { headers: { Authorization: `Bearer ${provider.saved.access_token}` } },
  }));
  try {
    await streamOpen;
    await saveAndObserve(client, changes, (body) => quick.api('/api/config', body));
  } finally {
    await client.close();
  }
});

// Over standard input and output the settings come from config.json, which the panel of the
// desktop instance writes and this process reads again every five seconds.
for (const [label, connect] of [
  ['1.x client', async (env, changes) => {
    const client = new LegacyClient({ name: 'e2e-listchange-stdio', version: '1.0.0' });
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => changes.hit());
    await client.connect(new LegacyStdio({ command: corvaneBin(), args: ['-mode', 'stdio'], env, stderr: 'pipe' }));
    return client;
  }],
  ['2.5.0 client in the 2026-07-28 era', async (env, changes) => {
    const client = new Client({ name: 'e2e-listchange-stdio-modern', version: '2.5.0' },
      { versionNegotiation: { mode: { pin: '2026-07-28' } } });
    client.setNotificationHandler('notifications/tools/list_changed', () => changes.hit());
    await client.connect(new StdioClientTransport({ command: corvaneBin(), args: ['-mode', 'stdio'], env, stderr: 'pipe' }));
    const subscription = await client.listen({ toolsListChanged: true });
    assert.deepEqual(subscription.honoredFilter, { toolsListChanged: true });
    return client;
  }],
]) {
  test(`stdio, ${label}: an edited config.json is announced once the reload reads it`, async () => {
    const data = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-e2e-')));
    const work = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-work-')));
    let stored = { workspace_whitelist: [work], workspace_confirmed: true, terminal_tools_enabled: false, secret_path: SECRET };
    const save = async (change) => {
      stored = { ...stored, ...change };
      writeFileSync(join(data, 'config.json'), JSON.stringify(stored));
      // The next reload is at most one interval away.
      await sleep(RELOAD_MS);
      return { ok: true };
    };
    writeFileSync(join(data, 'config.json'), JSON.stringify(stored));
    const changes = changeCounter();
    const client = await connect({ ...process.env, HALYARD_DATA_DIR: data }, changes);
    try {
      assert.deepEqual(names(await client.listTools()), WITHOUT_TERMINAL);
      await save({ terminal_tools_enabled: true });
      await changes.reach(1, 1000);
      assert.deepEqual(names(await client.listTools()), DEFAULT_TOOLS);
      await save({ dangerous_command_blocking: false });
      await sleep(1000);
      assert.equal(changes.count, 1);
    } finally {
      await client.close();
      for (const dir of [data, work]) rmSync(dir, { recursive: true, force: true });
    }
  });
}
