// The editor server driven by a real protocol client: `penlark acp` with a temporary home whose
// configuration points at the fake-model-server program, the session's tool server from mcp/,
// every answer and update checked as the editor sees it; then killed in a session's first prompt,
// hung up on in the middle of one, and loading a session file with a bad line.
//
//   node acp_e2e.mjs <penlark> <fake-model-server>
//
// Exits 77 (skipped) when the peers are not installed (`npm ci` here).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { Readable, Writable } from "node:stream";

const [penlark, fakeServer] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
if (!fs.existsSync(path.join(here, "node_modules/@agentclientprotocol/sdk"))) {
  console.log("skipped: the test peers are not installed (npm ci in tests/e2e)");
  process.exit(77);
}
const { client, methods, ndJsonStream } = await import("@agentclientprotocol/sdk");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "penlark-acp-e2e-"));
const home = path.join(tmp, "home");
const proj = path.join(tmp, "proj");
fs.mkdirSync(path.join(home, ".config/penlark"), { recursive: true });
fs.mkdirSync(proj);
fs.writeFileSync(path.join(proj, "a.md"), "chapter one\n");

const options = ["allow_once", "reject_once", "cancelled", "allow_always", "allow_persistent"];
const openai = (steps) => ({ dialect: "openai", steps });
const replies = [
  // A prompt of text and an embedded resource: thought, message, a tool call and its result.
  openai([{ reasoning: "Let me read it." }, { text: "Reading." },
          { tool_call: { id: "call_read", name: "read_file", arguments: JSON.stringify({ path: "a.md" }) } },
          { finish: "tool_calls" }]),
  openai([{ text: "Done." }, { finish: "stop" }]),
  // One write per answer to the permission request.
  ...options.flatMap((o) => [
    openai([{ tool_call: { id: "call_" + o, name: "write_file",
                           arguments: JSON.stringify({ path: o + ".txt", content: o }) } },
            { finish: "tool_calls" }]),
    openai([{ text: "ok" }, { finish: "stop" }]),
  ]),
  // Cancelled mid-stream, then the prompt sent right after the cancel.
  openai([{ text: "partial" }, { pause_ms: 60000 }, { finish: "stop" }]),
  openai([{ text: "after the cancel" }, { finish: "stop" }]),
  // A refused key.
  { error: { status: 401, body: { error: { message: "invalid key" } } } },
  // A first prompt killed after its edit, while its answer streams.
  openai([{ tool_call: { id: "call_draft", name: "write_file", arguments: JSON.stringify({ path: "draft.md", content: "new" }) } },
          { finish: "tool_calls" }]),
  openai([{ text: "rewriting" }, { pause_ms: 600000 }, { finish: "stop" }]),
  // A prompt whose terminal hangs up while its answer streams.
  openai([{ text: "weighing it" }, { pause_ms: 600000 }, { finish: "stop" }]),
  // A search of a dotfiles folder that ~/.ssh leads into, and a git line that would print a file
  // of the repository from outside the book folder.
  openai([{ tool_call: { id: "call_grep", name: "grep", arguments: JSON.stringify({ pattern: "SECRET", path: "." }) } },
          { finish: "tool_calls" }]),
  openai([{ text: "searched" }, { finish: "stop" }]),
  openai([{ tool_call: { id: "call_git", name: "bash", arguments: JSON.stringify({ command: "git show HEAD:notes.txt" }) } },
          { finish: "tool_calls" }]),
  openai([{ text: "shown" }, { finish: "stop" }]),
];
fs.writeFileSync(path.join(tmp, "script.json"), JSON.stringify({ replies }));

const model = spawn(fakeServer, ["--script", path.join(tmp, "script.json"), "--log", path.join(tmp, "requests.jsonl")],
                    { stdio: ["ignore", "pipe", "inherit"] });
process.on("exit", () => {
  model.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
});
const portLine = await new Promise((resolve) => readline.createInterface({ input: model.stdout }).once("line", resolve));
const port = Number(portLine.replace("port ", ""));
// The configuration found for the working directory: an always-allow rule is saved here.
const configPath = path.join(home, ".config/penlark/config.toml");
fs.writeFileSync(configPath, `language = "en"
default_model = "fake"
[[providers]]
name = "fake"
kind = "openai"
base_url = "http://127.0.0.1:${port}/v1/"
model = "m1"
api_key_env = "FAKE_KEY"

[permissions]
mode = "ask"
ask = ["write_file"]
`);

