// The AI client's side of the local OAuth flow in tests: a fetch that plays the tunnel, and the
// client's OAuth state in memory.
import { request as httpRequest } from 'node:http';
import { Readable } from 'node:stream';

export const CALLBACK = 'https://client.example.com/oauth/callback';

// fetch that carries https://<tunnel host>/... to the service's loopback port, keeping the public
// host in the Host header as the tunnel would. Redirects are never followed.
export function tunnelFetch(port) {
  return (input, init = {}) =>
    new Promise((resolve, reject) => {
      const url = new URL(input instanceof Request ? input.url : String(input));
      const headers = new Headers(input instanceof Request ? input.headers : undefined);
      new Headers(init.headers).forEach((value, name) => headers.set(name, value));
      headers.set('host', url.host);
      let body = init.body ?? null;
      if (body instanceof URLSearchParams) {
        if (!headers.has('content-type')) headers.set('content-type', 'application/x-www-form-urlencoded;charset=UTF-8');
        body = body.toString();
      }
      if (body !== null) {
        body = typeof body === 'string' ? Buffer.from(body) : Buffer.from(body);
        headers.set('content-length', String(body.length));
      }
      const req = httpRequest(
        {
          host: '127.0.0.1',
          port,
          method: init.method ?? (input instanceof Request ? input.method : 'GET'),
          path: url.pathname + url.search,
          headers: Object.fromEntries(headers.entries()),
          signal: init.signal,
        },
        (res) => {
          const responseHeaders = new Headers();
          for (const [name, value] of Object.entries(res.headers)) {
            for (const v of [].concat(value)) responseHeaders.append(name, v);
          }
          const empty = [101, 204, 205, 304].includes(res.statusCode);
          resolve(
            new Response(empty ? null : Readable.toWeb(res), {
              status: res.statusCode,
              headers: responseHeaders,
            }),
          );
        },
      );
      req.on('error', reject);
      if (body === null) req.end();
      else req.end(body);
    });
}

// The AI client's OAuth state, in memory.
export class MemoryProvider {
  constructor() {
    this.info = undefined;
    this.saved = undefined;
    this.verifier = undefined;
    this.authorizationUrl = undefined;
  }
  get redirectUrl() {
    return CALLBACK;
  }
  get clientMetadata() {
    return {
      client_name: 'e2e AI client',
      redirect_uris: [CALLBACK],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  clientInformation() {
    return this.info;
  }
  saveClientInformation(info) {
    this.info = info;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.saved = tokens;
  }
  redirectToAuthorization(url) {
    this.authorizationUrl = url;
  }
  saveCodeVerifier(verifier) {
    this.verifier = verifier;
  }
  codeVerifier() {
    return this.verifier;
  }
}
