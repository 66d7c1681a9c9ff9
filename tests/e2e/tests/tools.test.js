// The tool server through the official MCP client over standard input and output: the tool
// gate, the activity records and the core tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { DEFAULT_TOOLS, corvaneBin } from './helpers.js';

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

test('with defaults the file tools are shown but refused until a workspace is confirmed', () =>
  withServer(null, async ({ client, audit }) => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), DEFAULT_TOOLS);
    const read = tools.find((t) => t.name === 'read_file');
    assert.equal(read.description, 'Read contents from files and URLs.');
    assert.deepEqual(read.annotations, {
      readOnlyHint: true,
      destructiveHint: false,
      idempotentHint: false,
      openWorldHint: true,
    });

    const refused = await client.callTool({ name: 'read_file', arguments: { path: '/etc/hostname' } });
    assert.equal(refused.isError, true);
    assert.equal(
      text(refused),
      '请先在本地控制面板选择并确认工作目录；OAuth 认证不授予文件或终端访问权限。',
    );
    const records = audit();
    assert.deepEqual(
      records.map((r) => r.phase ?? r.action),
      ['connected', 'started', 'finished'],
    );
    assert.equal(records[2].verdict, 'ERROR');
  }));

test('files round-trip inside the confirmed workspace, within the 1 MiB limits', () =>
  withServer(open(), async ({ client, work }) => {
    const call = (name, args) => client.callTool({ name, arguments: args });
    const file = join(work, 'deep', 'note.txt');
    let r = await call('write_file', { path: file, content: 'hello ✓\n' });
    assert.equal(text(r), `Successfully wrote to ${file}`);
    r = await call('write_file', { path: file, content: 'again', mode: 'append' });
    assert.equal(r.isError, false);
    assert.equal(text(await call('read_file', { path: file })), 'hello ✓\nagain');

    const mib = 'm'.repeat(1048576);
    r = await call('write_file', { path: join(work, 'big'), content: mib });
    assert.equal(r.isError, false);
    assert.equal(text(await call('read_file', { path: join(work, 'big') })), mib);
    r = await call('write_file', { path: join(work, 'big'), content: mib + 'x' });
    assert.equal(r.isError, true);
    assert.equal(text(r), '单次写入内容不能超过 1MB');
    writeFileSync(join(work, 'bigger'), mib + 'x');
    r = await call('read_file', { path: join(work, 'bigger') });
    assert.equal(r.isError, true);
    assert.equal(text(r), '文件超过 1MB，请使用搜索或分段读取工具。');

    r = await call('list_directory', { path: work });
    assert.equal(text(r), 'big\nbigger\ndeep/');
    r = await call('read_file', { path: '/etc/hostname' });
    assert.equal(r.isError, true);
    assert.match(text(r), /^\[目录白名单拦截\]\n操作路径 ‘\/etc\/hostname’ 不在当前允许的工作空间白名单内！/);
  }));

test('execute_command: exit status, output limit and time limit', () =>
  withServer(open(), async ({ client, audit }) => {
    const run = (args) => client.callTool({ name: 'execute_command', arguments: args });
    let r = await run({ command: 'echo line; exit 3' });
    assert.equal(r.isError, true);
    assert.equal(text(r), 'line\n\n[Command failed: exit status 3]');

    r = await run({ command: 'head -c 20000 /dev/zero | tr "\\000" z' });
    assert.equal(r.isError, false);
    assert.equal(text(r), 'z'.repeat(8000));

    r = await run({ command: 'sleep 0.2; echo done', timeout_ms: 50 });
    assert.equal(text(r), 'done\n');

    const records = audit().filter((rec) => rec.action === 'tools/call');
    assert.deepEqual(
      records.map((rec) => [rec.tool, rec.verdict]),
      [
        ['execute_command', 'ERROR'],
        ['execute_command', 'ALLOWED'],
        ['execute_command', 'ALLOWED'],
      ],
    );
    assert.equal(records[1].reason, 'executed locally by guard');
  }));

