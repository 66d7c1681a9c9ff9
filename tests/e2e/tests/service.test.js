import { test } from 'node:test';
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { openMCPSession, pingMCP } from './helpers.js';
import { SECRET, startService } from './service_server.js';

const bearerOnly = (work) => ({
  tunnel_mode: 'none',
  allow_legacy_token: true,
  workspace_whitelist: [work],
  workspace_confirmed: true,
});

async function connect(url, headers = {}) {
  const client = new Client({ name: 'e2e-service', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  await client.connect(transport);
  return client;
}

const text = (result) => {
  assert.notEqual(result.isError, true, JSON.stringify(result));
  return result.content[0].text;
};

test('compatibility token: the SDK client reaches the tools with the secret path as bearer token', async (t) => {
  const svc = await startService(t, { settings: bearerOnly });
  assert.equal(svc.first.start, '');
  const status = svc.first.status;
  assert.equal(status.running, true);
  assert.equal(status.oauth_mode, 'bearer_only');
  assert.deepEqual(status.oauth_pending, []);
  const url = new URL(status.connection_url);
  assert.equal(url.href, `http://127.0.0.1:${svc.port}/${SECRET}`);

  const client = await connect(url, { Authorization: `bearer   ${SECRET}` });
  assert.equal(client.getServerVersion().name, 'Tessellon');
  assert.match(text(await client.callTool({ name: 'get_config', arguments: {} })), /^strict_whitelist_mode=true$/m);
  writeFileSync(join(svc.work, 'note.txt'), 'hello from the workspace\n');
  assert.equal(
    text(await client.callTool({ name: 'read_file', arguments: { path: join(svc.work, 'note.txt') } })),
    'hello from the workspace\n',
  );
  await client.close();

  // Without the token, with a wrong one, or with three parts: 401 with the realm.
  for (const headers of [{}, { Authorization: 'Bearer wrong' }, { Authorization: `Bearer ${SECRET} x` }]) {
    await assert.rejects(connect(url, headers), /401|Unauthorized|Bearer token required/i);
    const response = await fetch(url, { method: 'POST', headers, body: '{}' });
    assert.equal(response.status, 401);
    assert.equal(response.headers.get('www-authenticate'), 'Bearer realm="Tessellon"');
    assert.equal(response.headers.get('cache-control'), 'no-store');
    assert.equal(await response.text(), 'Bearer token required\n');
  }
  // Authenticated, but not the MCP path.
  const elsewhere = await fetch(new URL('/mcp', url), { headers: { Authorization: `Bearer ${SECRET}` } });
  assert.equal(elsewhere.status, 404);
  assert.equal(await elsewhere.text(), '404 page not found\n');
});

test('MCP sessions left idle end on their own; the session in use lives on', async (t) => {
  const svc = await startService(t, { settings: bearerOnly, args: ['--session-idle-ms', '3000'] });
  const url = new URL(svc.first.status.connection_url);
  const auth = { Authorization: `Bearer ${SECRET}` };
  const live = await connect(url, auth);
  // An SDK client holds its session's event stream open, which keeps the session: this one
  // opens no stream and sends nothing more.
  const idle = await openMCPSession(url, auth);
  // Asking a session whether it is still there keeps it there, so each of these answers that
  // question once; nobody opens a session while they wait.
  const probes = [];
  for (let i = 0; i < 60; i += 1) {
    probes.push(await openMCPSession(url, auth));
    await live.ping();
  }
  let ended = false;
  for (const probe of probes) {
    assert.match(text(await live.callTool({ name: 'get_config', arguments: {} })), /strict_whitelist_mode/);
    ended = (await pingMCP(url, probe, auth)) === 404;
    if (ended) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(ended, 'idle sessions end within the probes');
  assert.equal(await pingMCP(url, idle, auth), 404);
  await live.ping();
  const again = await connect(url, auth);
  await again.ping();
  await again.close();
  await live.close();
});

test('stop frees the port, start serves again, quit refuses later starts', async (t) => {
  const svc = await startService(t, { settings: bearerOnly });
  const url = new URL(svc.first.status.connection_url);
  const auth = { Authorization: `Bearer ${SECRET}` };

  assert.deepEqual(await svc.command('stop'), { error: '' });
  const stopped = await svc.status();
  assert.equal(stopped.running, false);
  assert.equal(stopped.connection_url, '');
  assert.equal(stopped.oauth_mode, 'external');
  await assert.rejects(fetch(url, { method: 'POST', headers: auth }));

  assert.deepEqual(await svc.command('start'), { error: '' });
  const client = await connect(url, auth);
  assert.ok((await client.listTools()).tools.length > 0);
  assert.deepEqual(await svc.command('decide some-id allow'), { error: 'Quick OAuth 服务未运行' });

  const { answer, code } = await svc.quit();
  assert.deepEqual(answer, { error: '' });
  assert.equal(code, 0);
  await assert.rejects(client.listTools());
});

test('a tunnel that cannot start leaves the service stopped with the error and the port free', async (t) => {
  const svc = await startService(t, { settings: { tunnel_mode: 'quick' } });
  const missing = '未找到 cloudflared，请安装 cloudflared 或将其放置在程序目录中';
  assert.equal(svc.first.start, missing);
  assert.equal(svc.first.status.running, false);
  assert.equal(svc.first.status.last_error, missing);
  assert.equal(svc.first.status.connection_url, '');

  const probe = createServer();
  probe.listen(svc.port, '127.0.0.1');
  await once(probe, 'listening');
  probe.close();
  await once(probe, 'close');
});

test('without any authentication the service refuses to start and says what to switch on', async (t) => {
  const svc = await startService(t, { settings: { tunnel_mode: 'custom' } });
  assert.match(svc.first.start, /没有配置任何请求认证/);
  assert.match(svc.first.start, /allow_legacy_token/);
  assert.equal(svc.first.status.running, false);
  assert.equal(svc.first.status.last_error, '');
});
