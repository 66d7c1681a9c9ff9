// The whole connection approval as an AI client sees it: the official SDK discovers the local
// authorisation server through the (fake) quick tunnel's public host, registers, waits for the
// user's approval, exchanges the code and calls tools on the published endpoint.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';
import { CALLBACK, MemoryProvider, tunnelFetch } from './oauth_client.js';
import { SECRET, eventually, startService } from './service_server.js';

test('OAuth through the quick tunnel: discovery, approval in the panel, tool calls', async (t) => {
  const svc = await startService(t, {
    cloudflared: 'quick',
    settings: (work) => ({
      tunnel_mode: 'quick',
      workspace_whitelist: [work],
      workspace_confirmed: true,
    }),
  });
  assert.equal(svc.first.start, '');
  const connected = await eventually(async () => {
    const status = await svc.status();
    return status.tunnel_connected && status.connection_url ? status : null;
  }, 'the tunnel');
  assert.equal(connected.oauth_mode, 'quick_local');
  assert.deepEqual(connected.oauth_pending, []);
  const endpoint = new URL(connected.connection_url);
  assert.equal(endpoint.href, `https://run-1.trycloudflare.com/${SECRET}`);
  const fetchFn = tunnelFetch(svc.port);

  // 1. Discovery, registration and the trip to the authorisation endpoint.
  const provider = new MemoryProvider();
  const first = new StreamableHTTPClientTransport(endpoint, { authProvider: provider, fetch: fetchFn });
  const client = new Client({ name: 'e2e-oauth', version: '1.0.0' });
  await assert.rejects(client.connect(first), UnauthorizedError);
  assert.ok(provider.info?.client_id, 'registered');
  const authorize = provider.authorizationUrl;
  assert.ok(authorize, 'sent to the authorisation endpoint');
  assert.equal(authorize.origin, endpoint.origin);
  assert.equal(authorize.searchParams.get('resource'), endpoint.href);

  // 2. The browser arrives; the request is pending until the user allows it.
  const arrival = await fetchFn(authorize, { redirect: 'manual' });
  assert.equal(arrival.status, 303);
  const waiting = new URL(arrival.headers.get('location'), endpoint.origin);
  const pending = await eventually(async () => (await svc.status()).oauth_pending[0], 'the pending request');
  assert.equal(pending.client_name, 'e2e AI client');
  assert.equal(pending.redirect_uri, CALLBACK);
  assert.equal(pending.resource, endpoint.href);
  assert.equal(waiting.searchParams.get('request'), pending.id);
  const page = await fetchFn(waiting, { redirect: 'manual' });
  assert.equal(page.status, 200);
  assert.match(await page.text(), /请在本机控制台允许此连接/);

  assert.deepEqual(await svc.command(`decide ${pending.id} allow`), { error: '' });
  assert.deepEqual((await svc.status()).oauth_pending, []);
  const back = await fetchFn(waiting, { redirect: 'manual' });
  assert.equal(back.status, 302);
  const callback = new URL(back.headers.get('location'));
  assert.equal(callback.origin + callback.pathname, CALLBACK);
  const code = callback.searchParams.get('code');
  assert.ok(code);
  await first.finishAuth(code);
  assert.ok(provider.saved?.access_token);

  // 3. Initialize and call tools through the endpoint.
  const transport = new StreamableHTTPClientTransport(endpoint, { authProvider: provider, fetch: fetchFn });
  const authorized = new Client({ name: 'e2e-oauth', version: '1.0.0' });
  await authorized.connect(transport);
  assert.match((await authorized.callTool({ name: 'get_config', arguments: {} })).content[0].text, /^strict_whitelist_mode=true$/m);
  writeFileSync(join(svc.work, 'note.txt'), 'through the tunnel\n');
  const read = await authorized.callTool({ name: 'read_file', arguments: { path: join(svc.work, 'note.txt') } });
  assert.notEqual(read.isError, true, JSON.stringify(read));
  assert.equal(read.content[0].text, 'through the tunnel\n');
  await authorized.close();

  // 4. The loopback Host is not the tunnel's: 421.
  const token = provider.saved.access_token;
  const initialize = JSON.stringify({
    jsonrpc: '2.0',
    id: 1,
    method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
  });
  const post = (url, f) =>
    f(url, {
      method: 'POST',
      headers: {
        authorization: `Bearer ${token}`,
        'content-type': 'application/json',
        accept: 'application/json, text/event-stream',
      },
      body: initialize,
    });
  const loopback = await post(`http://127.0.0.1:${svc.port}/${SECRET}`, fetch);
  assert.equal(loopback.status, 421);

  // A tunnel restart brings a new public host: the old token no longer counts there.
  const firstPid = Number(svc.readBin('pid.1'));
  process.kill(firstPid, 'SIGKILL');
  const moved = await eventually(async () => {
    const status = await svc.status();
    return status.tunnel_connected && status.tunnel_url === 'https://run-2.trycloudflare.com' ? status : null;
  }, 'the restarted tunnel');
  assert.equal(moved.connection_url, `https://run-2.trycloudflare.com/${SECRET}`);
  const stale = await post(moved.connection_url, fetchFn);
  assert.equal(stale.status, 401);
  assert.match(stale.headers.get('www-authenticate') ?? '', /^Bearer resource_metadata="https:\/\/run-2\.trycloudflare\.com\//);
  assert.equal(readFileSync(join(svc.bin, 'starts'), 'utf8').trim(), '2');
});
