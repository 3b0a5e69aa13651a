// MCP over stdio, measured through the official TypeScript SDK client: `ai-korvel start-mcp`
// against the reference filesystem server on the same tree, from the same run.
//
// Usage: node bench/mcp_sdk_bench.mjs PLAN.json   (bench/mcp_sdk_bench.sh writes the plan)
// The plan names the binary, the indexed tree, the environment the server runs in, the files to
// read (absolute paths, as the index stores them), the search queries and the index's row count.
//
// Measured:
//   connect + initialize: spawn of a fresh server until the SDK's connect() resolves (the
//     initialize round trip and the initialized notification), median of SPAWNS spawns per server;
//   get_file_content (ai-korvel) vs read_text_file (reference) on the same files;
//   search_symbols latency on the same index;
//   ping round trips of both servers: the floor that the SDK client and the pipes put under
//   every call. ai-korvel offers no ping method; its "method not found" answer is the same
//   round trip and is counted as one.
// Both servers stay connected during the per-call part and take turns file by file, so load
// from other work on the machine falls on both. Every call is checked: a wrong answer stops the
// benchmark rather than being timed.
import fs from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { pathToFileURL } from 'node:url';

const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const npmRoot = process.env.KORVEL_NPM_ROOT ?? path.join(repo, 'tests', 'npm', 'node_modules');
const sdk = path.join(npmRoot, '@modelcontextprotocol', 'sdk', 'dist', 'esm', 'client');
const { Client } = await import(pathToFileURL(path.join(sdk, 'index.js')).href);
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, 'stdio.js')).href);
const referenceServer = path.join(npmRoot, '@modelcontextprotocol', 'server-filesystem', 'dist', 'index.js');
const versionOf = (name) => JSON.parse(fs.readFileSync(path.join(npmRoot, '@modelcontextprotocol', name, 'package.json'), 'utf8')).version;

const WARMUP_CALLS = 10;

class Failure extends Error {}

function check(condition, message) {
  if (!condition) throw new Failure(message);
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[rank];
}

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const mean = sorted.reduce((s, x) => s + x, 0) / sorted.length;
  return { n: sorted.length, p50: percentile(sorted, 50), p90: percentile(sorted, 90), p99: percentile(sorted, 99), mean, min: sorted[0] };
}

// The two servers, as spawn descriptions for the SDK's stdio transport.
function korvelServer(plan) {
  return { label: 'ai-korvel start-mcp', command: plan.binary, args: ['start-mcp'], cwd: plan.tree, env: plan.env };
}

function referenceFilesystemServer(plan) {
  return {
    label: 'reference filesystem server',
    command: process.execPath,
    args: [referenceServer, plan.tree],
    cwd: plan.tree,
    env: { PATH: plan.env.PATH, HOME: plan.env.HOME },
  };
}

