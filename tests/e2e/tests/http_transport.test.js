import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION, SUPPORTED_PROTOCOL_VERSIONS } from '@modelcontextprotocol/sdk/types.js';
import { mcpTestServerBin } from './helpers.js';

// corvane-mcp-testserver on a free loopback port with a fresh data directory.
async function startServer(t) {
  const data = mkdtempSync(join(tmpdir(), 'corvane-e2e-http-'));
  const child = spawn(mcpTestServerBin(), ['--listen', '127.0.0.1:0', '--path', '/mcp'], {
    env: { ...process.env, HALYARD_DATA_DIR: data },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = once(child, 'exit');
  t.after(async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      const [code] = await exited;
      assert.equal(code, 0, `test server failed: ${stderr}`);
    }
    rmSync(data, { recursive: true, force: true });
  });
  const lines = createInterface({ input: child.stdout });
  const [address] = await Promise.race([
    once(lines, 'line'),
    exited.then(() => {
      throw new Error(`test server exited early: ${stderr}`);
    }),
  ]);
  return new URL(`http://${address}/mcp`);
}

async function connect(url, name = 'e2e-http') {
  const client = new Client({ name, version: '3.2' });
  const transport = new StreamableHTTPClientTransport(url);
  await client.connect(transport);
  return { client, transport };
}

test('the SDK client initializes, lists tools and calls get_config over HTTP', async (t) => {
  const url = await startServer(t);
  const { client, transport } = await connect(url);
  assert.match(transport.sessionId, /^[0-9a-f]{64}$/);
  assert.equal(client.getServerVersion().name, 'Tessellon');

  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.ok(names.includes('get_config'), names.join(','));

  const result = await client.callTool({ name: 'get_config', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  assert.match(result.content[0].text, /^strict_whitelist_mode=true$/m);

  // Two sessions at once stay apart.
  const other = await connect(url, 'second');
  assert.notEqual(other.transport.sessionId, transport.sessionId);
  assert.ok((await other.client.listTools()).tools.length > 0);
  await other.client.close();
  await client.close();
});

test('a session ended with DELETE is gone', async (t) => {
  const url = await startServer(t);
  const { client, transport } = await connect(url);
  const sessionId = transport.sessionId;
  await client.ping();
  await transport.terminateSession();
  assert.equal(transport.sessionId, undefined);

  const response = await fetch(url, {
    method: 'POST',
    headers: {
      'content-type': 'application/json',
      accept: 'application/json, text/event-stream',
      'mcp-session-id': sessionId,
      'mcp-protocol-version': transport.protocolVersion,
    },
    body: JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
  });
  assert.equal(response.status, 404);
  await client.close();
});

// The SDK always offers its newest version; a fetch that rewrites the offer makes it speak each
// older one as an older client would.
function offering(version) {
  return async (url, init) => {
    if (init?.method === 'POST' && typeof init.body === 'string') {
      const message = JSON.parse(init.body);
      if (message.method === 'initialize') {
        message.params.protocolVersion = version;
        init = { ...init, body: JSON.stringify(message) };
      }
    }
    return fetch(url, init);
  };
}

test('every protocol version the SDK knows is served or answered with the newest', async (t) => {
  const url = await startServer(t);
  for (const offered of SUPPORTED_PROTOCOL_VERSIONS) {
    const expected = offered < '2024-11-05' ? LATEST_PROTOCOL_VERSION : offered;
    const client = new Client({ name: `e2e-${offered}`, version: '1' });
    const transport = new StreamableHTTPClientTransport(url, { fetch: offering(offered) });
    await client.connect(transport);
    assert.equal(transport.protocolVersion, expected, offered);
    assert.ok((await client.listTools()).tools.length > 0, offered);
    const result = await client.callTool({ name: 'get_config', arguments: {} });
    assert.notEqual(result.isError, true, `${offered}: ${JSON.stringify(result)}`);
    await client.close();
  }
});