const env = { ...process.env, HOME: home, FAKE_KEY: "k" };
for (const k of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "HTTP_PROXY", "http_proxy",
                 "HTTPS_PROXY", "https_proxy"]) delete env[k];

// Runs one penlark process and the client over it; op gets the client context, the editor's
// record of updates and permission requests, and the process. The process must end with status
// `status` (0 unless said) and not by a signal.
async function withPenlark(op, status = 0) {
  const child = spawn(penlark, ["acp"], { cwd: proj, env, stdio: ["pipe", "pipe", "inherit"] });
  child.stdin.on("error", () => {});  // a process that was made to end early closes its input
  const editor = { updates: [], permissions: [], answers: [], onUpdate: null };
  const app = client({ name: "penlark-e2e" })
    .onNotification(methods.client.session.update, ({ params }) => {
      editor.updates.push(params);
      if (editor.onUpdate) editor.onUpdate(params);
    })
    .onRequest(methods.client.session.requestPermission, ({ params }) => {
      editor.permissions.push(params);
      const answer = editor.answers.shift();
      return answer === "cancelled" ? { outcome: { outcome: "cancelled" } }
                                    : { outcome: { outcome: "selected", optionId: answer } };
    });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  editor.exited = exited;
  let done;
  const served = app.connectWith(ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)),
                                 (ctx) => (done = op(ctx, editor, child)));
  try {
    await served;
  } catch (e) {
    // A process made to end closes the connection while op still checks what it left.
    if (status === 0 || !done) throw e;
  }
  await done;
  child.stdin.end();
  if (status !== null) assert.deepEqual(await exited, { code: status, signal: null });
}

const kinds = (updates) => updates.map((u) => u.update.sessionUpdate);
const text = (prompt) => [{ type: "text", text: prompt }];
let sessionId;
let transcript;

