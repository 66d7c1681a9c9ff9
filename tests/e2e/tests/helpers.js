import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// A program built by scripts/test.sh: the path in the environment variable, else the place in
// the sanitizer build.
function builtProgram(variable, ...relative) {
  const bin = process.env[variable] || join(root, 'build', 'asan', ...relative);
  if (!existsSync(bin)) throw new Error(`${relative.at(-1)} not found at ${bin}; build it first`);
  return bin;
}

// The corvane binary under test.
export const corvaneBin = () => builtProgram('CORVANE_BIN', 'src', 'app', 'corvane');

// The tool server over streamable HTTP without authentication.
export const mcpTestServerBin = () =>
  builtProgram('CORVANE_MCP_TESTSERVER', 'tests', 'mcp', 'corvane-mcp-testserver');

// The connection service driven through standard input.
export const serviceTestServerBin = () =>
  builtProgram('CORVANE_SERVICE_TESTSERVER', 'tests', 'service', 'corvane-service-testserver');

// The local authorisation server on a loopback port.
export const oauthTestServerBin = () =>
  builtProgram('CORVANE_OAUTH_TESTSERVER', 'tests', 'quickoauth', 'corvane-oauth-testserver');

// A file of the source tree's test fixtures.
export function fixturePath(name) {
  return join(root, 'tests', 'fixtures', name);
}
