// The local authorisation server against a strict OAuth 2.1 client (oauth4webapi): discovery,
// dynamic registration, the user's approval, PKCE code exchange, bearer access, refresh rotation
// with replay detection, and revocation. Requests reach the server on loopback with the tunnel's
// public host in Host, as a tunnel delivers them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { request as httpRequest } from 'node:http';
import * as oauth from 'oauth4webapi';
import { oauthTestServerBin } from './helpers.js';

let server;
let lines;
let port;
let resource;

// Sends https://<public host>/... to the loopback port, keeping the public host in Host.
function loopbackFetch(url, options = {}) {
  const target = new URL(url);
  const headers = Object.fromEntries(new Headers(options.headers ?? {}).entries());
  headers.host = target.host;
  const body = options.body == null ? undefined : Buffer.from(String(options.body));
  if (body) headers['content-length'] = String(body.length);
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      { host: '127.0.0.1', port, path: target.pathname + target.search, method: options.method ?? 'GET', headers },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const responseHeaders = new Headers();
          for (const [k, v] of Object.entries(res.headers)) {
            for (const value of [].concat(v)) responseHeaders.append(k, value);
          }
          const status = res.statusCode;
          const content = status === 204 || status === 304 ? null : Buffer.concat(chunks);
          const response = new Response(content, { status, headers: responseHeaders });
          Object.defineProperty(response, 'url', { value: url });
          resolve(response);
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}
const fetchOptions = { [oauth.customFetch]: loopbackFetch };

// One command to the test server, one line back.
async function command(text) {
  server.stdin.write(text + '\n');
  const { value } = await lines.next();
  return value;
}

before(async () => {
  server = spawn(oauthTestServerBin(), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  lines = createInterface({ input: server.stdout })[Symbol.asyncIterator]();
  const { value } = await lines.next();
  [port, resource] = value.split(' ');
  port = Number(port);
});

after(() => {
  server.stdin.end();
});

const redirectUri = 'https://client.example.org/oauth/callback';

async function discover() {
  const resourceUrl = new URL(resource);
  const rs = await oauth.processResourceDiscoveryResponse(
    resourceUrl,
    await oauth.resourceDiscoveryRequest(resourceUrl, fetchOptions),
  );
  assert.equal(rs.authorization_servers.length, 1);
  const issuer = new URL(rs.authorization_servers[0]);
  assert.equal(issuer.origin, resourceUrl.origin);
  const as = await oauth.processDiscoveryResponse(
    issuer,
    await oauth.discoveryRequest(issuer, { ...fetchOptions, algorithm: 'oauth2' }),
  );
  assert.deepEqual(as.code_challenge_methods_supported, ['S256']);
  return as;
}

// The user's browser: starts the request, waits on the page until the user decides, returns
// the final redirect.
async function browserAuthorize(as, client, codeChallenge, state, decide) {
  const url = new URL(as.authorization_endpoint);
  url.searchParams.set('client_id', client.client_id);
  url.searchParams.set('redirect_uri', redirectUri);
  url.searchParams.set('response_type', 'code');
  url.searchParams.set('code_challenge', codeChallenge);
  url.searchParams.set('code_challenge_method', 'S256');
  url.searchParams.set('scope', 'mcp');
  url.searchParams.set('resource', resource);
  url.searchParams.set('state', state);
  const start = await loopbackFetch(url.href);
  assert.equal(start.status, 303);
  const waiting = new URL(start.headers.get('location'), as.issuer);

  const page = await loopbackFetch(waiting.href);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-security-policy'), /default-src 'none'/);
  assert.match(await page.text(), /请在本机控制台允许此连接/);

  const pending = JSON.parse(await command('pending'));
  const mine = pending.find((p) => p.id === waiting.searchParams.get('request'));
  assert.ok(mine, 'the request is listed for the user');
  assert.equal(mine.client_name, client.client_name);
  assert.equal(mine.redirect_uri, redirectUri);
  assert.equal(await command(`${decide} ${mine.id}`), 'ok');

  const done = await loopbackFetch(waiting.href);
  assert.equal(done.status, 302);
  return new URL(done.headers.get('location'));
}

test('a strict OAuth client connects, refreshes, is cut off on replay and revokes', async () => {
  const as = await discover();
  const client = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(
      as,
      { redirect_uris: [redirectUri], client_name: 'E2E <client>', token_endpoint_auth_method: 'client_secret_basic' },
      fetchOptions,
    ),
  );
  assert.ok(client.client_secret);
  const auth = oauth.ClientSecretBasic(client.client_secret);
  client.client_name = 'E2E <client>';

  const authorizeOnce = async () => {
    const verifier = oauth.generateRandomCodeVerifier();
    const state = oauth.generateRandomState();
    const callback = await browserAuthorize(
      as, client, await oauth.calculatePKCECodeChallenge(verifier), state, 'allow');
    const params = oauth.validateAuthResponse(as, client, callback, state);
    const response = await oauth.authorizationCodeGrantRequest(
      as, client, auth, params, redirectUri, verifier,
      { ...fetchOptions, additionalParameters: { resource } });
    return oauth.processAuthorizationCodeResponse(as, client, response);
  };
  // Read plainly: the client library turns a 401 with a challenge into an exception.
  const callResource = (token) =>
    loopbackFetch(resource, { headers: { authorization: `Bearer ${token}` } });

  const first = await authorizeOnce();
  assert.equal(first.token_type, 'bearer');
  assert.equal(first.expires_in, 600);
  assert.equal(
    (await oauth.protectedResourceRequest(
      first.access_token, 'GET', new URL(resource), undefined, undefined, fetchOptions)).status,
    200);

  const second = await oauth.processRefreshTokenResponse(
    as, client, await oauth.refreshTokenGrantRequest(as, client, auth, first.refresh_token, fetchOptions));
  assert.notEqual(second.refresh_token, first.refresh_token);
  assert.equal((await callResource(second.access_token)).status, 200);

  // Replaying the first refresh token ends the whole family.
  await assert.rejects(
    async () => oauth.processRefreshTokenResponse(
      as, client, await oauth.refreshTokenGrantRequest(as, client, auth, first.refresh_token, fetchOptions)),
    (err) => err.error === 'invalid_grant',
  );
  const cutOff = await callResource(second.access_token);
  assert.equal(cutOff.status, 401);
  assert.match(cutOff.headers.get('www-authenticate'), /resource_metadata=/);

  // A new approval starts a new family; revoking its refresh token ends it.
  const third = await authorizeOnce();
  assert.equal((await callResource(third.access_token)).status, 200);
  await oauth.processRevocationResponse(
    await oauth.revocationRequest(as, client, auth, third.refresh_token, fetchOptions));
  assert.equal((await callResource(third.access_token)).status, 401);
});

test('a denied request returns access_denied with the state', async () => {
  const as = await discover();
  const client = await oauth.processDynamicClientRegistrationResponse(
    await oauth.dynamicClientRegistrationRequest(
      as, { redirect_uris: [redirectUri], client_name: 'Denied', token_endpoint_auth_method: 'none' },
      fetchOptions),
  );
  assert.equal(client.client_secret, undefined);
  client.client_name = 'Denied';
  const state = oauth.generateRandomState();
  const callback = await browserAuthorize(
    as, client, await oauth.calculatePKCECodeChallenge(oauth.generateRandomCodeVerifier()), state, 'deny');
  assert.throws(() => oauth.validateAuthResponse(as, client, callback, state),
    (err) => err.error === 'access_denied');
  assert.equal(callback.searchParams.get('state'), state);
});
