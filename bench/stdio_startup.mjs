// Startup-to-initialize time and idle memory of `corvane -mode stdio`.
//
//   node bench/stdio_startup.mjs path/to/corvane [runs]
//
// Each run starts the program with a fresh data directory, sends initialize at once and takes
// the time until the reply line arrives; after the last run the program idles for a second and
// its resident set size is read from /proc (Linux).
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.argv[2];
const runs = Number(process.argv[3] || 20);
if (!bin) {
  console.error('usage: node bench/stdio_startup.mjs CORVANE [RUNS]');
  process.exit(2);
}
const initialize = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
});

function once(keepAlive) {
  return new Promise((resolve, reject) => {
    const data = mkdtempSync(join(tmpdir(), 'corvane-bench-'));
    const start = process.hrtime.bigint();
    const child = spawn(bin, ['-mode', 'stdio'], { env: { ...process.env, HALYARD_DATA_DIR: data } });
    let out = '';
    child.stdout.on('data', async (chunk) => {
      out += chunk;
      if (!out.includes('\n')) return;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      let rssKiB = null;
      if (keepAlive) {
        await new Promise((r) => setTimeout(r, 1000));
        const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
        rssKiB = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
      }
      child.stdin.end();
      child.on('exit', () => {
        rmSync(data, { recursive: true, force: true });
        resolve({ ms, rssKiB });
      });
    });
    child.on('error', reject);
    child.stdin.write(initialize + '\n');
  });
}

const times = [];
for (let i = 0; i < runs; i++) times.push((await once(false)).ms);
const { rssKiB } = await once(true);
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`startup to initialize reply: median ${median.toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times[times.length - 1].toFixed(1)} ms over ${runs} runs`);
console.log(`idle RSS after initialize: ${(rssKiB / 1024).toFixed(1)} MiB`);
