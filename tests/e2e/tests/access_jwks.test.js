// External OAuth mode against real peers: tokens signed with jose, the key set served by an HTTPS
// server on loopback whose certificate the service trusts through its own trust file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SignJWT, exportJWK, generateKeyPair } from 'jose';
import { SECRET, eventually, startService } from './service_server.js';

const PUBLIC_HOST = 'mcp.example.com';
const RESOURCE = `https://${PUBLIC_HOST}/${SECRET}`;
const EMAIL = 'owner@example.com';

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
function loopbackCertificate(t) {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-e2e-tls-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const key = join(dir, 'key.pem');
  const cert = join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ], { stdio: 'ignore' });
  return { key: readFileSync(key), cert: readFileSync(cert), certFile: cert };
}

// The issuer's key set on https://127.0.0.1:<port>/oauth/jwks; keys() gives what it serves.
async function keyServer(t, tls, keys) {
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    server.fetches += 1;
    if (req.url !== '/oauth/jwks') return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ keys: keys() }));
  });
  server.fetches = 0;
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  return server;
}

async function signingKey(kid) {
  const { publicKey, privateKey } = await generateKeyPair('RS256', { modulusLength: 2048 });
  return { kid, privateKey, jwk: { ...(await exportJWK(publicKey)), kid, alg: 'RS256', use: 'sig' } };
}

function token(key, issuer, claims) {
  return new SignJWT({ email: EMAIL, scope: 'mcp', ...claims })
    .setProtectedHeader({ alg: 'RS256', kid: key.kid })
    .setIssuer(issuer)
    .setAudience(RESOURCE)
    .setIssuedAt()
    .setExpirationTime('5m')
    .sign(key.privateKey);
}

// An initialize request to the endpoint as the tunnel delivers it (fetch cannot set Host).
function initialize(port, bearer) {
  const body = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'jwks', version: '1' } },
  });
  return new Promise((resolve, reject) => {
    const req = httpRequest(
      {
        host: '127.0.0.1',
        port,
        method: 'POST',
        path: `/${SECRET}`,
        headers: {
          host: PUBLIC_HOST,
          'content-type': 'application/json',
          accept: 'application/json, text/event-stream',
          'content-length': Buffer.byteLength(body),
          ...(bearer ? { authorization: `Bearer ${bearer}` } : {}),
        },
      },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => (text += chunk));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
      },
    );
    req.on('error', reject);
    req.end(body);
  });
}

test('tokens from an external issuer are checked against its key set over HTTPS', async (t) => {
  const tls = loopbackCertificate(t);
  const current = await signingKey('key-1');
  const stranger = await signingKey('key-1'); // same key id, another key
  const served = [current.jwk];
  const keys = await keyServer(t, tls, () => served);
  const issuer = `https://127.0.0.1:${keys.address().port}`;

  const service = await startService(t, {
    args: ['--no-tunnel', '--key-ca-file', tls.certFile],
    env: { CORVANE_OAUTH_ISSUER: issuer, CORVANE_OAUTH_RESOURCE: RESOURCE, CORVANE_OAUTH_EMAIL: EMAIL },
  });
  assert.equal(service.first.start, '', service.stderr());
  assert.equal(service.first.status.oauth_mode, 'external');
  const installation = readFileSync(join(service.data, 'installation-id'), 'utf8').trim();
  assert.ok(installation.length > 0);

  const good = await initialize(service.port, await token(current, issuer, { sub: installation }));
  assert.equal(good.status, 200, good.text);
  assert.equal(keys.fetches, 1);

  const refusals = [
    ['no token', undefined],
    ['another key under the same id', await token(stranger, issuer, { sub: installation })],
    ['another subject', await token(current, issuer, { sub: 'someone-else' })],
    ['another scope', await token(current, issuer, { sub: installation, scope: 'mcp admin' })],
    ['another issuer', await token(current, 'https://issuer.example.com', { sub: installation })],
  ];
  for (const [what, bearer] of refusals) {
    const answer = await initialize(service.port, bearer);
    assert.equal(answer.status, 401, what);
    assert.match(answer.headers['www-authenticate'], /^Bearer /, what);
  }
  assert.equal(keys.fetches, 1, 'the key set is cached');

  // A rotated key is not known until the cached set expires.
  const rotated = await signingKey('key-2');
  served.push(rotated.jwk);
  const early = await initialize(service.port, await token(rotated, issuer, { sub: installation }));
  assert.equal(early.status, 401);
  assert.equal(keys.fetches, 1);

  // With the key server gone, a service that holds no keys yet answers "try again later".
  keys.close();
  await eventually(() => !keys.listening, 'key server closed');
  const fresh = await startService(t, {
    args: ['--no-tunnel', '--key-ca-file', tls.certFile],
    env: { CORVANE_OAUTH_ISSUER: issuer, CORVANE_OAUTH_RESOURCE: RESOURCE, CORVANE_OAUTH_EMAIL: EMAIL },
  });
  assert.equal(fresh.first.start, '', fresh.stderr());
  const freshInstallation = readFileSync(join(fresh.data, 'installation-id'), 'utf8').trim();
  const unavailable = await initialize(fresh.port, await token(current, issuer, { sub: freshInstallation }));
  assert.equal(unavailable.status, 503);
  assert.equal(unavailable.headers['retry-after'], '5');
  for (const log of [service.stderr(), fresh.stderr()]) assert.doesNotMatch(log, /eyJ/, 'no token reaches the log');
});
