// `rook mcp` driven by the official MCP TypeScript SDK's client over stdio, as an agent's host
// drives it. Run by CTest through scripts/npm-install.sh, which sets KIV_NPM_DIR (where the SDK
// is installed) and KIV_ROOK_EXE (the rook under test).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { createRequire } = require('node:module');

const sdk = createRequire(path.join(process.env.KIV_NPM_DIR, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');
const ROOK = process.env.KIV_ROOK_EXE;

// A home of its own for each test, removed at its end once its sessions are closed.
const sessionsOf = new Map();
function newHome(t) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-mcp-'));
  const home = path.join(root, 'kiv');
  sessionsOf.set(home, []);
  t.after(async () => {
    await Promise.all(sessionsOf.get(home).map((c) => c.close().catch(() => {})));
    fs.rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  });
  return home;
}

function envOf(home) {
  const env = { ...process.env, KIV_HOME: home };
  for (const k of ['ROOK_PERCH', 'KIV_JOURNAL', 'KIV_TRACE', 'LOCALAPPDATA']) delete env[k];
  return env;
}

// A session of perch `perch`, closed at the test's end.
async function session(home, perch) {
  const transport = new StdioClientTransport({
    command: ROOK, args: ['mcp', '--perch', perch], env: envOf(home), stderr: 'pipe',
  });
  let err = '';
  const client = new Client({ name: 'kiv-test', version: '1.0.0' });
  await client.connect(transport);
  transport.stderr.on('data', (d) => { err += d; });
  sessionsOf.get(home).push(client);
  return { client, transport, pid: transport.pid, stderr: () => err };
}

function rook(home, ...args) {
  return execFileSync(ROOK, args, { env: envOf(home), encoding: 'utf8' });
}

async function call(s, name, args = {}) {
  const r = await s.client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(r.isError, false, JSON.stringify(r));
  return r.structuredContent;
}

// Polls `done` until it holds, within a generous bound.
async function until(done, what) {
  const end = Date.now() + 20000;
  while (!(await done())) {
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('lists its tools, each with a description and an object schema', async (t) => {
  const s = await session(newHome(t), 'alice');
  const { tools } = await s.client.listTools();
  assert.deepEqual(tools.map((x) => x.name).sort(),
    ['alarm', 'ask', 'history', 'perches', 'send', 'wait']);
  for (const tool of tools) {
    assert.ok(tool.description.length > 0 && !tool.description.includes('\n'), tool.name);
    assert.equal(tool.inputSchema.type, 'object', tool.name);
  }
  const send = tools.find((x) => x.name === 'send');
  assert.deepEqual(send.inputSchema.required, ['to', 'body']);
  assert.equal(s.client.getServerVersion().name, 'rook');
});

test('a send between two sessions is received by wait, its sender verified', async (t) => {
  const home = newHome(t);
  const alice = await session(home, 'alice');
  const bob = await session(home, 'bob');
  const sent = await call(alice, 'send', { to: 'bob', body: 'hi bob\nsecond line' });
  assert.deepEqual(sent.sent.map((x) => [x.to, x.status]), [['bob', 'delivered']]);
  assert.match(sent.sent[0].id, /^[0-9a-f]{32}$/);
  const got = await call(bob, 'wait', { timeout: 30 });
  assert.equal(got.messages.length, 1, JSON.stringify(got));
  assert.equal(got.messages[0].from, 'alice');
  assert.equal(got.messages[0].body, 'hi bob\nsecond line');
  assert.equal(got.messages[0].id, sent.sent[0].id);
  assert.equal(got.messages[0].reply_to, null);
  // The session that sent it is alice's listener: the system vouches for it.
  assert.equal(got.messages[0].verified, true);
  // A claim no process backs is shown as such.
  rook(home, 'send', 'bob', 'says carol', '--from', 'carol');
  const claimed = await call(bob, 'wait', { timeout: 30 });
  assert.deepEqual(claimed.messages.map((m) => [m.from, m.verified]), [['carol', false]]);
  // A reply names what it answers, and goes to its sender alone.
  const answer = await call(bob, 'send', { to: 'alice', body: 'hello', reply_to: got.messages[0].id });
  const back = await call(alice, 'wait', { timeout: 30 });
  assert.deepEqual(back.messages.map((m) => [m.from, m.body, m.reply_to, m.id]),
    [['bob', 'hello', sent.sent[0].id, answer.sent[0].id]]);
  // Shown once: the next wait finds nothing.
  assert.deepEqual((await call(bob, 'wait', { timeout: 0 })).messages, []);
  // And the journal has it, printed.
  const history = await call(bob, 'history', { grep: 'hi bob' });
  assert.equal(history.records.length, 1);
  assert.notEqual(history.records[0].printed, null);
});

test('a bad request is answered with a JSON-RPC error and the session goes on', async (t) => {
  const s = await session(newHome(t), 'alice');
  const { McpError } = sdk('@modelcontextprotocol/sdk/types.js');
  const cases = [
    [() => s.client.callTool({ name: 'no-such-tool', arguments: {} }), -32602],
    [() => s.client.callTool({ name: 'send', arguments: { to: 'bob' } }), -32602],
    [() => s.client.callTool({ name: 'wait', arguments: { timeout: 'soon' } }), -32602],
  ];
  for (const [request, code] of cases) {
    await assert.rejects(request(), (e) => e instanceof McpError && e.code === code);
    await s.client.ping();
  }
  // A line that is no JSON at all, written past the client: answered with a parse error (with
  // a null id, which the client does not take as an answer of its own).
  let out = '';
  s.transport._process.stdout.on('data', (d) => { out += d; });
  s.transport._process.stdin.write('{"jsonrpc": "2.0", "id": 7, oops\n');
  await until(() => /"id":null,"error":\{"code":-32700/.test(out), 'the parse error');
  await s.client.ping();
  assert.equal((await call(s, 'perches')).perches.some((p) => p.id === 'alice'), true);
});

test('a session killed in the middle of a wait loses nothing', async (t) => {
  const home = newHome(t);
  const first = await session(home, 'carol');
  // What the session's listener took and stored, and what a sender stored while the session
  // was frozen inside its wait: both wait for the next session.
  rook(home, 'send', 'carol', 'taken by the first', '--from', 'dave');
  const waiting = first.client.callTool({ name: 'wait', arguments: { timeout: 60 } }, undefined,
    { timeout: 120000 }).catch(() => null);
  process.kill(first.pid, 'SIGSTOP');
  rook(home, 'send', 'carol', 'sent while frozen', '--from', 'dave');
  process.kill(first.pid, 'SIGKILL');
  await waiting;
  const second = await session(home, 'carol');
  const bodies = [];
  await until(async () => {
    for (const m of (await call(second, 'wait', { timeout: 1 })).messages) bodies.push(m.body);
    return bodies.length >= 2;
  }, 'both messages');
  assert.deepEqual(bodies.sort(), ['sent while frozen', 'taken by the first']);
});

test('an alarm set through the tool wakes the session', async (t) => {
  const s = await session(newHome(t), 'erin');
  const set = await call(s, 'alarm', { when: '+1s', message: 'check the build' });
  assert.equal(set.perch, 'erin');
  assert.ok(set.epoch * 1000 > Date.now() - 5000);
  const bodies = [];
  await until(async () => {
    for (const m of (await call(s, 'wait', { timeout: 5 })).messages) bodies.push(m.body);
    return bodies.length > 0;
  }, 'the alarm');
  assert.match(bodies[0], /^TIMED PULSE \(target=.*\): check the build$/);
});

test('a message sent later through the tool reaches the other session at its time', async (t) => {
  const home = newHome(t);
  const alice = await session(home, 'alice');
  const bob = await session(home, 'bob');
  const sent = await call(alice, 'send', { to: 'bob', body: 'at five', in: '2s' });
  assert.equal(sent.sent.length, 1, JSON.stringify(sent));
  const [kept] = sent.sent;
  assert.equal(kept.status, 'scheduled');
  assert.match(kept.scheduled, /^[0-9a-f]{8}$/);
  const messages = [];
  await until(async () => {
    messages.push(...(await call(bob, 'wait', { timeout: 5 })).messages);
    return messages.length > 0;
  }, 'the message sent later');
  assert.ok(Date.now() / 1000 >= kept.at, 'not before its time');
  assert.deepEqual(messages.map((m) => [m.from, m.via, m.body]), [['alice', 'scheduled', 'at five']]);
  // A recurring alarm through the tool, with the same spans.
  const every = await call(alice, 'alarm', { when: '+1h', message: 'tick', every: '30m' });
  assert.equal(every.every, 1800);
  await assert.rejects(
    alice.client.callTool({ name: 'send', arguments: { to: 'bob', body: 'x', at: 'soon' } })
      .then((r) => { if (r.isError) throw new Error(r.content[0].text); }),
    /invalid at 'soon'/);
});

test('the printed configurations parse in their hosts\' formats and start the session', async (t) => {
  const home = newHome(t);
  for (const host of ['claude', 'gemini']) {
    const doc = JSON.parse(rook(home, 'mcp', '--print-config', host, '--perch', 'frank'));
    assert.deepEqual(doc.mcpServers.kiv.args, ['mcp', '--perch', 'frank'], host);
    assert.ok(path.isAbsolute(doc.mcpServers.kiv.command), host);
  }
  const toml = rook(home, 'mcp', '--print-config', 'codex', '--perch', 'frank');
  const parsed = JSON.parse(execFileSync('python3', ['-c',
    'import json, sys, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))'],
    { input: toml, encoding: 'utf8' }));
  const server = parsed.mcp_servers.kiv;
  assert.deepEqual(server.args, ['mcp', '--perch', 'frank']);
  // What the configuration names is a server the client can talk to.
  const transport = new StdioClientTransport({ command: server.command, args: server.args,
    env: envOf(home), stderr: 'pipe' });
  const client = new Client({ name: 'kiv-test', version: '1.0.0' });
  await client.connect(transport);
  sessionsOf.get(home).push(client);
  assert.equal((await client.listTools()).tools.length, 6);
});

test('a wait the client cancels takes nothing with it', async (t) => {
  const home = newHome(t);
  const s = await session(home, 'gina');
  const abort = new AbortController();
  const cancelled = s.client.callTool({ name: 'wait', arguments: { timeout: 60 } }, undefined,
    { signal: abort.signal });
  await new Promise((r) => setTimeout(r, 200));
  abort.abort();
  await assert.rejects(cancelled);
  rook(home, 'send', 'gina', 'after the cancel', '--from', 'hal');
  const got = await call(s, 'wait', { timeout: 30 });
  assert.deepEqual(got.messages.map((m) => m.body), ['after the cancel']);
});

test('a poll loop that takes the perch over leaves the session its messages', async (t) => {
  const home = newHome(t);
  const s = await session(home, 'ivy');
  assert.deepEqual((await call(s, 'wait', { timeout: 0 })).messages, []);
  const { spawn } = require('node:child_process');
  const loop = spawn(ROOK, ['poll', 'ivy', '--force', '--interval-ms', '100'],
    { env: envOf(home), stdio: ['ignore', 'pipe', 'pipe'] });
  let printed = '';
  loop.stdout.on('data', (d) => { printed += d; });
  const ended = new Promise((r) => loop.on('exit', r));
  t.after(() => loop.kill('SIGKILL'));  // when the test fails before it ends the loop itself
  await until(() => rook(home, 'list', '--json').split('\n').filter(Boolean)
    .map((l) => JSON.parse(l)).some((p) => p.id === 'ivy' && p.pid === loop.pid), 'the loop');
  rook(home, 'send', 'ivy', 'after the takeover', '--from', 'jo');
  await until(() => printed.includes('after the takeover'), 'the loop to print it');
  const got = await call(s, 'wait', { timeout: 30 });
  assert.deepEqual(got.messages.map((m) => [m.from, m.body]), [['jo', 'after the takeover']]);
  loop.kill('SIGTERM');
  await ended;
});

test('two sessions of one perch show each message once between them, as one', async (t) => {
  const home = newHome(t);
  const first = await session(home, 'kim');
  const second = await session(home, 'kim');
  for (const s of [first, second]) assert.deepEqual((await call(s, 'wait', { timeout: 0 })).messages, []);
  for (let i = 0; i < 5; ++i) rook(home, 'send', 'kim', 'once ' + i, '--from', 'lee');
  const bodies = [];
  await until(async () => {
    const [a, b] = await Promise.all([call(first, 'wait', { timeout: 1 }),
      call(second, 'wait', { timeout: 1 })]);
    for (const m of [...a.messages, ...b.messages]) bodies.push(m.body);
    return bodies.length >= 5;
  }, 'five messages');
  assert.deepEqual(bodies.sort(), [0, 1, 2, 3, 4].map((i) => 'once ' + i));
  assert.deepEqual((await call(second, 'wait', { timeout: 0 })).messages, []);
});

test('ask is answered by a second session', async (t) => {
  const home = newHome(t);
  const asker = await session(home, 'max');
  const helper = await session(home, 'ned');
  const asking = call(asker, 'ask', { to: 'ned', body: 'what is 6 x 7?', timeout: 60 });
  const question = (await call(helper, 'wait', { timeout: 30 })).messages[0];
  assert.equal(question.body, 'what is 6 x 7?');
  await call(helper, 'send', { to: 'max', body: 'by the way', urgent: true });
  await call(helper, 'send', { to: 'max', body: '42', reply_to: question.id });
  const answered = await asking;
  assert.equal(answered.question.id, question.id);
  assert.equal(answered.reply.body, '42');
  assert.equal(answered.reply.reply_to, question.id);
  // What came beside the reply waits for the next wait.
  const rest = await call(asker, 'wait', { timeout: 5 });
  assert.deepEqual(rest.messages.map((m) => m.body), ['by the way']);
  const unanswered = await call(asker, 'ask', { to: 'ned', body: 'still there?', timeout: 0.5 });
  assert.equal(unanswered.reply, null);
});
