import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { corvaneBin } from './helpers.js';

test('version line wins over every other option', () => {
  const data = mkdtempSync(join(tmpdir(), 'corvane-e2e-'));
  try {
    const r = spawnSync(corvaneBin(), ['-mode=bogus', '-version'], {
      env: { ...process.env, HALYARD_DATA_DIR: data },
      encoding: 'utf8',
    });
    assert.equal(r.status, 0);
    assert.equal(r.stdout, 'corvane 1.0.1\n');
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});
