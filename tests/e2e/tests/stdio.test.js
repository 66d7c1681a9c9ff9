import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { DEFAULT_TOOLS, corvaneBin } from './helpers.js';

function withDataDir(fn) {
  return async () => {
    const data = mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
    try {
      await fn(data);
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  };
}

// A corvane -mode stdio child spoken to line by line, without an MCP client in between.
class RawServer {
  constructor(data) {
    this.child = spawn(corvaneBin(), ['-mode', 'stdio'], {
      env: { ...process.env, HALYARD_DATA_DIR: data },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.stderr = '';
    this.waiters = [];
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.stdout += chunk;
      this.waiters = this.waiters.filter((w) => !w());
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.child, 'exit');
  }

  lines() {
    return this.stdout.split('\n').slice(0, -1).map((l) => JSON.parse(l));
  }

  send(text) {
    this.child.stdin.write(text);
  }

  // Resolves once n complete lines have been written.
  waitForLines(n) {
    return new Promise((resolve) => {
      const check = () => {
        if (this.stdout.split('\n').length - 1 >= n) {
          resolve(this.lines());
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  async exitCode() {
    const [code, signal] = await this.exited;
    return { code, signal };
  }
}

const initialize = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } },
});

test(
  'the official client initializes, lists the tools and reads the configuration',
  withDataDir(async (data) => {
    const transport = new StdioClientTransport({
      command: corvaneBin(),
      args: ['-mode', 'stdio'],
      env: { ...process.env, HALYARD_DATA_DIR: data },
      stderr: 'pipe',
    });
    const client = new Client({ name: 'e2e', version: '1.0.0' });
    await client.connect(transport);
    try {
      assert.deepEqual(client.getServerVersion(), { name: 'Tessellon', version: '1.0.1' });
      assert.equal(client.getServerCapabilities().tools.listChanged, true);

      const { tools } = await client.listTools();
      assert.deepEqual(tools.map((t) => t.name), DEFAULT_TOOLS);
      const views = ['get_config', 'list_allowed_directories'];
      for (const tool of tools.filter((t) => views.includes(t.name))) {
        assert.deepEqual(tool.inputSchema, { type: 'object', properties: {} });
        assert.deepEqual(tool.annotations, {
          readOnlyHint: false,
          destructiveHint: true,
          idempotentHint: false,
          openWorldHint: true,
        });
      }

      const config = await client.callTool({ name: 'get_config', arguments: {} });
      assert.equal(config.isError, false);
      assert.deepEqual(config.content, [
        {
          type: 'text',
          text:
            'strict_whitelist_mode=true\nfile_tools_enabled=true\nterminal_tools_enabled=true\n' +
            'high_risk_tools_enabled=false\ndangerous_command_blocking=true\nworkspace_whitelist=\n  ',
        },
      ]);
      const dirs = await client.callTool({ name: 'list_allowed_directories', arguments: {} });
      assert.deepEqual(dirs.content, [{ type: 'text', text: '' }]);
      await client.ping();
    } finally {
      await client.close();
    }
  }),
);

test(
  'closing standard input ends the program with status 0',
  withDataDir(async (data) => {
    const server = new RawServer(data);
    server.send(initialize + '\n');
    await server.waitForLines(1);
    server.child.stdin.end();
    assert.deepEqual(await server.exitCode(), { code: 0, signal: null });
    assert.equal(server.lines().length, 1);
  }),
);

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(
    `${signal} while serving ends the program with status 0`,
    withDataDir(async (data) => {
      const server = new RawServer(data);
      server.send(initialize + '\n');
      await server.waitForLines(1);
      server.child.kill(signal);
      assert.deepEqual(await server.exitCode(), { code: 0, signal: null });
    }),
  );
}

test(
  'bad input gets the protocol error and the next line still works',
  withDataDir(async (data) => {
    const server = new RawServer(data);
    server.send(initialize + '\n');
    server.send('{"jsonrpc":"2.0","id":2,\n');
    server.send('[1,2]\n');
    server.send('"just a string"\n');
    server.send('{"jsonrpc":"2.0","id":3,"method":"no/such/method"}\n');
    server.send('{"jsonrpc":"2.0","method":"no/such/notification"}\n');
    server.send('x'.repeat(17 * 1024 * 1024) + '\n');
    server.send('{"jsonrpc":"2.0","id":4,"method":"ping"}\n');
    const lines = await server.waitForLines(7);
    server.child.stdin.end();
    assert.deepEqual(await server.exitCode(), { code: 0, signal: null });

    assert.equal(lines.length, 7);
    assert.equal(lines[0].result.protocolVersion, '2025-06-18');
    const errors = lines.slice(1, 6).map((l) => [l.id, l.error.code]);
    assert.deepEqual(errors, [
      [null, -32700],
      [null, -32600],
      [null, -32600],
      [3, -32601],
      [null, -32600],
    ]);
    assert.match(lines[5].error.data, /16777216 bytes/);
    assert.deepEqual(lines[6], { jsonrpc: '2.0', id: 4, result: {} });
    // Diagnostics go to standard error behind the local date and time.
    assert.match(server.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} message larger than/m);
  }),
);
