// Clients of the per-request protocol generation (the official v2 client, pinned to 2026-07-28
// or negotiating on its own) against corvane over standard input and output and over its
// authenticated HTTP endpoint: the tools, the gate and the audit records behave as for the
// initialize generation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { DEFAULT_TOOLS, corvaneBin, freePort } from './helpers.js';
import { approveClient, makeHome, readAudit, startCorvane, startQuickMode, writeConfig } from './program.js';

const SECRET = 'e2e-modern-secret-path-0123456789';
const MODES = [
  ['pinned', { pin: '2026-07-28' }],
  ['auto', 'auto'],
];

const modernClient = (name, mode) =>
  new Client({ name, version: '2.5.0' }, { versionNegotiation: { mode } });

// What a client of either negotiation mode must see: the modern generation, the tools, a read
// inside the workspace, a refusal outside it, the settings, and itself named in the records.
async function exercise(client, { name, work, outside, audit }) {
  assert.equal(client.getNegotiatedProtocolVersion(), '2026-07-28');
  assert.deepEqual(client.getServerVersion(), { name: 'Tessellon', version: '1.0.1' });

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), DEFAULT_TOOLS);

  writeFileSync(join(work, 'note.txt'), 'modern hello\n');
  const read = await client.callTool({ name: 'read_file', arguments: { path: join(work, 'note.txt') } });
  assert.notEqual(read.isError, true, JSON.stringify(read));
  assert.equal(read.content[0].text, 'modern hello\n');

  const refused = await client.callTool({ name: 'read_file', arguments: { path: outside } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /^\[目录白名单拦截\]\n操作路径 ‘/);
  assert.ok(refused.content[0].text.includes(outside), refused.content[0].text);

  const config = await client.callTool({ name: 'get_config', arguments: {} });
  assert.notEqual(config.isError, true, JSON.stringify(config));
  assert.match(config.content[0].text, /^strict_whitelist_mode=true$/m);

  const records = audit();
  const connected = records.filter((r) => r.phase === 'connected' && r.client_name === name);
  assert.ok(connected.length >= 1, JSON.stringify(records));
  assert.equal(connected[0].tool, 'server/discover');
  assert.equal(connected[0].client_version, '2.5.0');
  const calls = records.filter((r) => r.action === 'activity' && r.phase !== 'connected' && r.client_name === name);
  assert.deepEqual(
    calls.map((r) => `${r.tool} ${r.phase} ${r.verdict} ${r.client_version}`),
    [
      'read_file started RUNNING 2.5.0',
      'read_file finished SUCCESS 2.5.0',
      'read_file started RUNNING 2.5.0',
      'read_file finished ERROR 2.5.0',
      'get_config started RUNNING 2.5.0',
      'get_config finished SUCCESS 2.5.0',
    ],
  );
  const blocked = records.findLast((r) => r.verdict === 'BLOCKED_WHITELIST' && r.tool === 'read_file');
  assert.equal(blocked?.target, outside);
}

for (const [label, mode] of MODES) {
  test(`stdio, ${label}: a modern client reads, is refused and is recorded`, async () => {
    const data = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-e2e-')));
    const work = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-work-')));
    const outside = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-outside-')));
    writeFileSync(join(data, 'config.json'), JSON.stringify({ workspace_whitelist: [work], workspace_confirmed: true }));
    const name = `e2e-modern-stdio-${label}`;
    const client = modernClient(name, mode);
    try {
      await client.connect(
        new StdioClientTransport({
          command: corvaneBin(),
          args: ['-mode', 'stdio'],
          env: { ...process.env, HALYARD_DATA_DIR: data },
          stderr: 'pipe',
        }),
      );
      await exercise(client, { name, work, outside: join(outside, 'secret.txt'), audit: () => readAudit(data) });
    } finally {
      await client.close();
      for (const dir of [data, work, outside]) rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('http with the compatibility token: both negotiation modes, and no way in without it', async (t) => {
  const dirs = makeHome(t);
  const work = realpathSync(mkdtempSync(join(dirs.home, 'work-')));
  const [mcpPort, panelPort] = [await freePort(), await freePort()];
  writeConfig(dirs.data, {
    allow_legacy_token: true, secret_path: SECRET, port: mcpPort, dashboard_port: panelPort,
    workspace_whitelist: [work], workspace_confirmed: true,
  });
  const proc = await startCorvane(t, dirs, ['-no-tunnel']);
  await proc.announced;
  const endpoint = new URL(`http://127.0.0.1:${mcpPort}/${SECRET}`);

  // A modern request without the token meets the same wall as a legacy one.
  const discover = {
    jsonrpc: '2.0', id: 1, method: 'server/discover',
    params: { _meta: {
      'io.modelcontextprotocol/protocolVersion': '2026-07-28',
      'io.modelcontextprotocol/clientCapabilities': {},
    } },
  };
  const bare = await fetch(endpoint, {
    method: 'POST',
    headers: {
      'content-type': 'application/json', accept: 'application/json, text/event-stream',
      'mcp-protocol-version': '2026-07-28', 'mcp-method': 'server/discover',
    },
    body: JSON.stringify(discover),
  });
  assert.equal(bare.status, 401);
  assert.equal(bare.headers.get('www-authenticate'), 'Bearer realm="Tessellon"');
  assert.equal(await bare.text(), 'Bearer token required\n');

  for (const [label, mode] of MODES) {
    const name = `e2e-modern-http-${label}`;
    const client = modernClient(name, mode);
    await client.connect(
      new StreamableHTTPClientTransport(endpoint, { requestInit: { headers: { Authorization: `Bearer ${SECRET}` } } }),
    );
    try {
      await exercise(client, { name, work, outside: join(dirs.home, 'outside.txt'), audit: () => readAudit(dirs.data) });
    } finally {
      await client.close();
    }
  }
});

test('http in local OAuth mode: a modern client with an approved token', async (t) => {
  const quick = await startQuickMode(t, SECRET);
  const provider = await approveClient(quick);
  const { endpoint, fetchFn, work } = quick;

  const name = 'e2e-modern-oauth';
  const client = modernClient(name, { pin: '2026-07-28' });
  await client.connect(
    new StreamableHTTPClientTransport(endpoint, {
      fetch: fetchFn,
      requestInit: { headers: { Authorization: `Bearer ${provider.saved.access_token}` } },
    }),
  );
  try {
    await exercise(client, { name, work, outside: join(quick.home, 'outside.txt'), audit: () => readAudit(quick.data) });
  } finally {
    await client.close();
  }

  // Without the token, or with a wrong one, the modern request gets the OAuth server's 401.
  for (const authorization of [undefined, 'Bearer wrong']) {
    const refused = await fetchFn(endpoint, {
      method: 'POST',
      headers: {
        ...(authorization ? { authorization } : {}),
        'content-type': 'application/json', accept: 'application/json, text/event-stream',
        'mcp-protocol-version': '2026-07-28', 'mcp-method': 'tools/list',
      },
      body: JSON.stringify({
        jsonrpc: '2.0', id: 1, method: 'tools/list',
        params: { _meta: {
          'io.modelcontextprotocol/protocolVersion': '2026-07-28',
          'io.modelcontextprotocol/clientCapabilities': {},
        } },
      }),
    });
    assert.equal(refused.status, 401);
    assert.match(refused.headers.get('www-authenticate') ?? '', /^Bearer resource_metadata="https:\/\//);
  }
});
