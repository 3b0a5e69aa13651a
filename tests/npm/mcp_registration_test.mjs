// Tries every MCP registration the README gives (the `claude mcp add` command and the
// `.mcp.json`, `.cursor/mcp.json` and `.vscode/mcp.json` files) the way the agent runs it: the
// snippet's command and arguments, found on PATH, in the working folder the agent gives, driven by
// the official MCP SDK client. Each must list the tools and answer the project's context; started
// outside a project the server must refuse, as the README says.
//
// Usage: node mcp_registration_test.mjs <path of ai-korvel> <path of README.md>
// Exits 0 on success; otherwise prints what failed and exits 1.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const PROJECT = 'billing-api';

class Failure extends Error {}

function check(condition, message) {
  if (!condition) throw new Failure(message);
}

// The README's fenced blocks with their language and the text between the previous block and
// this one (where the README names the file a block goes to).
function fencedBlocks(readme) {
  const blocks = [];
  const pattern = /^```(\w*)\n([\s\S]*?)^```$/gm;
  let previousEnd = 0;
  for (const match of readme.matchAll(pattern)) {
    blocks.push({ language: match[1], body: match[2], before: readme.slice(previousEnd, match.index) });
    previousEnd = match.index + match[0].length;
  }
  return blocks;
}

// Every registration the README gives: a name, the file it goes to (if any), and how the agent
// starts the server from it.
function registrations(readme) {
  const found = [];
  for (const block of fencedBlocks(readme)) {
    if (block.language === 'sh') {
      for (const line of block.body.split('\n')) {
        const add = /^claude mcp add (\S+) -- (\S+)((?: \S+)*)$/.exec(line.trim());
        if (add) found.push({ name: line.trim(), server: add[1], command: add[2], args: add[3].trim().split(' ') });
      }
    }
    if (block.language === 'json') {
      const files = [...block.before.matchAll(/`([^`]*mcp\.json)`/g)].map((m) => m[1]);
      check(files.length > 0, `no file named before the block ${block.body}`);
      found.push({ name: files.at(-1), file: files.at(-1), text: block.body });
    }
  }
  return found;
}

// The command, arguments and working folder the agent starts the server with.
function launch(registration, project) {
  if (!registration.file) {
    // `claude mcp add` is run in the project, and Claude Code starts the server there.
    check(registration.server === 'korvel', `${registration.name}: server name ${registration.server}`);
    return { command: registration.command, args: registration.args, cwd: project };
  }
  const file = path.join(project, registration.file);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, registration.text);
  const config = JSON.parse(fs.readFileSync(file, 'utf8'));
  const servers = config.mcpServers ?? config.servers;
  check(servers && servers.korvel, `${registration.name}: no "korvel" server in ${registration.text}`);
  const server = servers.korvel;
  if (config.servers) check(server.type === 'stdio', `${registration.name}: type ${server.type}`);
  // Without a cwd the agent starts the server in the project whose file it read.
  const cwd = (server.cwd ?? project).replaceAll('${workspaceFolder}', project);
  return { command: server.command, args: server.args ?? [], cwd };
}

async function serve(params, env) {
  const transport = new StdioClientTransport({ ...params, env, stderr: 'pipe' });
  let serverErr = '';
  transport.stderr?.on('data', (chunk) => {
    serverErr += chunk;
  });
  const client = new Client({ name: 'korvel-registration-test', version: '1.0.0' });
  try {
    await client.connect(transport);
  } catch (error) {
    return { connected: false, serverErr, error };
  }
  const exited = new Promise((resolve) => transport._process?.once('exit', (code) => resolve(code)));
  const { tools } = await client.listTools();
  const context = await client.callTool({ name: 'get_project_context', arguments: {} });
  await client.close();
  return { connected: true, tools, context, code: await exited, serverErr };
}

async function main() {
  const [binary, readmePath] = process.argv.slice(2);
  check(binary && readmePath, 'usage: node mcp_registration_test.mjs <path of ai-korvel> <path of README.md>');
  const found = registrations(fs.readFileSync(readmePath, 'utf8'));
  const names = found.map((r) => r.name);
  for (const wanted of ['claude mcp add korvel -- ai-korvel start-mcp', '.mcp.json', '.cursor/mcp.json', '.vscode/mcp.json']) {
    check(names.includes(wanted), `the README gives no ${wanted} (it gives ${JSON.stringify(names)})`);
  }

  const scratch = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-registration-')));
  const home = path.join(scratch, 'home');
  const project = path.join(scratch, PROJECT);
  const bin = path.join(scratch, 'bin');
  const outside = path.join(scratch, 'outside');
  for (const dir of [home, project, bin, outside, path.join(project, 'src', 'deep')]) fs.mkdirSync(dir, { recursive: true });
  // The snippets name `ai-korvel` as a command found on PATH, as after an install.
  fs.symlinkSync(path.resolve(binary), path.join(bin, 'ai-korvel'));
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(scratch, 'xdg'),
    NO_COLOR: '1',
    PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  let passed = false;
  try {
    const init = spawnSync('ai-korvel', ['init'], { cwd: project, env, input: '', encoding: 'utf8' });
    check(init.status === 0, `init failed (${init.status}): ${init.stderr}`);

    const claude = found.find((r) => !r.file);
    const runs = found.map((r) => ({ name: r.name, params: launch(r, project) }));
    // The server serves the project that holds its working folder, also from deeper down.
    runs.push({ name: 'the claude command in a folder of the project', params: { ...launch(claude, project), cwd: path.join(project, 'src', 'deep') } });
    for (const run of runs) {
      const result = await serve(run.params, env);
      check(result.connected, `${run.name}: no MCP session (${result.error}); stderr:\n${result.serverErr}`);
      check(result.tools.length === 8, `${run.name}: ${result.tools.length} tools`);
      const [item] = result.context.content;
      check(item?.type === 'text' && item.text.includes(`**Project:** ${PROJECT}`), `${run.name}: context ${JSON.stringify(result.context)}`);
      check(result.code === 0, `${run.name}: start-mcp ended with ${result.code}; stderr:\n${result.serverErr}`);
    }

    // Outside any project there is nothing to serve: the server stops and says why.
    const refused = await serve({ ...launch(claude, project), cwd: outside }, env);
    check(!refused.connected, 'start-mcp served a folder outside any project');
    check(refused.serverErr.includes('No Korvel project detected'), `outside a project: ${refused.serverErr}`);

    passed = true;
    console.log(`ok: ${runs.length} registrations from the README served ${PROJECT} through the MCP SDK`);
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
