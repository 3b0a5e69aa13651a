// Drives `ai-korvel start-mcp` with the official MCP TypeScript SDK client: handshake, the tool
// list, one call of every tool, ping and notifications (neither may raise an error in the
// client), get_file_content of files as they are now or as stored, a clean exit at end of input,
// then the audit log's hash chain.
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

// A project folder made the way users make one, its source files indexed by power-up.
function makeProject(binary, project, env) {
  const init = spawnSync(binary, ['init'], { cwd: project, env, input: '', encoding: 'utf8' });
  check(init.status === 0, `init failed (${init.status}): ${init.stderr}`);
  const powerUp = spawnSync(binary, ['power-up', '.'], { cwd: project, env, input: '', encoding: 'utf8' });
  check(powerUp.status === 0, `power-up failed (${powerUp.status}): ${powerUp.stderr}`);
}

// Python source of about `bytes` bytes, each line numbered so that any cut shows.
function pythonSource(name, bytes) {
  let text = '';
  for (let i = 0; text.length < bytes; ++i) text += `${name}_${String(i).padStart(5, '0')} = ${i}  # filler line\n`;
  return text.slice(0, bytes);
}

const NOTE = 'Note: Content truncated to 16384 characters for token efficiency.\n';
const STORED_NOTE = 'Note: The file cannot be read now; this is the indexed copy, truncated to 8192 characters.\n';

// The content between the fences of a get_file_content answer, and which note it has.
function fileAnswer(text) {
  const open = text.indexOf('\n```\n');
  const close = text.lastIndexOf('\n```\n');
  check(open >= 0 && close > open, `not a file answer: ${text.slice(0, 200)}`);
  const head = text.slice(0, open + 1);
  return { body: text.slice(open + 5, close), noted: head.includes(NOTE), storedNote: head.includes(STORED_NOTE) };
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
  const src = path.join(project, 'src');
  fs.mkdirSync(src, { recursive: true });
  const files = {
    big: pythonSource('big', 40 * 1024),
    small: pythonSource('small', 12 * 1024),
    gone_big: pythonSource('gone_big', 40 * 1024),
    gone_small: pythonSource('gone_small', 3 * 1024),
  };
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(src, `${name}.py`), text);
  let passed = false;
  try {
    makeProject(binary, project, env);
    // Deleted while no watcher ran: their rows stay.
    fs.rmSync(path.join(src, 'gone_big.py'));
    fs.rmSync(path.join(src, 'gone_small.py'));
    // The index and vault tools read the audit log's home; a log left by init would shift the chain.
    fs.rmSync(path.join(home, '.korvel', 'audit.log'), { force: true });

    const transport = new StdioClientTransport({ command: binary, args: ['start-mcp'], cwd: project, env, stderr: 'pipe' });
    let serverErr = '';
    transport.stderr?.on('data', (chunk) => {
      serverErr += chunk;
    });
    const client = new Client({ name: 'korvel-sdk-test', version: '1.0.0' }, { capabilities: { roots: { listChanged: true } } });
    const clientErrors = [];
    client.onerror = (error) => clientErrors.push(String(error?.message ?? error));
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

    // Liveness checks and notifications, as clients send them: no error, no answer to a notification.
    await client.ping();
    await client.notification({ method: 'notifications/cancelled', params: { requestId: 99, reason: 'test' } });
    await client.sendRootsListChanged();
    await client.ping();
    check(clientErrors.length === 0, `the client saw errors: ${JSON.stringify(clientErrors)}`);

    // get_file_content: the file as it is now, whole up to 16384 characters; or the stored
    // content, noted when it is the index's cut.
    const fileContent = async (query) => {
      const result = await client.callTool({ name: 'get_file_content', arguments: { path: query } });
      check(!result.isError, `get_file_content ${query}: ${JSON.stringify(result)}`);
      return fileAnswer(result.content[0].text);
    };
    const big = await fileContent('src/big.py');
    check(big.noted && big.body === files.big.slice(0, 16384), `big: ${big.body.length} characters, noted ${big.noted}`);
    const small = await fileContent('src/small.py');
    check(!small.noted && small.body === files.small, `small: ${small.body.length} characters, noted ${small.noted}`);
    const edited = `${files.small}edited_after_indexing = True\n`;
    fs.writeFileSync(path.join(src, 'small.py'), edited);
    const again = await fileContent('src/small.py');
    check(!again.noted && again.body === edited, `small after an edit: ${again.body.slice(-80)}`);
    const goneBig = await fileContent('src/gone_big.py');
    check(goneBig.storedNote && goneBig.body === files.gone_big.slice(0, 8192), `gone_big: ${goneBig.body.length} characters, noted ${goneBig.storedNote}`);
    const goneSmall = await fileContent('src/gone_small.py');
    check(!goneSmall.noted && !goneSmall.storedNote && goneSmall.body === files.gone_small, `gone_small: ${goneSmall.body.length} characters`);
    // An empty path is refused as invalid arguments, not answered with some file.
    let refused = null;
    try {
      await client.callTool({ name: 'get_file_content', arguments: { path: '' } });
    } catch (error) {
      refused = error;
    }
    check(refused?.code === -32602, `empty path: ${refused?.code} ${refused?.message}`);

    await client.close();
    const { code, signal } = await exited;
    check(code === 0, `start-mcp ended with code ${code} signal ${signal}; stderr:\n${serverErr}`);
    check(serverErr.startsWith('  [MCP] Starting Model Context Protocol (MCP) server over stdio...\n'), `stderr: ${serverErr}`);

    // Ping and notifications leave no audit entries.
    checkAuditChain(path.join(home, '.korvel', 'audit.log'), [...EXPECTED_TOOLS, ...Array(5).fill('get_file_content')]);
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