test('destructive commands are refused while blocking is on, and not checked when off', async () => {
  const command = 'echo shutdown ' + 'x'.repeat(300);
  await withServer(open(), async ({ client, audit }) => {
    const r = await client.callTool({ name: 'execute_command', arguments: { command } });
    assert.equal(r.isError, true);
    assert.equal(
      text(r),
      '[安全防御拦截]\n该操作被本地安全系统阻断！\n原因：检测到高危系统破坏性指令。',
    );
    const blocked = audit().filter((rec) => rec.action === 'tools/call');
    assert.equal(blocked.length, 1);
    assert.equal(blocked[0].verdict, 'BLOCKED_DANGEROUS');
    assert.equal(blocked[0].target, command.slice(0, 200));
    assert.match(blocked[0].reason, /^Matched dangerous pattern: /);
  });
  await withServer(open({ dangerous_command_blocking: false }), async ({ client }) => {
    const r = await client.callTool({ name: 'execute_command', arguments: { command } });
    assert.equal(r.isError, false);
    assert.equal(text(r), command.slice(5) + '\n');
  });
});

// Resolves once the file holds a line, polling until the deadline.
async function readLine(file, deadlineMs = 30000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (existsSync(file)) {
      const content = readFileSync(file, 'utf8');
      if (content.endsWith('\n')) return content.trim();
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`${file} stayed empty`);
}

async function groupGone(pgid, deadlineMs = 30000) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    try {
      process.kill(-pgid, 0);
    } catch (err) {
      if (err.code === 'ESRCH') return true;
      throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

test('a cancelled execute_command loses its whole process group', () =>
  withServer(open(), async ({ client, work }) => {
    const pidFile = join(work, 'pid');
    const abort = new AbortController();
    const call = client.callTool(
      { name: 'execute_command', arguments: { command: `echo $$ > ${pidFile}; sleep 100 & sleep 100` } },
      undefined,
      { signal: abort.signal, timeout: 120000 },
    );
    const pgid = Number(await readLine(pidFile));
    assert.ok(pgid > 0);
    abort.abort();
    await assert.rejects(call);
    assert.equal(await groupGone(pgid), true);
    // The server still answers.
    const r = await client.callTool({ name: 'execute_command', arguments: { command: 'echo ok' } });
    assert.equal(text(r), 'ok\n');
  }));

test('a named pipe is refused at once, other calls go on, and SIGTERM still ends the program', () =>
  withServer(open(), async ({ client, work, audit, transport }) => {
    const pipe = join(work, 'pipe');
    execFileSync('mkfifo', [pipe]);
    // More calls at once than the program has workers for standard input: none may hold one.
    const calls = [];
    for (let i = 0; i < 3; i++) {
      calls.push(client.callTool({ name: 'read_file', arguments: { path: pipe } }));
      calls.push(client.callTool({ name: 'write_file', arguments: { path: pipe, content: 'x' } }));
    }
    calls.push(
      client.callTool({ name: 'edit_block', arguments: { file_path: pipe, old_string: 'a', new_string: 'b' } }),
      client.callTool({ name: 'read_multiple_files', arguments: { paths: [pipe] } }),
    );
    for (const r of await Promise.all(calls)) {
      assert.equal(r.isError, true);
      assert.match(text(r), /not a regular file or directory/);
    }
    const config = await client.callTool({ name: 'get_config', arguments: {} });
    assert.equal(config.isError, false);
    const reads = audit().filter((r) => r.action === 'tools/call' && r.tool === 'read_file');
    assert.deepEqual(
      reads.map((r) => [r.verdict, r.target]),
      [0, 1, 2].map(() => ['ERROR', pipe]),
    );

    const closed = new Promise((resolve) => {
      const previous = transport.onclose;
      transport.onclose = () => {
        previous?.();
        resolve();
      };
    });
    const pid = transport.pid;
    process.kill(pid, 'SIGTERM');
    await closed;
    assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' });
  }));

test('file tools: make, edit, search, move and read back', () =>
  withServer(open(), async ({ client, work }) => {
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      return { error: r.isError, text: text(r) };
    };
    assert.deepEqual(await call('create_directory', { path: join(work, 'src', 'lib') }), {
      error: false,
      text: '目录已创建',
    });
    const file = join(work, 'src', 'lib', 'app.txt');
    writeFileSync(file, 'alpha\r\nBeta gamma\nbeta\n');
    assert.deepEqual(
      await call('edit_block', { file_path: file, old_string: 'beta', new_string: 'delta' }),
      { error: false, text: '已替换 1 处' },
    );
    assert.deepEqual(
      await call('edit_block', { file_path: file, old_string: 'a', new_string: 'b' }),
      { error: true, text: '找到 6 个匹配，预期 1 个；未修改' },
    );

    const found = JSON.parse((await call('start_search', { path: work, pattern: 'BETA' })).text);
    assert.deepEqual(found, {
      results: [{ line: 2, path: file, text: 'Beta gamma' }],
      truncated: false,
      visited: 4,
    });
    const names = await call('start_search', { path: work, pattern: 'LIB', searchType: 'files' });
    assert.equal(names.text, JSON.stringify({ results: [{ path: join(work, 'src', 'lib') }], truncated: false, visited: 4 }));

    const moved = join(work, 'out', 'app.txt');
    assert.deepEqual(await call('move_file', { source: file, destination: moved }), {
      error: false,
      text: '文件已移动',
    });
    writeFileSync(file, 'new');
    assert.deepEqual(await call('move_file', { source: file, destination: moved }), {
      error: true,
      text: '目标已存在或不可访问，不覆盖',
    });
    const both = JSON.parse((await call('read_multiple_files', { paths: [moved, file] })).text);
    assert.deepEqual(both, { [file]: 'new', [moved]: 'alpha\r\nBeta gamma\ndelta\n' });

    const info = JSON.parse((await call('get_file_info', { path: moved })).text);
    assert.deepEqual(Object.keys(info), ['directory', 'modified', 'name', 'permissions', 'size']);
    assert.equal(info.name, 'app.txt');
    assert.equal(info.size, 24);
    assert.match(info.permissions, /^-rw-/);
    assert.match(info.modified, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/);
  }));

