// Runs corvane-service-testserver for a test: a fresh data directory with the given settings, a
// program directory (with the fake tunnel client as cloudflared when asked), and the command
// exchange over its standard input and output.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fixturePath, freePort, serviceTestServerBin } from './helpers.js';

export const SECRET = 'e2eSecretPath0123456789abcdefgh';

function tempDir(prefix) {
  return realpathSync(mkdtempSync(join(tmpdir(), prefix)));
}

// Starts the test server. settings: config.json entries (port and secret_path are filled in);
// or a function of the work directory giving them; cloudflared: the fake client's scenario, or
// nothing for no client at all; env: extra environment variables.
export async function startService(t, { settings = {}, cloudflared, args = [], env = {} } = {}) {
  const data = tempDir('corvane-e2e-svc-');
  const bin = tempDir('corvane-e2e-bin-');
  const work = tempDir('corvane-e2e-work-');
  const port = await freePort();
  writeFileSync(
    join(data, 'config.json'),
    JSON.stringify({ port, secret_path: SECRET, ...(typeof settings === 'function' ? settings(work) : settings) }),
  );
  if (cloudflared) {
    copyFileSync(fixturePath('fake_tunnel_client.sh'), join(bin, 'cloudflared'));
    chmodSync(join(bin, 'cloudflared'), 0o755);
    writeFileSync(join(bin, 'scenario'), `${cloudflared}\n`);
  }
  const child = spawn(
    serviceTestServerBin(),
    ['--program-dir', bin, '--reconnect-delay-ms', '200', ...args],
    { env: { ...process.env, ...env, HALYARD_DATA_DIR: data }, stdio: ['pipe', 'pipe', 'pipe'] },
  );
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = once(child, 'exit');
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();

  const next = async () => {
    const { value, done } = await Promise.race([
      lines.next(),
      exited.then(() => ({ done: true })),
    ]);
    if (done) throw new Error(`service test server exited: ${stderr}`);
    return JSON.parse(value);
  };
  // One command, one answer; commands are sent one at a time.
  let queue = Promise.resolve();
  const command = (text) => {
    const answer = queue.then(() => {
      child.stdin.write(`${text}\n`);
      return next();
    });
    queue = answer.catch(() => {});
    return answer;
  };

  t.after(async () => {
    if (child.exitCode === null) {
      child.stdin.end('quit\n');
      const [code] = await exited;
      assert.equal(code, 0, `service test server failed: ${stderr}`);
    }
    for (const dir of [data, bin, work]) rmSync(dir, { recursive: true, force: true });
  });

  const first = await next();
  return {
    port,
    data,
    bin,
    work,
    first,
    command,
    status: () => command('status'),
    stderr: () => stderr,
    exited,
    readBin: (name) => readFileSync(join(bin, name), 'utf8'),
    async quit() {
      const answer = await command('quit');
      const [code] = await exited;
      return { answer, code };
    },
  };
}

// Polls fn until it returns a truthy value (10 s at most).
export async function eventually(fn, what = 'condition') {
  const deadline = Date.now() + 10000;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
