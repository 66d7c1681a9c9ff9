// The tool server through the official MCP client over standard input and output: the tool
// gate, the activity records and the core tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { corvaneBin } from './helpers.js';

// A fresh data directory (with config.json when settings are given) and a corvane -mode stdio
// child behind the official client.
async function withServer(settings, fn) {
  const data = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-e2e-')));
  const work = realpathSync(mkdtempSync(join(tmpdir(), 'corvane-work-')));
  if (settings) {
    writeFileSync(join(data, 'config.json'), JSON.stringify(settings(work)));
  }
  const transport = new StdioClientTransport({
    command: corvaneBin(),
    args: ['-mode', 'stdio'],
    env: { ...process.env, HALYARD_DATA_DIR: data },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'e2e', version: '1.0.0' });
  await client.connect(transport);
  const audit = () => {
    const file = join(data, 'audit.log');
    if (!existsSync(file)) return [];
    const text = readFileSync(file, 'utf8');
    assert.ok(text === '' || text.endsWith('\n'));
    return text.split('\n').slice(0, -1).map((line) => JSON.parse(line));
  };
  try {
    await fn({ client, data, work, audit, transport });
  } finally {
    await client.close();
    rmSync(data, { recursive: true, force: true });
    rmSync(work, { recursive: true, force: true });
  }
}

// A confirmed whitelist of the work directory, high-risk tools on.
const open = (overrides = {}) => (work) => ({
  workspace_whitelist: [work],
  workspace_confirmed: true,
  strict_whitelist_mode: true,
  high_risk_tools_enabled: true,
  dangerous_command_blocking: true,
  ...overrides,
});

const text = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};

test('every call leaves a started and a finished record under one operation id', () =>
  withServer(null, async ({ client, audit }) => {
    const connected = audit();
    assert.equal(connected.length, 1);
    assert.equal(connected[0].phase, 'connected');
    assert.equal(connected[0].client_name, 'e2e');
    assert.equal(connected[0].client_version, '1.0.0');

    await client.callTool({ name: 'get_config', arguments: { path: '/tmp', command: 'ls' } });
    await client.callTool({ name: 'list_allowed_directories', arguments: {} });
    const records = audit().slice(1);
    assert.deepEqual(
      records.map((r) => [r.phase ?? r.action, r.tool, r.verdict]),
      [
        ['started', 'get_config', 'RUNNING'],
        ['tools/call', 'get_config', 'ALLOWED'],
        ['finished', 'get_config', 'SUCCESS'],
        ['started', 'list_allowed_directories', 'RUNNING'],
        ['tools/call', 'list_allowed_directories', 'ALLOWED'],
        ['finished', 'list_allowed_directories', 'SUCCESS'],
      ],
    );
    for (const [started, finished] of [[records[0], records[2]], [records[3], records[5]]]) {
      assert.match(started.operation_id, /^[A-Z2-7]{26}$/);
      assert.equal(finished.operation_id, started.operation_id);
      assert.equal(finished.started_at, started.started_at);
      assert.match(started.started_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z$/);
      assert.equal(started.client_name, 'e2e');
      assert.equal(typeof finished.duration_ms, 'number');
    }
    assert.notEqual(records[0].operation_id, records[3].operation_id);
    assert.equal(records[0].target, 'path=/tmp · command=ls');
  }));

test('a hidden tool answers like an unknown one and leaves no record', () =>
  withServer(null, async ({ client, audit }) => {
    const before = audit().length;
    for (const name of ['execute_command', 'no_such_tool']) {
      await assert.rejects(client.callTool({ name, arguments: { command: 'true' } }), (err) => {
        assert.equal(err.code, -32602);
        assert.match(err.message, new RegExp(`tool '${name}' not found: tool not found`));
        return true;
      });
    }
    assert.equal(audit().length, before);
  }));
