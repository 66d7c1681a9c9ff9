import { existsSync } from 'node:fs';
import net from 'node:net';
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

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Posts one JSON-RPC message to an MCP endpoint as a bare client would: { status, headers,
// body }. headers are added (an Authorization, say); sessionId goes in "Mcp-Session-Id".
export async function postMCP(url, message, { headers = {}, sessionId } = {}) {
  const all = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers };
  if (sessionId) all['Mcp-Session-Id'] = sessionId;
  const response = await fetch(url, { method: 'POST', headers: all, body: JSON.stringify(message) });
  return { status: response.status, headers: response.headers, body: await response.text() };
}

// Opens an MCP session and leaves it, as a client that never says goodbye does; its id.
export async function openMCPSession(url, headers = {}) {
  const response = await postMCP(
    url,
    {
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'e2e-bare', version: '1' } },
    },
    { headers },
  );
  if (response.status !== 200) throw new Error(`initialize answered ${response.status}: ${response.body}`);
  return response.headers.get('mcp-session-id');
}

// The status of a ping in the session.
export async function pingMCP(url, sessionId, headers = {}) {
  return (await postMCP(url, { jsonrpc: '2.0', id: 2, method: 'ping' }, { headers, sessionId })).status;
}

// The tools listed with the default settings, in the order tools/list gives them.
export const DEFAULT_TOOLS = [
  'create_directory',
  'edit_block',
  'force_terminate',
  'get_config',
  'get_file_info',
  'list_allowed_directories',
  'list_directory',
  'list_sessions',
  'move_file',
  'read_file',
  'read_multiple_files',
  'read_process_output',
  'start_search',
  'write_file',
];