// Spawns a server and completes the MCP handshake; returns the client, the time it took in
// milliseconds and a promise of the process's exit.
async function connect(server) {
  const started = performance.now();
  const transport = new StdioClientTransport({ command: server.command, args: server.args, cwd: server.cwd, env: server.env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: 'korvel-bench', version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (error) {
    throw new Failure(`${server.label}: connect failed: ${error?.message ?? error}\n${stderr}`);
  }
  const elapsed = performance.now() - started;
  const exited = new Promise((resolve) => {
    const child = transport._process;
    if (!child || child.exitCode !== null) resolve();
    else child.once('exit', () => resolve());
  });
  return { client, elapsed, exited, stderr: () => stderr };
}

async function disconnect(session) {
  await session.client.close();
  await session.exited;
}

function textOf(result, label) {
  check(!result.isError, `${label} reported an error: ${JSON.stringify(result).slice(0, 500)}`);
  const item = result.content?.[0];
  check(item?.type === 'text' && typeof item.text === 'string', `${label}: content ${JSON.stringify(result.content).slice(0, 500)}`);
  return item.text;
}

async function timedCall(client, name, args) {
  const started = performance.now();
  const result = await client.callTool({ name, arguments: args });
  return { ms: performance.now() - started, result };
}

// Checks that a server offers a tool taking `path` (or `query`) as the plan expects.
async function requireTool(client, label, name, field) {
  const { tools } = await client.listTools();
  const tool = tools.find((t) => t.name === name);
  check(tool, `${label} has no tool ${name}; it offers ${tools.map((t) => t.name).join(', ')}`);
  check(tool.inputSchema?.properties?.[field], `${label} ${name} takes no '${field}': ${JSON.stringify(tool.inputSchema)}`);
}

async function measureConnects(servers, spawns) {
  const samples = servers.map(() => []);
  for (let i = 0; i < spawns; i++) {
    // Alternate which server goes first, so neither always meets a warmer machine.
    const order = i % 2 === 0 ? servers.map((_, j) => j) : servers.map((_, j) => servers.length - 1 - j);
    for (const j of order) {
      const session = await connect(servers[j]);
      samples[j].push(session.elapsed);
      await disconnect(session);
    }
  }
  return samples.map(summary);
}

async function measureReads(korvel, reference, files) {
  const korvelMs = [];
  const referenceMs = [];
  const bytes = { korvel: 0, reference: 0 };
  const readKorvel = async (file) => {
    const { ms, result } = await timedCall(korvel.client, 'get_file_content', { path: file });
    const text = textOf(result, `get_file_content ${file}`);
    check(text.startsWith(`File: ${file}\n`), `get_file_content ${file} answered for another file: ${text.slice(0, 200)}`);
    bytes.korvel += Buffer.byteLength(text);
    return ms;
  };
  const readReference = async (file) => {
    const { ms, result } = await timedCall(reference.client, 'read_text_file', { path: file });
    const text = textOf(result, `read_text_file ${file}`);
    bytes.reference += Buffer.byteLength(text);
    return ms;
  };
  for (const file of files.slice(0, WARMUP_CALLS)) {
    await readKorvel(file);
    await readReference(file);
  }
  bytes.korvel = 0;
  bytes.reference = 0;
  for (const [i, file] of files.entries()) {
    if (i % 2 === 0) {
      korvelMs.push(await readKorvel(file));
      referenceMs.push(await readReference(file));
    } else {
      referenceMs.push(await readReference(file));
      korvelMs.push(await readKorvel(file));
    }
  }
  return { korvel: summary(korvelMs), reference: summary(referenceMs), bytes };
}

async function measurePings(korvel, reference, count) {
  const samples = [[], []];
  const sessions = [korvel, reference];
  for (let i = 0; i < count + WARMUP_CALLS; i++) {
    for (const j of i % 2 === 0 ? [0, 1] : [1, 0]) {
      const started = performance.now();
      try {
        await sessions[j].client.ping();
      } catch (error) {
        check(error?.code === -32601, `ping: ${error?.message ?? error}`);
      }
      if (i >= WARMUP_CALLS) samples[j].push(performance.now() - started);
    }
  }
  return samples.map(summary);
}

async function measureSearches(korvel, queries) {
  const samples = [];
  let hits = 0;
  const search = async (query) => {
    const { ms, result } = await timedCall(korvel.client, 'search_symbols', { query });
    const text = textOf(result, `search_symbols ${query}`);
    if (text.startsWith('Search results for query: ')) hits++;
    else check(text.startsWith('No search results found for query: '), `search_symbols ${query}: ${text.slice(0, 200)}`);
    return ms;
  };
  for (const query of queries.slice(0, WARMUP_CALLS)) await search(query);
  hits = 0;
  for (const query of queries) samples.push(await search(query));
  return { ...summary(samples), hits };
}

const ms = (x) => `${x.toFixed(3)}`;
const ratio = (a, b) => `${(a / b).toFixed(3)}x`;

function printTable(plan, connects, pings, reads, searches) {
  const [kc, rc] = connects;
  console.log(`MCP over stdio through the SDK client ${versionOf('sdk')}; reference: server-filesystem ${versionOf('server-filesystem')}; ` +
    `tree: ${plan.tree}`);
  console.log(`index: ${plan.rows} rows in memory_units (${plan.fileRows} file rows); ${plan.files.length} files read, ` +
    `${plan.queries.length} searches; times in ms`);
  const head = `${'measure'.padEnd(34)}${'ai-korvel'.padStart(11)}${'reference'.padStart(11)}${'ratio'.padStart(9)}  goal`;
  console.log(head);
  const row = (name, k, r, goal) =>
    console.log(`${name.padEnd(34)}${ms(k).padStart(11)}${(r === undefined ? '-' : ms(r)).padStart(11)}` +
      `${(r === undefined ? '-' : ratio(k, r)).padStart(9)}  ${goal}`);
  const verdict = (ok) => (ok ? 'met' : 'missed');
  row(`connect+initialize median (${kc.n})`, kc.p50, rc.p50, `<= 0.1x: ${verdict(kc.p50 / rc.p50 <= 0.1)}`);
  row('connect+initialize min', kc.min, rc.min, '');
  row(`ping p50 (${pings[0].n})`, pings[0].p50, pings[1].p50, 'round-trip floor (ai-korvel: -32601)');
  row('get_file_content/read_text_file p50', reads.korvel.p50, reads.reference.p50,
    `<= 0.5x: ${verdict(reads.korvel.p50 / reads.reference.p50 <= 0.5)}`);
  row('get_file_content/read_text_file p90', reads.korvel.p90, reads.reference.p90, '');
  row('get_file_content/read_text_file p99', reads.korvel.p99, reads.reference.p99, '');
  row('get_file_content/read_text_file mean', reads.korvel.mean, reads.reference.mean, '');
  row('search_symbols p50', searches.p50, undefined, `< 1 ms on 50,000 rows: ${verdict(searches.p50 < 1)}`);
  row('search_symbols p90', searches.p90, undefined, '');
  row('search_symbols p99', searches.p99, undefined, '');
  console.log(`answer bytes: get_file_content ${reads.bytes.korvel}, read_text_file ${reads.bytes.reference}; ` +
    `search_symbols: ${searches.hits} of ${searches.n} queries found rows`);
}

async function main() {
  const planPath = process.argv[2];
  check(planPath, 'usage: node mcp_sdk_bench.mjs PLAN.json');
  const plan = JSON.parse(fs.readFileSync(planPath, 'utf8'));
  check(fs.existsSync(referenceServer), `no reference server at ${referenceServer}: run scripts/setup`);
  check(plan.files.length > 0, 'the plan has no files to read');
  check(plan.queries.length > 0, 'the plan has no search queries');

  const servers = [korvelServer(plan), referenceFilesystemServer(plan)];
  const connects = await measureConnects(servers, plan.spawns);

  const korvel = await connect(servers[0]);
  const reference = await connect(servers[1]);
  let pings;
  let reads;
  let searches;
  try {
    await requireTool(korvel.client, servers[0].label, 'get_file_content', 'path');
    await requireTool(korvel.client, servers[0].label, 'search_symbols', 'query');
    await requireTool(reference.client, servers[1].label, 'read_text_file', 'path');
    pings = await measurePings(korvel, reference, plan.files.length);
    reads = await measureReads(korvel, reference, plan.files);
    searches = await measureSearches(korvel, plan.queries);
  } finally {
    await disconnect(korvel);
    await disconnect(reference);
  }
  printTable(plan, connects, pings, reads, searches);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`FAIL: ${error instanceof Failure ? error.message : error?.stack ?? error}`);
    process.exit(1);
  },
);
