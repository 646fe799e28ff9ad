// The official MCP TypeScript SDK as the client of `ruridez-evu mcp`: it
// checks our protocol version reply during the handshake, validates the tool
// list against the protocol's schema and parses every call result.
//
// Run: RZ_BIN=... RZ_FIXTURE_BIN=... node --test client.test.mjs
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.error(`${here}/node_modules is missing: run scripts/install-deps (npm ci) first`);
  process.exit(1);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await import('@modelcontextprotocol/sdk/client/stdio.js');

function binary(name) {
  const path = process.env[name];
  if (!path) {
    console.error(`${name} is not set (run through ctest)`);
    process.exit(1);
  }
  return path;
}

// A sanitized server halts on a finding, as the test's own processes do.
const sanitizerOptions = Object.fromEntries(
  ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS', 'LSAN_OPTIONS']
    .filter((name) => process.env[name] !== undefined)
    .map((name) => [name, process.env[name]]));

// One server process with a private HOME, and an SDK client connected to it.
async function connect(program) {
  const home = mkdtempSync(join(tmpdir(), 'rz-mcp-sdk-'));
  const transport = new StdioClientTransport({
    command: program,
    args: ['mcp'],
    env: { HOME: home, PATH: '/usr/local/bin:/usr/bin:/bin', TZ: 'UTC', TAVRI_AUTH_URL: 'http://127.0.0.1:9', ...sanitizerOptions },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'rz-peer-test', version: '1.0.0' });
  await client.connect(transport);
  return {
    client,
    stderr: () => stderr,
    close: async () => {
      await client.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

const text = (result) => result.content.find((c) => c.type === 'text')?.text;

test('release program', async (t) => {
  const s = await connect(binary('RZ_BIN'));
  try {
    await t.test('handshake names the server and offers tools', () => {
      assert.deepEqual(s.client.getServerVersion(), { name: 'tavri-cli-mcp', version: '1.0.0' });
      assert.ok(s.client.getServerCapabilities()?.tools, 'tools capability');
    });

    await t.test('tool list', async () => {
      const { tools } = await s.client.listTools();
      const names = new Set(tools.map((tool) => tool.name));
      for (const want of ['auth_login', 'auth_logout', 'auth_status', 'login', 'furnel', 'qorb', 'mervane', 'lumbra']) {
        assert.ok(names.has(want), `tool ${want}`);
      }
      for (const bad of ['help', 'completion', 'mcp', 'auth']) assert.ok(!names.has(bad), `no tool ${bad}`);
      for (const tool of tools) {
        assert.equal(tool.inputSchema.type, 'object', tool.name);
        assert.equal(tool.inputSchema.properties.args.type, 'array', tool.name);
        assert.ok(!('help' in tool.inputSchema.properties), tool.name);
      }
    });

    await t.test('a shell command fails on the output flag', async () => {
      const r = await s.client.callTool({ name: 'auth_status', arguments: {} });
      assert.equal(r.isError, true);
      assert.match(text(r), /^unknown shorthand flag: 'o' in -o/);
    });

    await t.test('a tree root succeeds without output', async () => {
      const r = await s.client.callTool({ name: 'furnel', arguments: {} });
      assert.ok(!r.isError, text(r));
      assert.equal(text(r), 'Command executed successfully.');
    });

    await t.test('ping', async () => {
      assert.deepEqual(await s.client.ping(), {});
    });

    await t.test('a call aborted while its service is silent lets the next request through', async () => {
      // A service that takes the connection and never answers: the call
      // would otherwise wait for its two-minute deadline.
      const held = [];
      const silent = createServer((socket) => held.push(socket));
      await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
      try {
        const connected = new Promise((resolve) => silent.once('connection', resolve));
        const abort = new AbortController();
        const call = s.client.callTool(
          {
            name: 'qorb_bucket_list',
            arguments: { 'api-endpoint': `http://127.0.0.1:${silent.address().port}`, token: 'T', timeout: '2m' },
          },
          undefined,
          { signal: abort.signal });
        await connected;
        abort.abort(new Error('given up'));
        await assert.rejects(call, /given up/);
        // The bound is only the failure line of a server that waits for the
        // aborted call's deadline.
        assert.deepEqual(await s.client.ping({ timeout: 10000 }), {});
        const r = await s.client.callTool({ name: 'furnel', arguments: {} }, undefined, { timeout: 10000 });
        assert.equal(text(r), 'Command executed successfully.');
      } finally {
        for (const socket of held) socket.destroy();
        silent.close();
      }
    });
  } finally {
    await s.close();
  }
});

test('fixture program', async (t) => {
  const s = await connect(binary('RZ_FIXTURE_BIN'));
  try {
    await t.test('argument values arrive as flag words', async () => {
      const r = await s.client.callTool({
        name: 'fixture_flags',
        arguments: { bool: false, int: 1000000, list: ['a', 'b'], args: ['p'] },
      });
      assert.ok(!r.isError, text(r));
      const flags = JSON.parse(text(r));
      assert.equal(flags.bool, 'false');
      assert.equal(flags.int, '1000000');
      assert.equal(flags.list, '[a,b]');
      assert.deepEqual(flags.args, ['p']);
    });

    await t.test('calls sent together all come back whole', async () => {
      const [slow, big, fast] = await Promise.all([
        s.client.callTool({ name: 'fixture_sleep', arguments: { args: ['200'] } }),
        s.client.callTool({ name: 'fixture_bytes', arguments: { args: ['500000'] } }),
        s.client.callTool({ name: 'fixture_print', arguments: { args: ['fast'] } }),
      ]);
      assert.equal(text(slow), 'slept\n');
      assert.equal(text(big).length, 500000);
      assert.equal(text(fast), 'fast\n');
    });

    await t.test('a command ending the process is an error result and the server goes on', async () => {
      const r = await s.client.callTool({ name: 'fixture_exit', arguments: { args: ['3'] } });
      assert.equal(r.isError, true);
      assert.match(text(r), /^exit status 3\n/);
      const { tools } = await s.client.listTools();
      assert.ok(tools.length > 0);
    });

    await t.test('an unknown tool is a protocol error', async () => {
      await assert.rejects(s.client.callTool({ name: 'no_such_tool', arguments: {} }), /-32602/);
    });
  } finally {
    await s.close();
  }
  assert.doesNotMatch(s.stderr(), /MCP Server error/);
});
