import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// The corvane binary under test: $CORVANE_BIN, else the sanitizer build of scripts/test.sh.
export function corvaneBin() {
  const bin = process.env.CORVANE_BIN || join(root, 'build', 'asan', 'src', 'app', 'corvane');
  if (!existsSync(bin)) throw new Error(`corvane binary not found at ${bin}; build it first`);
  return bin;
}

// The test server that serves the tool server over streamable HTTP: $CORVANE_MCP_TESTSERVER,
// else the sanitizer build of scripts/test.sh.
export function mcpTestServerBin() {
  const bin =
    process.env.CORVANE_MCP_TESTSERVER ||
    join(root, 'build', 'asan', 'tests', 'mcp', 'corvane-mcp-testserver');
  if (!existsSync(bin)) throw new Error(`corvane-mcp-testserver not found at ${bin}; build it first`);
  return bin;
}

// The local authorisation server on a loopback port: $CORVANE_OAUTH_TESTSERVER, else the
// sanitizer build of scripts/test.sh.
export function oauthTestServerBin() {
  const bin =
    process.env.CORVANE_OAUTH_TESTSERVER ||
    join(root, 'build', 'asan', 'tests', 'quickoauth', 'corvane-oauth-testserver');
  if (!existsSync(bin)) throw new Error(`corvane-oauth-testserver not found at ${bin}; build it first`);
  return bin;
}
