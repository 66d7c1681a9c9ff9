// A loopback relay for the conformance referee, which cannot send credentials: forwards every
// request to the corvane endpoint given, adding "Authorization: Bearer <token>", and streams
// the answer back. A client that goes away takes its forwarded request with it, so that closing
// a response stream reaches corvane as such.
//
//   node conformance_proxy.mjs PORT TARGET-ORIGIN TOKEN
import http from 'node:http';

const [port, target, token] = process.argv.slice(2);
const upstream = new URL(target);

http
  .createServer((req, res) => {
    const headers = { ...req.headers, host: upstream.host, authorization: `Bearer ${token}` };
    const forwarded = http.request(
      { host: upstream.hostname, port: upstream.port, method: req.method, path: req.url, headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      },
    );
    forwarded.on('error', () => res.destroy());
    res.on('close', () => forwarded.destroy());
    req.pipe(forwarded);
  })
  .listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
