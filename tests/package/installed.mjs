// The installed package as a user meets it: MCP clients configured as the README shows, and the
// desktop application opened from the PATH. Runs on a private X server (run_under_xvfb.sh).
// Environment: CORVANE_SOURCE_DIR, CORVANE_PACKAGE_VERSION (the installed package's version).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import {
  awaitApplicationPanel, executableOf, listeners, makeDataDir, startApplication, startProgram,
  waitFor,
} from './support.mjs';

const source = process.env.CORVANE_SOURCE_DIR;
const require = createRequire(join(source, 'tests', 'e2e', 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { StreamableHTTPClientTransport } = require('@modelcontextprotocol/sdk/client/streamableHttp.js');

const installedBackend = '/usr/lib/tessellon/backend/corvane';

// The JSON blocks of the README's section on MCP clients, in order.
function readmeClientEntries() {
  const readme = readFileSync(join(source, 'README.md'), 'utf8');
  const section = readme.split(/^## /m).find((s) => s.startsWith('Connect an MCP client'));
  assert.ok(section, 'the README has the section "Connect an MCP client"');
  return [...section.matchAll(/```json\n([\s\S]*?)```/g)].map((m) => JSON.parse(m[1]).mcpServers.corvane);
}

test('a stdio client configured as the README shows starts the installed corvane', async (t) => {
  const dirs = await makeDataDir(t);
  const entry = readmeClientEntries().find((e) => e.command);
  const client = new Client({ name: 'package-test', version: '1' });
  await client.connect(new StdioClientTransport({
    command: entry.command,
    args: entry.args,
    env: { ...process.env, HALYARD_DATA_DIR: dirs.data },
    stderr: 'ignore',
  }));
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: 'Tessellon', version: process.env.CORVANE_PACKAGE_VERSION });
  const { tools } = await client.listTools();
  assert.ok(tools.some((tool) => tool.name === 'read_file'), JSON.stringify(tools.map((x) => x.name)));
});

test('an HTTP client configured as the README shows reaches the installed service', async (t) => {
  const secret = 'package-test-secret-path-0123456789';
  const dirs = await makeDataDir(t, { secret_path: secret });
  const unit = readFileSync('/usr/lib/systemd/user/corvane.service', 'utf8');
  const [command, ...args] = unit.match(/^ExecStart=(.*)$/m)[1].trim().split(/\s+/);
  const service = startProgram(t, command, args, { HALYARD_DATA_DIR: dirs.data });
  await waitFor('the MCP endpoint', () => {
    if (service.exit) throw new Error(`corvane ended (${JSON.stringify(service.exit)}):\n${service.stderr}`);
    return listeners(dirs.port).length > 0;
  });

  const entry = readmeClientEntries().find((e) => e.url);
  const fill = (text) => text.replaceAll('<secret_path>', secret).replace(':18927/', `:${dirs.port}/`);
  const headers = Object.fromEntries(Object.entries(entry.headers).map(([k, v]) => [k, fill(v)]));
  const client = new Client({ name: 'package-test', version: '1' });
  await client.connect(new StreamableHTTPClientTransport(new URL(fill(entry.url)), { requestInit: { headers } }));
  const result = await client.callTool({ name: 'get_config', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result));
  await client.close();

  service.child.kill('SIGTERM');
  assert.deepEqual(await service.exited, { code: 0, signal: null }, service.stderr);
});

test('the installed application starts the installed backend and shows its panel', async (t) => {
  const dirs = await makeDataDir(t);
  const app = await startApplication(t, 'tessellon-shell', dirs.data);
  const backend = await awaitApplicationPanel(app, dirs);
  assert.equal(executableOf(backend), installedBackend);

  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr);
  assert.deepEqual(listeners(dirs.dashboardPort), [], 'the application stopped its backend');
});