await withPenlark(async (ctx, editor) => {
  const init = await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  assert.deepEqual(init, {
    protocolVersion: 1,
    agentCapabilities: { loadSession: true, promptCapabilities: { image: false, audio: false, embeddedContext: true },
                         mcpCapabilities: { http: false, sse: false } },
    agentInfo: { name: "penlark", version: init.agentInfo.version },
    authMethods: [],
  });

  const echo = path.join(here, "mcp/echo_stdio.mjs");
  ({ sessionId } = await ctx.request(methods.agent.session.new,
                                     { cwd: proj, mcpServers: [{ name: "echo", command: "node", args: [echo] }] }));
  assert.match(sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);

  // Text and an embedded resource.
  let r = await ctx.request(methods.agent.session.prompt, {
    sessionId,
    prompt: [{ type: "text", text: "Tidy the chapter." },
             { type: "resource", resource: { uri: "file:///a.md", mimeType: "text/markdown", text: "chapter one" } }],
  });
  assert.equal(r.stopReason, "end_turn");
  transcript = r.transcriptPath;
  assert.ok(transcript.endsWith(sessionId + ".jsonl"), transcript);
  assert.deepEqual(kinds(editor.updates), ["agent_thought_chunk", "agent_message_chunk", "tool_call",
                                           "tool_call_update", "agent_message_chunk"]);
  const [thought, msg, call, result] = editor.updates.map((u) => u.update);
  assert.equal(thought.content.text, "Let me read it.");
  assert.equal(msg.content.text, "Reading.");
  assert.deepEqual([call.toolCallId, call.title, call.kind, call.status], ["call_read", "read_file", "read", "pending"]);
  assert.deepEqual(call.rawInput, { path: "a.md" });
  assert.equal(result.status, "completed");
  assert.match(result.content[0].content.text, /chapter one/);
  const first = JSON.parse(fs.readFileSync(path.join(tmp, "requests.jsonl"), "utf8").split("\n")[0]);
  const sent = JSON.parse(first.body).messages;
  assert.equal(sent[sent.length - 1].content, "Tidy the chapter.\n\nchapter one");
  assert.ok(JSON.parse(first.body).tools.some((t) => t.function.name.includes("echo")), "the editor's server's tool");

  // Each answer to the permission request.
  for (const o of options) {
    editor.answers.push(o);
    r = await ctx.request(methods.agent.session.prompt, { sessionId, prompt: text("write " + o) });
    assert.equal(r.stopReason, "end_turn", o);
    const written = fs.existsSync(path.join(proj, o + ".txt"));
    assert.equal(written, o.startsWith("allow"), o);
  }
  assert.equal(editor.permissions.length, options.length);
  const p = editor.permissions[0];
  assert.equal(p.sessionId, sessionId);
  assert.match(p.toolCall.toolCallId, /^gate-/);
  assert.equal(p.toolCall.kind, "edit");
  assert.deepEqual(p.options.map((o) => o.optionId), ["allow_once", "allow_always", "allow_persistent", "reject_once"]);
  assert.match(fs.readFileSync(configPath, "utf8"), /allow = \[[^\]]*"write_file/, "allow_persistent saved the rule");

  // Cancel mid-stream and send the next prompt at once: it waits, then runs.
  editor.updates.length = 0;
  const streaming = new Promise((resolve) => {
    editor.onUpdate = (u) => { if (u.update.content?.text === "partial") resolve(); };
  });
  const cancelled = ctx.request(methods.agent.session.prompt, { sessionId, prompt: text("long") });
  await streaming;
  editor.onUpdate = null;
  await ctx.notify(methods.agent.session.cancel, { sessionId });
  const next = ctx.request(methods.agent.session.prompt, { sessionId, prompt: text("next") });
  assert.equal((await cancelled).stopReason, "cancelled");
  assert.equal((await next).stopReason, "end_turn");
  assert.equal(editor.updates.at(-1).update.content.text, "after the cancel");

  // A refused key: the explained error as a message, then "error".
  editor.updates.length = 0;
  r = await ctx.request(methods.agent.session.prompt, { sessionId, prompt: text("again") });
  assert.equal(r.stopReason, "error");
  const last = editor.updates.at(-1).update;
  assert.equal(last.sessionUpdate, "agent_message_chunk");
  assert.match(last.content.text, /^\n\n\[error\] Authentication failed \(HTTP 401\)/);
});

// A second process loads the saved session and replays it; ids that are not plain file names
// are refused without touching a file.
const listing = (dir) => fs.readdirSync(dir, { recursive: true }).sort();
await withPenlark(async (ctx, editor) => {
  await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  await ctx.request(methods.agent.session.load, { sessionId, cwd: proj, mcpServers: [] });
  const k = kinds(editor.updates);
  assert.equal(k[0], "user_message_chunk");
  assert.equal(editor.updates[0].update.content.text, "Tidy the chapter.\n\nchapter one");
  assert.ok(k.includes("tool_call") && k.includes("tool_call_update") && k.includes("agent_thought_chunk"), k.join());
  assert.ok(editor.updates.every((u) => u.sessionId === sessionId));

  const before = [listing(tmp), fs.statSync(transcript).mtimeMs];
  for (const bad of ["../x", "a/b"]) {
    await assert.rejects(ctx.request(methods.agent.session.load, { sessionId: bad, cwd: proj, mcpServers: [] }),
                         (e) => e.code === -32602 && e.message.includes("session/load: unknown session " + bad));
  }
  assert.deepEqual([listing(tmp), fs.statSync(transcript).mtimeMs], before);
});

// A kill during a session's first prompt, after its edit: a new process loads the session.
const sessions = path.join(home, ".config/penlark/sessions");
fs.writeFileSync(path.join(proj, "draft.md"), "old\n");
let killedId;
await withPenlark(async (ctx, editor, child) => {
  await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  ({ sessionId: killedId } = await ctx.request(methods.agent.session.new, { cwd: proj, mcpServers: [] }));
  editor.answers.push("allow_once");
  const streaming = new Promise((resolve) => {
    editor.onUpdate = (u) => { if (u.update.content?.text === "rewriting") resolve(); };
  });
  ctx.request(methods.agent.session.prompt, { sessionId: killedId, prompt: text("rewrite the draft") }).catch(() => {});
  await streaming;
  assert.equal(fs.readFileSync(path.join(proj, "draft.md"), "utf8"), "new");
  child.kill("SIGKILL");
  assert.deepEqual(await editor.exited, { code: null, signal: "SIGKILL" });
}, null);
const killedFile = path.join(sessions, killedId + ".jsonl");
await withPenlark(async (ctx, editor, child) => {
  await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  await ctx.request(methods.agent.session.load, { sessionId: killedId, cwd: proj, mcpServers: [] });
  assert.equal(editor.updates[0].update.sessionUpdate, "user_message_chunk");
  assert.equal(editor.updates[0].update.content.text, "rewrite the draft");

  // A hang-up while the next prompt's answer streams: the prompt is cancelled and saved, and the
  // process ends as on an interrupt.
  const streaming = new Promise((resolve) => {
    editor.onUpdate = (u) => { if (u.update.content?.text === "weighing it") resolve(); };
  });
  const hung = ctx.request(methods.agent.session.prompt, { sessionId: killedId, prompt: text("weigh the ending") });
  await streaming;
  child.kill("SIGHUP");
  assert.equal((await hung).stopReason, "cancelled");
}, 1);
assert.match(fs.readFileSync(killedFile, "utf8"), /weigh the ending/);

// A bad line in the session file: the rest loads, the editor is told which line, the file stays.
const lines = fs.readFileSync(killedFile, "utf8").split("\n");
lines.splice(2, 0, '{"role":"user","content":"a\u0000b"}');
fs.writeFileSync(killedFile, lines.join("\n"));
const damaged = fs.readFileSync(killedFile);
await withPenlark(async (ctx, editor) => {
  await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  await ctx.request(methods.agent.session.load, { sessionId: killedId, cwd: proj, mcpServers: [] });
  const said = editor.updates.map((u) => u.update.content?.text ?? "");
  assert.ok(said.includes("rewrite the draft") && said.includes("weigh the ending"), said.join("|"));
  assert.equal(said.at(-1), `\n\n[warning] session file ${killedFile}: line 3 skipped (not valid JSON); the rest is ` +
                            `resumed; the file as it was is kept in ${killedFile}.damaged`);
  assert.deepEqual(fs.readFileSync(killedFile), damaged);
  assert.deepEqual(fs.readFileSync(killedFile + ".damaged"), damaged);
});

// The reads judged by what they open: a search of the dotfiles folder shows nothing of the key
// ~/.ssh leads to, and from a book folder inside a repository "git show HEAD:notes.txt" (a file
// outside the folder) asks; refused, its content never reaches the model.
const dotfiles = path.join(home, "dotfiles");
fs.mkdirSync(path.join(dotfiles, "ssh"), { recursive: true });
fs.writeFileSync(path.join(dotfiles, "ssh/id_ed25519"), "SSH-KEY-SECRET\n");
fs.writeFileSync(path.join(dotfiles, "readme.txt"), "a readme, SECRET-FREE\n");
fs.symlinkSync("dotfiles/ssh", path.join(home, ".ssh"));
const shelf = path.join(tmp, "shelf");
fs.mkdirSync(path.join(shelf, "book"), { recursive: true });
fs.writeFileSync(path.join(shelf, "notes.txt"), "OUTSIDE-NOTE\n");
fs.writeFileSync(path.join(shelf, "book/ch1.md"), "chapter one\n");
const { execFileSync } = await import("node:child_process");
const git = (...a) => execFileSync("git", ["-C", shelf, "-c", "user.name=w", "-c", "user.email=w@example.org", ...a],
                                   { env, stdio: "ignore" });
git("init", "-q");
git("add", ".");
git("commit", "-qm", "shelf");
await withPenlark(async (ctx, editor) => {
  await ctx.request(methods.agent.initialize, { protocolVersion: 1, clientCapabilities: {} });
  const { sessionId: dots } = await ctx.request(methods.agent.session.new, { cwd: dotfiles, mcpServers: [] });
  let r = await ctx.request(methods.agent.session.prompt, { sessionId: dots, prompt: text("search") });
  assert.equal(r.stopReason, "end_turn");
  let seen = JSON.stringify(editor.updates);
  assert.match(seen, /a readme, SECRET-FREE/);
  assert.doesNotMatch(seen, /SSH-KEY-SECRET/);

  editor.updates.length = 0;
  editor.answers.push("reject_once");
  const { sessionId: book } = await ctx.request(methods.agent.session.new, { cwd: path.join(shelf, "book"), mcpServers: [] });
  r = await ctx.request(methods.agent.session.prompt, { sessionId: book, prompt: text("show the notes") });
  assert.equal(r.stopReason, "end_turn");
  assert.equal(editor.permissions.length, 1, "git show of a file outside the book folder was not asked");
  assert.doesNotMatch(JSON.stringify(editor.updates), /OUTSIDE-NOTE/);
});

console.log("acp e2e: ok");
process.exit(0);