test('a terminal session round trip, and the session dies with the server', async () => {
  let pgid = 0;
  await withServer(open(), async ({ client, work }) => {
    const call = async (name, args) => {
      const r = await client.callTool({ name, arguments: args });
      return { error: r.isError, text: text(r) };
    };
    const started = JSON.parse(
      (await call('start_process', { command: 'while read line; do echo "got:$line"; done', timeout_ms: 500 }))
        .text,
    );
    assert.equal(started.timeout_ms, 1000);
    const quick = JSON.parse((await call('start_process', { command: 'read a; echo "[$a]"' })).text);
    assert.equal(quick.timeout_ms, 120000);
    assert.match(quick.session_id, /^[0-9a-f]{24}$/);
    assert.deepEqual(await call('interact_with_process', { session_id: quick.session_id, input: 'no ' }), {
      error: false,
      text: '输入已发送',
    });
    await call('interact_with_process', { session_id: quick.session_id, input: 'feed\n' });
    let out;
    for (const until = Date.now() + 30000; Date.now() < until; ) {
      out = JSON.parse((await call('read_process_output', { session_id: quick.session_id })).text);
      if (out.finished) break;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.deepEqual(out, { error: '', finished: true, output: '[no feed]\n' });

    const pidFile = join(work, 'pid');
    const stubborn = JSON.parse(
      (await call('start_process', { command: `trap '' TERM; echo $$ > ${pidFile}; sleep 100 | sleep 100` })).text,
    );
    pgid = Number(await readLine(pidFile));
    assert.equal(pgid, stubborn.pid);
    const list = JSON.parse((await call('list_sessions', {})).text);
    assert.equal(list.length, 3);
    assert.deepEqual(Object.keys(list[0]), ['finished', 'pid', 'session_id', 'started']);
    assert.deepEqual(await call('read_process_output', { session_id: 'ffffffffffffffffffffffff' }), {
      error: true,
      text: '找不到当前程序创建的会话',
    });
  });
  // Closing the client ends the program, which kills every session's process group.
  assert.ok(pgid > 0);
  assert.equal(await groupGone(pgid), true);
});
