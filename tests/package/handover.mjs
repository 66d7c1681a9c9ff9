// The user service's copy of corvane (the unit's command line) and the desktop application's copy
// hand over to each other in both orders: one copy serves afterwards, the one that left ended
// with status 0 (so the service manager does not start it again), and no setting is lost.
// Runs on a private X server (run_under_xvfb.sh), which also gives both copies one cache folder
// and so one start-up lock, as they share it in a user's session.
// Environment: CORVANE_SOURCE_DIR, CORVANE_BIN, TESSELLON_SHELL (the built programs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  awaitApplicationPanel, listeners, makeDataDir, panel, panelPID, readConfig, startApplication,
  startProgram, waitFor,
} from './support.mjs';

const source = process.env.CORVANE_SOURCE_DIR;
const corvane = process.env.CORVANE_BIN;
const shell = process.env.TESSELLON_SHELL;

const unitTemplate = () => readFileSync(join(source, 'packaging', 'linux', 'corvane.service.in'), 'utf8');

// What the service manager runs: the unit's ExecStart with the program built here.
function unitCommand() {
  const line = unitTemplate().split('\n').find((l) => l.startsWith('ExecStart='));
  const [command, ...args] = line.slice('ExecStart='.length).trim().split(/\s+/);
  assert.equal(command, '@CORVANE_BIN@');
  return { command: corvane, args };
}

const analyze = spawnSync('systemd-analyze', ['--version']).status === 0;
test('systemd accepts the unit', { skip: !analyze && 'systemd-analyze is missing' }, (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'corvane-unit-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const unit = join(dir, 'corvane.service');
  writeFileSync(unit, unitTemplate().replace('@CORVANE_BIN@', corvane));
  // A user manager's check needs only the private runtime folder that run_under_xvfb.sh made.
  const check = spawnSync('systemd-analyze', ['verify', '--user', unit], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  assert.equal(check.stderr, '', 'no directive is unknown or ignored');
});

function startService(t, dirs) {
  const { command, args } = unitCommand();
  const service = startProgram(t, command, args, { HALYARD_DATA_DIR: dirs.data });
  service.serving = waitFor('the service\'s panel', async () => {
    if (service.exit) throw new Error(`the service ended (${JSON.stringify(service.exit)}):\n${service.stderr}`);
    return (await panelPID(dirs.dashboardPort)) === service.child.pid;
  });
  return service;
}

// Exactly one process serves both the panel and the MCP endpoint.
function assertOneServingCopy(dirs, pid) {
  assert.deepEqual(listeners(dirs.dashboardPort), [pid]);
  assert.deepEqual(listeners(dirs.port), [pid]);
}

async function confirmFolder(dirs, api, name) {
  const folder = join(dirs.base, name);
  mkdirSync(folder);
  const current = (await api.status()).config.workspace_whitelist ?? [];
  await api.post('/api/workspace/authorize', { workspace_whitelist: [...current, folder], confirm: true });
  return folder;
}

test('the application started while the service serves takes over', async (t) => {
  const dirs = await makeDataDir(t);
  const service = startService(t, dirs);
  await service.serving;
  const before = await panel(dirs.panelURL);
  const folder = await confirmFolder(dirs, before, 'from-service');
  const terminals = !(await before.status()).config.terminal_tools_enabled;
  await before.post('/api/config', { terminal_tools_enabled: terminals });

  const app = await startApplication(t, shell, dirs.data);
  const backend = await awaitApplicationPanel(app, dirs);

  assert.deepEqual(await service.exited, { code: 0, signal: null }, service.stderr);
  assertOneServingCopy(dirs, backend);
  const config = (await (await panel(dirs.panelURL)).status()).config;
  assert.ok(config.workspace_whitelist.includes(folder), JSON.stringify(config));
  assert.equal(config.workspace_confirmed, true);
  assert.equal(config.terminal_tools_enabled, terminals);

  app.child.kill('SIGTERM');
  assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr);
  assert.deepEqual(listeners(dirs.dashboardPort), [], 'the application stopped its backend');
});

test('the service started while the application serves takes over, and stops cleanly', async (t) => {
  const dirs = await makeDataDir(t);
  const app = await startApplication(t, shell, dirs.data);
  const backend = await awaitApplicationPanel(app, dirs);
  const before = await panel(dirs.panelURL);
  const folder = await confirmFolder(dirs, before, 'from-application');
  const highRisk = !(await before.status()).config.high_risk_tools_enabled;
  await before.post('/api/config', { high_risk_tools_enabled: highRisk });

  const service = startService(t, dirs);
  await service.serving;

  // The replaced backend ended with status 0, and the application with it, without a dialog.
  assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr);
  await waitFor('the replaced backend to be gone', () => !listeners(dirs.port).includes(backend));
  assertOneServingCopy(dirs, service.child.pid);
  const config = (await (await panel(dirs.panelURL)).status()).config;
  assert.ok(config.workspace_whitelist.includes(folder), JSON.stringify(config));
  assert.equal(config.high_risk_tools_enabled, highRisk);
  assert.equal(readConfig(dirs.data).high_risk_tools_enabled, highRisk);

  // What stopping the unit does: SIGTERM to the program, which ends with status 0.
  service.child.kill('SIGTERM');
  assert.deepEqual(await service.exited, { code: 0, signal: null }, service.stderr);
});
