// Drives `ai-korvel start-mcp` with the official MCP TypeScript SDK client: handshake, the tool
// list, one call of every tool, a clean exit at end of input, then the audit log's hash chain.
//
// Usage: node mcp_client_test.mjs <path of ai-korvel>   (or KORVEL_BINARY in the environment)
// Exits 0 on success; otherwise prints what failed and exits 1.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const EXPECTED_TOOLS = [
  'get_project_context',
  'search_symbols',
  'get_impact_graph',
  'get_symbol_info',
  'get_file_content',
  'get_user_context',
  'push_to_master_brain',
  'query_master_brain',
];

// Valid arguments for each tool, in list order; the vault query finds what the push stored.
const CALLS = [
  ['get_project_context', {}],
  ['search_symbols', { query: 'korvel' }],
  ['get_impact_graph', { symbol: 'main' }],
  ['get_symbol_info', { name: 'main' }],
  ['get_file_content', { path: 'main' }],
  ['get_user_context', { tab_id: 'sdk-tab', topic: 'end-to-end check', llm: 'sdk' }],
  ['push_to_master_brain', { title: 'Stdio transport check', content: 'The SDK client talks to start-mcp over pipes.' }],
  ['query_master_brain', { query: 'stdio transport', limit: 3 }],
];

const GENESIS = '0'.repeat(64);

class Failure extends Error {}

function check(condition, message) {
  if (!condition) throw new Failure(message);
}

// A project folder made the way users make one.
function makeProject(binary, project, env) {
  const init = spawnSync(binary, ['init'], { cwd: project, env, input: '', encoding: 'utf8' });
  check(init.status === 0, `init failed (${init.status}): ${init.stderr}`);
}

// Compact JSON with object keys in ascending order at every depth, as the audit hash takes it.
function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

function checkAuditChain(logPath, expectedTools) {
  check(fs.existsSync(logPath), `no audit log at ${logPath}`);
  const text = fs.readFileSync(logPath, 'utf8');
  check(text.endsWith('\n'), 'audit log does not end with a line end');
  const lines = text.slice(0, -1).split('\n');
  let previous = GENESIS;
  lines.forEach((line, i) => {
    let entry;
    try {
      entry = JSON.parse(line);
    } catch (error) {
      throw new Failure(`audit line ${i + 1} does not parse: ${error.message}`);
    }
    check(entry.previous_hash === previous, `audit line ${i + 1}: previous_hash ${entry.previous_hash}, expected ${previous}`);
    const input =
      entry.id + entry.timestamp + entry.session_id + entry.tool + canonicalJson(entry.params) +
      String(entry.response_bytes) + String(entry.duration_ms) + entry.project + entry.previous_hash;
    const hash = createHash('sha256').update(input, 'utf8').digest('hex');
    check(entry.hash === hash, `audit line ${i + 1}: hash ${entry.hash}, recomputed ${hash}`);
    previous = entry.hash;
  });
  const tools = lines.map((line) => JSON.parse(line).tool);
  check(JSON.stringify(tools) === JSON.stringify(expectedTools), `audited tools ${JSON.stringify(tools)}`);
}

async function main() {
  const binary = process.argv[2] ?? process.env.KORVEL_BINARY;
  check(binary, 'usage: node mcp_client_test.mjs <path of ai-korvel>');
  check(fs.existsSync(binary), `no executable at ${binary}`);

  const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-sdk-')));
  const home = path.join(scratch, 'home');
  const project = path.join(scratch, 'project');
  for (const dir of [home, project, path.join(scratch, 'xdg')]) fs.mkdirSync(dir, { recursive: true });
  const env = { HOME: home, XDG_CONFIG_HOME: path.join(scratch, 'xdg'), NO_COLOR: '1', PATH: process.env.PATH ?? '/usr/bin:/bin' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  let passed = false;
  try {
    makeProject(binary, project, env);
    // The index and vault tools read the audit log's home; a log left by init would shift the chain.
    fs.rmSync(path.join(home, '.korvel', 'audit.log'), { force: true });

    const transport = new StdioClientTransport({ command: binary, args: ['start-mcp'], cwd: project, env, stderr: 'pipe' });
    let serverErr = '';
    transport.stderr?.on('data', (chunk) => {
      serverErr += chunk;
    });
    const client = new Client({ name: 'korvel-sdk-test', version: '1.0.0' });
    await client.connect(transport);
    const exited = new Promise((resolve) => transport._process?.once('exit', (code, signal) => resolve({ code, signal })));

    const info = client.getServerVersion();
    check(info?.name === 'ai-korvel-mcp' && info?.version === '1.0.0', `server info ${JSON.stringify(info)}`);

    const { tools } = await client.listTools();
    const names = tools.map((tool) => tool.name);
    check(JSON.stringify(names) === JSON.stringify(EXPECTED_TOOLS), `tools/list names ${JSON.stringify(names)}`);
    for (const tool of tools) {
      check(tool.inputSchema?.type === 'object', `${tool.name}: inputSchema ${JSON.stringify(tool.inputSchema)}`);
    }

    const texts = {};
    for (const [name, args] of CALLS) {
      const result = await client.callTool({ name, arguments: args });
      check(!result.isError, `${name} reported an error: ${JSON.stringify(result)}`);
      check(Array.isArray(result.content) && result.content.length === 1, `${name}: content ${JSON.stringify(result.content)}`);
      const [item] = result.content;
      check(item.type === 'text' && typeof item.text === 'string' && item.text.length > 0, `${name}: ${JSON.stringify(item)}`);
      texts[name] = item.text;
    }
    check(texts.get_project_context.startsWith('# KORVEL ACTIVE WORKSPACE CONTEXT'), `get_project_context: ${texts.get_project_context}`);
    check(texts.push_to_master_brain.startsWith('✓ Memory contributed to Master Brain'), `push: ${texts.push_to_master_brain}`);
    check(texts.query_master_brain.includes('### Stdio transport check'), `query: ${texts.query_master_brain}`);

    await client.close();
    const { code, signal } = await exited;
    check(code === 0, `start-mcp ended with code ${code} signal ${signal}; stderr:\n${serverErr}`);
    check(serverErr.startsWith('  [MCP] Starting Model Context Protocol (MCP) server over stdio...\n'), `stderr: ${serverErr}`);

    checkAuditChain(path.join(home, '.korvel', 'audit.log'), EXPECTED_TOOLS);
    passed = true;
    console.log(`ok: ${EXPECTED_TOOLS.length} tools listed and called through the MCP SDK; audit chain intact`);
  } finally {
    if (passed) fs.rmSync(scratch, { recursive: true, force: true });
    else console.error(`scratch folder kept: ${scratch}`);
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`FAIL: ${error instanceof Failure ? error.message : error?.stack ?? error}`);
    process.exit(1);
  },
);
