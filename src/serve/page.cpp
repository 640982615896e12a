#include "serve/page.h"

namespace penlark::serve {

// Every text from the server or the model is put in with textContent, never as markup.
const std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Penlark</title>
<style>
:root{
  --bg:oklch(17% 0.02 280);--panel:oklch(20% 0.02 280);--card:oklch(23% 0.02 280);--card2:oklch(26.5% 0.02 280);
  --border:oklch(30% 0.02 280);--border2:oklch(38% 0.02 280);--text:oklch(96% 0.01 280);--text2:oklch(81% 0.01 280);
  --muted:oklch(63% 0.01 280);--muted2:oklch(49% 0.01 280);
  --accent:oklch(68% 0.16 38);--success:oklch(70% 0.14 145);--warning:oklch(78% 0.14 85);
  --danger:oklch(66% 0.18 25);--violet:oklch(72% 0.14 295);
  --accent-soft:oklch(68% 0.16 38 / 15%);--success-soft:oklch(70% 0.14 145 / 15%);--warning-soft:oklch(78% 0.14 85 / 15%);
  --danger-soft:oklch(66% 0.18 25 / 15%);--violet-soft:oklch(72% 0.14 295 / 15%);
  --r1:8px;--r2:12px;
  --sans:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
  --display:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;
  --mono:ui-monospace,"SFMono-Regular",Menlo,Consolas,"Liberation Mono",monospace;
}
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:var(--bg);color:var(--text);font-family:var(--sans);font-size:14px}
button{font:inherit;color:inherit;cursor:pointer}
/* The page is the window: the transcript scrolls inside it and the footer stays at the bottom. */
.app{display:grid;grid-template-columns:220px 1fr;grid-template-rows:minmax(0,1fr);height:100vh;height:100dvh;overflow:hidden}
.side{background:var(--panel);border-right:1px solid var(--border);display:flex;flex-direction:column;padding:14px;gap:12px;overflow:hidden;min-height:0}
.brand{display:flex;align-items:center;gap:10px;font-family:var(--display);font-weight:700;font-size:16px}
.logo{width:26px;height:26px;border-radius:var(--r1);background:linear-gradient(135deg,var(--accent),var(--violet));display:flex;align-items:center;justify-content:center;color:#fff;font-weight:700}
.logo.big{width:52px;height:52px;font-size:26px;border-radius:var(--r2)}
.act{display:flex;align-items:center;gap:8px;width:100%;padding:7px 10px;border-radius:var(--r1);border:1px solid var(--border);background:var(--card);text-align:left}
.act:hover{background:var(--card2)}
.act.primary{background:var(--accent);border-color:var(--accent);color:#fff}
.act svg{width:14px;height:14px;stroke:currentColor;fill:none;stroke-width:2}
.label{color:var(--muted);font-size:11px;text-transform:uppercase;letter-spacing:.06em}
.sessions{flex:1;overflow:auto;display:flex;flex-direction:column;gap:2px}
.sess{display:flex;align-items:center;gap:6px;padding:6px 8px;border-radius:var(--r1);color:var(--text2);cursor:pointer}
.sess:hover{background:var(--card)}.sess.current{background:var(--accent-soft);color:var(--text)}
.sess .t{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}.sess .n{color:var(--muted2);font-size:11px;font-family:var(--mono)}
.status{border-top:1px solid var(--border);padding-top:10px;display:flex;flex-direction:column;gap:8px}
.bar{height:4px;background:var(--border);border-radius:2px;overflow:hidden}.bar>div{height:100%;width:0;background:var(--accent)}
.row{display:flex;justify-content:space-between;color:var(--muted);font-family:var(--mono);font-size:11px}
.vals{display:grid;grid-template-columns:repeat(3,1fr);gap:4px}.vals div{display:flex;flex-direction:column;font-size:11px;color:var(--muted)}
.vals b{font-family:var(--mono);font-weight:500;color:var(--text2)}
.dot{width:8px;height:8px;border-radius:50%;background:var(--muted2);display:inline-block;flex:none}
.dot.ok{background:var(--success)}.dot.warn{background:var(--warning)}.dot.bad{background:var(--danger)}
.pulse{animation:pulse 1s infinite}@keyframes pulse{50%{opacity:.35}}
.main{display:flex;flex-direction:column;min-width:0;min-height:0}
.tx{flex:1 1 0;min-height:0;overflow:auto;overflow-wrap:anywhere;padding:24px 20px}
.tx>*{max-width:760px;margin-left:auto;margin-right:auto;animation:in .25s ease}
@keyframes in{from{opacity:0;transform:translateY(4px)}to{opacity:1;transform:none}}
.tx>.hist{animation:none;content-visibility:auto;contain-intrinsic-size:auto 40px}
.welcome{text-align:center;padding:40px 0;display:flex;flex-direction:column;align-items:center;gap:10px}
.welcome h1{font-family:var(--display);margin:6px 0 0}.tag{color:var(--muted)}
.hints{display:flex;gap:16px;color:var(--muted);font-size:12px}
.kbd{font-family:var(--mono);border:1px solid var(--border2);border-radius:4px;padding:1px 5px;margin-right:4px;color:var(--text2)}
.examples{display:flex;gap:8px;flex-wrap:wrap;justify-content:center}
.ex{border:1px solid var(--border);background:var(--card);border-radius:var(--r1);padding:6px 10px;color:var(--text2)}
.user{margin-top:14px;margin-bottom:6px;white-space:pre-wrap;color:var(--text)}.user .c{color:var(--accent);margin-right:6px}
.asst{margin:6px auto;white-space:pre-wrap;line-height:1.5;color:var(--text2)}
.cursor::after{content:"▋";animation:pulse 1s infinite;color:var(--accent)}
.think{color:var(--muted);cursor:pointer;font-size:12px;user-select:none}.thinkbody{display:none;color:var(--muted);border-left:2px solid var(--border2);padding-left:8px;margin:4px 0}
.thinkbody.open{display:block}
.card{border:1px solid var(--border);background:var(--card);border-radius:var(--r1);margin:6px auto;overflow:hidden}
.card .head{display:flex;gap:8px;align-items:center;padding:6px 10px;cursor:pointer;font-family:var(--mono);font-size:12px}
.card .args{color:var(--muted);overflow:hidden;text-overflow:ellipsis;white-space:nowrap;flex:1}
.card .body{display:none;white-space:pre-wrap;font-family:var(--mono);font-size:12px;padding:8px 10px;border-top:1px solid var(--border);max-height:320px;overflow:auto;color:var(--text2)}
.card.open .body{display:block}.card.ok{background:var(--success-soft)}.card.err{background:var(--danger-soft)}
.card .errline{background:var(--danger-soft);color:var(--danger);padding:4px 10px;font-family:var(--mono);font-size:12px}
.spin{display:inline-block;animation:spin 1s linear infinite}@keyframes spin{to{transform:rotate(360deg)}}
.metrics{display:flex;gap:14px;font-family:var(--mono);font-size:11px;color:var(--muted);margin:4px auto}
.metrics .in{color:var(--accent)}.metrics .out{color:var(--success)}
.notice{color:var(--muted);font-size:12px;margin:4px auto}.notice.warn{color:var(--warning)}
.phase{text-align:center;color:var(--muted);font-size:11px;text-transform:uppercase;letter-spacing:.08em;margin:10px auto}
.errline{color:var(--danger);margin:6px auto}
.box{border:1px dashed var(--border2);border-radius:var(--r1);padding:6px 10px;color:var(--muted);margin:6px auto}
.box .sum{display:none;white-space:pre-wrap;margin-top:6px}.box.open .sum{display:block}
.approval,.ask{border:1px solid var(--warning);background:var(--warning-soft);border-radius:var(--r2);padding:10px 12px;margin:8px auto}
.approval .what{font-family:var(--mono);font-size:12px;background:var(--card);border-radius:var(--r1);padding:6px 8px;margin:6px 0;white-space:pre-wrap}
.btns{display:flex;gap:8px;flex-wrap:wrap}.btn{border:1px solid var(--border2);background:var(--card);border-radius:var(--r1);padding:5px 10px}
.btn.on{background:var(--accent-soft);border-color:var(--accent)}.btn:disabled{opacity:.5;cursor:default}
.q{margin:6px 0}.q .p{margin-bottom:4px}.opt{display:block;text-align:left}.opt small{color:var(--muted);display:block}
.approval:focus-within{outline:2px solid var(--warning);outline-offset:1px}.approval .hint{color:var(--muted);font-size:11px;margin-top:6px}
.ask .other{display:block;width:100%;margin-top:6px;border:1px solid var(--border2);background:var(--card);color:var(--text);border-radius:var(--r1);padding:5px 8px;font:inherit}
.foot{flex:none;border-top:1px solid var(--border);padding:8px 20px 14px;position:relative}
.tools{display:flex;flex-wrap:wrap;align-items:center;gap:8px;max-width:760px;margin:0 auto 6px;font-size:12px;color:var(--muted)}
.mode{border:1px solid var(--border);background:var(--card);border-radius:var(--r1);padding:3px 9px;font-size:12px}
.mode.on{background:var(--accent-soft);border-color:var(--accent);color:var(--text)}.mode.danger.on{background:var(--danger-soft);border-color:var(--danger)}
.sep{width:1px;height:14px;background:var(--border)}.spacer{flex:1}
.composer{display:flex;align-items:flex-end;gap:8px;max-width:760px;margin:0 auto;border:1px solid var(--border2);background:var(--panel);border-radius:var(--r2);padding:8px 10px}
.composer .c{color:var(--accent);font-family:var(--mono)}
textarea{flex:1;resize:none;border:0;outline:0;background:transparent;color:var(--text);font:inherit;max-height:140px;line-height:1.4}
.send,.stop{border:0;border-radius:var(--r1);padding:5px 10px;background:var(--accent);color:#fff}.stop{background:var(--danger);display:none}
.menu{position:absolute;bottom:100%;left:50%;transform:translateX(-50%);width:min(760px,100% - 40px);background:var(--card);border:1px solid var(--border2);border-radius:var(--r1);display:none;max-height:260px;overflow:auto}
.menu.open{display:block}.menu div{padding:5px 10px;display:flex;gap:10px;cursor:pointer}.menu div.active{background:var(--accent-soft)}
.menu .cmd{font-family:var(--mono);color:var(--text)}.menu .desc{color:var(--muted)}
.overlay{position:fixed;inset:0;background:rgb(0 0 0 / 55%);display:flex;align-items:center;justify-content:center}
.picker{background:var(--panel);border:1px solid var(--border2);border-radius:var(--r2);width:min(560px,92vw)}
.picker .ph{padding:10px 14px;border-bottom:1px solid var(--border);font-weight:500}
.picker .pr{padding:6px 14px;display:flex;gap:10px;cursor:pointer}.picker .pr.sel{background:var(--accent-soft)}
.picker .pf{padding:8px 14px;border-top:1px solid var(--border);display:flex;justify-content:space-between;color:var(--muted);font-size:11px}
.gate{max-width:760px;margin:40px auto;color:var(--text2)}
@media (max-width:768px){.app{grid-template-columns:1fr}.side{display:none}.tx{padding:14px 10px}.foot{padding:6px 10px 10px}}
</style>
</head>
<body>
<div class="app">
  <aside class="side">
    <div class="brand"><div class="logo">P</div><span>Penlark</span></div>
    <button class="act primary" id="newBtn"><svg viewBox="0 0 24 24"><path d="M12 5v14M5 12h14"/></svg>New Session</button>
    <button class="act" id="compactBtn"><svg viewBox="0 0 24 24"><path d="M4 14h16M4 10h16M12 3v4M12 17v4"/></svg>Compact</button>
    <button class="act" id="rewindBtn"><svg viewBox="0 0 24 24"><path d="M3 12a9 9 0 1 0 3-6.7L3 8M3 3v5h5"/></svg>Rewind</button>
    <button class="act" id="branchBtn"><svg viewBox="0 0 24 24"><path d="M6 3v12M18 9a3 3 0 1 0 0-.01M6 21a3 3 0 1 0 0-.01M18 12c0 5-12 3-12 6"/></svg>Branches</button>
    <div class="label">Sessions</div>
    <div class="sessions" id="sessions">Loading...</div>
    <div class="status">
      <div class="label">Status</div>
      <div class="bar"><div id="ctxBar"></div></div>
      <div class="row"><span id="ctxUsed">0 tok</span><span id="ctxWin">0 tok</span></div>
      <div class="vals"><div>Cache<b id="vCache">—</b></div><div>Cost<b id="vCost">—</b></div><div>Balance<b id="vBal">—</b></div></div>
      <div class="row" style="justify-content:flex-start;gap:6px"><span class="dot" id="sideDot"></span><span id="modelLabel">-</span></div>
    </div>
  </aside>
  <main class="main">
    <div class="tx" id="tx"></div>
    <div class="foot">
      <div class="menu" id="menu"></div>
      <div class="tools">
        <button class="mode" id="mAuto" title="Auto mode">Auto</button>
        <button class="mode" id="mPlan" title="Plan mode (read-only)">Plan</button>
        <button class="mode danger" id="mYolo" title="YOLO mode (auto-approve)">YOLO</button>
        <span class="sep"></span><span class="dot" id="footDot"></span><span id="statusText">Ready</span>
        <span class="spacer"></span><span id="turnInfo"></span><span id="balInfo"></span>
      </div>
      <div class="composer">
        <span class="c">›</span>
        <textarea id="input" rows="1" placeholder="Message Penlark...  / for commands"></textarea>
        <button class="send" id="sendBtn" title="Send (Enter)">↑</button>
        <button class="stop" id="stopBtn" title="Cancel (Esc)">■</button>
      </div>
    </div>
  </main>
</div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };
const TOKEN = (new URLSearchParams(location.hash.slice(1))).get("token") || "";
const SLASH = [["compact","Compact conversation"],["new","New session"],["resume","Resume session"],["rewind","Rewind to checkpoint"],["tree","Show branch tree"],["branch","Create branch"],["switch","Switch branch"],["model","List/switch models"],["effort","Reasoning effort level"],["mcp","MCP servers"],["skill","Skills"],["hooks","Hooks"],["memory","Show memory"],["forget","Forget memory"],["thinking","Thinking effort"],["verbose","Toggle reasoning"],["help","Help"]];
const ACTIONS = [["b","Code + conversation","rewind","both"],["c","Conversation only","rewind","conversation"],["d","Code only","rewind","code"],["f","Fork (new branch)","fork",""],["s","Summarize from here","summarize","from"],["u","Summarize up to here","summarize","upto"]];
let running = false, planMode = false, bypassMode = false;
let block = null, blockText = null, blockThink = null;
let turnStartAt = 0, turnTokens = null, ticker = null, toolCards = {}, escTimer = null;
let menuOpen = false, menuIdx = 0, menuRows = [];
let picker = null;
const tx = $("tx"), input = $("input");

function api(path, opts) {
  opts = opts || {};
  const headers = Object.assign({"X-Penlark-Token": TOKEN}, opts.body !== undefined ? {"content-type": "application/json"} : {});
  return fetch(path, {method: opts.method || "GET", headers, body: opts.body !== undefined ? JSON.stringify(opts.body) : undefined});
}
const post = (path, body) => api(path, {method: "POST", body: body === undefined ? undefined : body});
const postEmpty = (path) => fetch(path, {method: "POST", headers: {"X-Penlark-Token": TOKEN, "content-type": "application/json"}});

function fmtTok(n) { n = Number(n) || 0; if (n < 1000) return String(n); return (n / 1000).toFixed(1).replace(/\.0$/, "") + "k"; }
function sym(cur) { const c = String(cur || "").toLowerCase(); if (c === "" || c === "cny" || c === "rmb" || c === "yuan") return "¥"; if (c === "usd" || c === "dollar") return "$"; return cur; }
function money(v, cur) { if (typeof v !== "number" || !isFinite(v)) return "—"; return sym(cur) + (v < 1 ? v.toFixed(4) : v.toFixed(2)); }
function elapsed(s) { return s < 60 ? s + "s" : Math.floor(s / 60) + "m " + (s % 60) + "s"; }
// New output is followed while the reader is at the end of the transcript; one who scrolled up
// stays where they are until they scroll back down or send a message.
let follow = true, lastTop = 0;
function atEnd() { return tx.scrollHeight - tx.scrollTop - tx.clientHeight <= 24; }
function scroll() { if (follow) tx.scrollTop = tx.scrollHeight; }
// Entries grow after they are added (streamed text, a history entry laid out when it comes near).
const grown = new ResizeObserver(() => scroll());
function add(node) { tx.appendChild(node); grown.observe(node); scroll(); return node; }

function welcome() {
  tx.textContent = ""; follow = true;
  const w = el("div", "welcome");
  w.appendChild(el("div", "logo big", "P"));
  w.appendChild(el("h1", "", "Penlark"));
  w.appendChild(el("div", "tag", "AI coding agent"));
  const h = el("div", "hints");
  for (const [k, t] of [["/", "commands"], ["Shift+Tab", "mode"], ["Esc×2", "rewind"]]) { const s = el("span"); s.appendChild(el("span", "kbd", k)); s.appendChild(document.createTextNode(t)); h.appendChild(s); }
  w.appendChild(h);
  const ex = el("div", "examples");
  for (const t of ["Explain the project structure", "Find and fix any bugs", "Write tests for the main module"]) {
    const b = el("button", "ex", t); b.onclick = () => { input.value = t; send(); }; ex.appendChild(b);
  }
  w.appendChild(ex);
  tx.appendChild(w);
  block = blockText = blockThink = null; toolCards = {};
}

function closeBlock() { if (blockText) blockText.classList.remove("cursor"); block = blockText = blockThink = null; }
function ensureBlock() { if (!block) block = add(el("div", "asst")); return block; }
function userLine(text) { const d = el("div", "user"); d.appendChild(el("span", "c", "›")); d.appendChild(document.createTextNode(text)); follow = true; add(d); }
function notice(text, warn) { add(el("div", "notice" + (warn ? " warn" : ""), (warn ? "! " : "") + text)); }

function setRunning(on) {
  running = on;
  $("sendBtn").style.display = on ? "none" : "";
  $("stopBtn").style.display = on ? "inline-block" : "none";
  $("footDot").classList.toggle("pulse", on); $("sideDot").classList.toggle("pulse", on);
  $("statusText").textContent = on ? "Thinking..." : "Ready";
  if (ticker) { clearInterval(ticker); ticker = null; }
  if (on) {
    turnStartAt = Date.now(); turnTokens = null;
    const tick = () => { const s = Math.floor((Date.now() - turnStartAt) / 1000); $("turnInfo").textContent = elapsed(s) + (turnTokens !== null ? " · ↓ " + fmtTok(turnTokens) + " tok" : ""); };
    tick(); ticker = setInterval(tick, 1000);
  } else { $("turnInfo").textContent = ""; }
}

function setConn(state) {
  const d = $("sideDot"), f = $("footDot");
  for (const x of [d, f]) x.classList.remove("ok", "warn", "bad");
  const cls = state === "Connected" ? "ok" : state === "Reconnecting..." ? "warn" : "bad";
  d.classList.add(cls);
  d.classList.toggle("pulse", state === "Reconnecting..." || running);
  if (!running) { f.classList.add(cls); $("statusText").textContent = state; }
}

function toolCard(t) {
  const c = el("div", "card");
  const head = el("div", "head");
  const icon = el("span", "spin", "◐");
  head.appendChild(icon); head.appendChild(el("b", "", t.name || ""));
  const args = el("span", "args", (t.args || "").slice(0, 80));
  head.appendChild(args);
  head.appendChild(el("span", "", "⌄"));
  head.onclick = () => c.classList.toggle("open");
  const body = el("div", "body");
  c.appendChild(head); c.appendChild(body);
  c._icon = icon; c._body = body; c._args = args;
  return c;
}

function onEvent(ev) {
  switch (ev.kind) {
  case "turn_started": setRunning(true); closeBlock(); toolCards = {}; break;
  case "reasoning": {
    const b = ensureBlock();
    if (!blockThink) {
      const tg = el("div", "think"); const arrow = el("span", "", "▶"); tg.appendChild(arrow); tg.appendChild(document.createTextNode(" Thinking..."));
      const body = el("div", "thinkbody");
      tg.onclick = () => { body.classList.toggle("open"); arrow.textContent = body.classList.contains("open") ? "▼" : "▶"; };
      if (blockText && blockText.parentNode === b && b.lastChild === blockText) { b.appendChild(tg); b.appendChild(body); }
      else if (blockText) { b.insertBefore(body, blockText); b.insertBefore(tg, body); }
      else { b.appendChild(tg); b.appendChild(body); }
      blockThink = body;
    }
    blockThink.textContent += ev.reasoning || ev.text || ""; scroll(); break;
  }
  case "text": {
    const b = ensureBlock(); blockThink = null;
    if (!blockText) { blockText = el("span", "cursor"); b.appendChild(blockText); }
    blockText.textContent += ev.text || ""; scroll(); break;
  }
  case "message": closeBlock(); break;
  case "tool_dispatch": {
    // A call streams in: its first dispatch may come before its arguments; later ones fill the same card.
    const t = ev.tool || {};
    const known = t.id && toolCards[t.id];
    if (known) { known._args.textContent = (t.args || "").slice(0, 80); break; }
    const c = toolCard(t); add(c); if (t.id) toolCards[t.id] = c; break;
  }
  case "tool_result": {
    const t = ev.tool || {}; const c = toolCards[t.id]; if (!c) break;
    c._icon.classList.remove("spin");
    if (t.err) { c._icon.textContent = "✗"; c.classList.add("err"); c.insertBefore(el("div", "errline", t.err), c._body); }
    else { c._icon.textContent = "✓"; c.classList.add("ok"); c._body.textContent = (t.output || "").slice(0, 2000) + (t.truncated ? "\n...[truncated]" : ""); }
    break;
  }
  case "tool_progress": {
    const t = ev.tool || {}; const c = toolCards[t.id]; if (!c) break;
    c.classList.add("open"); let s = c._body.textContent + (t.output || ""); if (s.length > 4000) s = s.slice(s.length - 3000); c._body.textContent = s; scroll(); break;
  }
  case "usage": {
    const u = ev.usage; if (!u) break;
    turnTokens = u.completionTokens;
    const m = el("div", "metrics");
    const cell = (k, v, cls) => { const s = el("span", cls || ""); s.textContent = k + " " + v; m.appendChild(s); };
    cell("Total", fmtTok(u.totalTokens)); cell("In", fmtTok(u.promptTokens), "in"); cell("Out", fmtTok(u.completionTokens), "out");
    if (u.cacheHitTokens > 0) cell("Cache", Math.round(u.cacheHitTokens / (u.cacheHitTokens + u.cacheMissTokens) * 100) + "%");
    const cost = typeof u.cost === "number" ? u.cost : u.costUsd;
    if (typeof cost === "number" && cost > 0) cell("Cost", money(cost, u.currency));
    add(m); break;
  }
  case "notice": notice(ev.text || "", ev.level === "warn"); break;
  case "phase": closeBlock(); add(el("div", "phase", ev.text || "")); break;
  case "approval_request": approvalCard(ev.approval || {}); break;
  case "ask_request": askCard(ev.ask || {}); break;
  case "compaction_started": add(el("div", "box", "Compacting...")); break;
  case "compaction_done": {
    const c = ev.compaction || {};
    if (!c.summary) { add(el("div", "box", "Compacting...")); break; }
    const b = el("div", "box"); const h = el("div", "", "Compacted " + (c.messages || 0) + " messages");
    h.style.cursor = "pointer"; h.onclick = () => b.classList.toggle("open");
    b.appendChild(h); b.appendChild(el("div", "sum", c.summary)); add(b); break;
  }
  case "turn_done": closeBlock(); setRunning(false); if (ev.err) add(el("div", "errline", "✗ " + ev.err)); refreshStatus(); break;
  default: break;
  }
}

// The card answers only what is done on it: its buttons, or its keys once the card itself has the
// focus (a click on it, or Tab). Keys typed anywhere else, the message box above all, are text.
// "Session" lets later calls through without asking, so it takes a second step: the first press
// (or A, 2) turns it into a confirm button, and a second press (or Enter) gives it.
function approvalCard(a) {
  const card = el("div", "approval");
  card.tabIndex = 0;
  card.appendChild(el("div", "", "⚠ Approval Required"));
  const shown = a.call || a.subject;
  card.appendChild(el("div", "what", (a.tool || "") + (shown ? " — " + shown : "")));
  if (a.reason) card.appendChild(el("div", "", a.reason));
  const btns = el("div", "btns");
  let done = false, armed = false;
  const answer = (allow, session) => {
    if (done) return;
    done = true;
    const focused = card.contains(document.activeElement);
    card.remove();
    if (focused) input.focus();
    post("/approve", {id: a.id, allow, session});
  };
  const button = (label, key, act) => {
    const b = el("button", "btn"); b.appendChild(el("span", "kbd", key));
    const text = document.createTextNode(label); b.appendChild(text);
    b.onclick = act; btns.appendChild(b); return [b, text];
  };
  button("Allow", "Y", () => answer(true, false));
  const [sess, sessText] = button("Session", "A", () => { if (armed) answer(true, true); else arm(true); });
  button("Deny", "N", () => answer(false, false));
  const arm = (on) => {
    armed = on; sess.classList.toggle("on", on);
    sessText.textContent = on ? "Confirm: allow similar calls this session" : "Session";
    if (on) sess.focus(); else card.focus();
  };
  card.appendChild(btns);
  card.appendChild(el("div", "hint", "Click the card to answer with keys: Y allows once, A then Enter allows for this session, N denies."));
  card.addEventListener("keydown", (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const k = e.key.toLowerCase();
    if (k === "y" || k === "1") answer(true, false);
    else if (k === "n" || k === "3") answer(false, false);
    else if (k === "a" || k === "2") arm(true);
    else if (k === "escape" && armed) arm(false);
    else return;
    e.preventDefault(); e.stopPropagation();
  });
  add(card);
}

// One Submit for the whole set, enabled once every question has an answer: chosen options, or a
// typed one (typing clears that question's options, choosing an option clears the typed text).
function askCard(a) {
  const card = el("div", "ask");
  const qs = a.questions || [];
  const picked = qs.map(() => new Set());
  const typed = qs.map(() => "");
  const submit = el("button", "btn", "Submit"); submit.disabled = true;
  const refresh = () => { submit.disabled = !qs.every((_, i) => typed[i].trim() !== "" || picked[i].size > 0); };
  qs.forEach((q, qi) => {
    const box = el("div", "q"); box.appendChild(el("div", "p", q.prompt || ""));
    const opts = el("div", "btns");
    const buttons = [];
    const other = el("input", "other"); other.type = "text"; other.placeholder = "Type something else";
    const show = () => buttons.forEach(([bb, lab]) => bb.classList.toggle("on", picked[qi].has(lab)));
    (q.options || []).forEach((o) => {
      const b = el("button", "btn opt", o.label || ""); if (o.description) b.appendChild(el("small", "", o.description));
      b.onclick = () => {
        if (q.multi) { if (picked[qi].has(o.label)) picked[qi].delete(o.label); else picked[qi].add(o.label); }
        else { picked[qi].clear(); picked[qi].add(o.label); }
        typed[qi] = ""; other.value = "";
        show(); refresh();
      };
      buttons.push([b, o.label]); opts.appendChild(b);
    });
    other.addEventListener("input", () => {
      typed[qi] = other.value;
      if (other.value.trim() !== "") { picked[qi].clear(); show(); }
      refresh();
    });
    other.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); submit.click(); } });
    box.appendChild(opts); box.appendChild(other); card.appendChild(box);
  });
  submit.onclick = () => {
    if (submit.disabled) return;
    const answers = qs.map((q, i) => ({questionId: q.id, selected: typed[i].trim() !== "" ? [typed[i].trim()]
      : (q.options || []).map((o) => o.label).filter((l) => picked[i].has(l))}));
    card.remove(); post("/answer", {id: a.id, answers});
  };
  card.appendChild(submit);
  add(card);
}

async function syncMode() {
  if (planMode) { await post("/bypass", {on: false}); await post("/plan", {on: true}); }
  else if (bypassMode) { await post("/plan", {on: false}); await post("/bypass", {on: true}); }
}

async function send() {
  const text = input.value.trim();
  if (!text) return;
  input.value = ""; input.style.height = ""; closeMenu();
  await syncMode();
  userLine(text);
  const r = await post("/submit", {input: text});
  if (r.status === 204) { refreshStatus(); loadSessions(); }
  else if (r.status === 409) notice((await r.text()).trim(), true);
  else if (r.status >= 400) add(el("div", "errline", "✗ " + (await r.text()).trim()));
}

function setMode(m) {
  if (m === "plan") { bypassMode = false; planMode = true; post("/bypass", {on: false}).then(() => post("/plan", {on: true})); }
  else if (m === "bypass") { planMode = false; bypassMode = true; post("/plan", {on: false}).then(() => post("/bypass", {on: true})); }
  else { if (planMode) post("/plan", {on: false}); if (bypassMode) post("/bypass", {on: false}); planMode = bypassMode = false; }
  showModes();
}
function showModes() { $("mAuto").classList.toggle("on", !planMode && !bypassMode); $("mPlan").classList.toggle("on", planMode); $("mYolo").classList.toggle("on", bypassMode); }
$("mAuto").onclick = () => setMode("auto");
$("mYolo").onclick = () => { if (bypassMode) { post("/bypass", {on: false}); bypassMode = false; showModes(); } else setMode("bypass"); };
$("mPlan").onclick = () => { if (planMode) { post("/plan", {on: false}); planMode = false; showModes(); } else setMode("plan"); };

function renderMenu() {
  const m = $("menu"); m.textContent = "";
  menuRows.forEach(([c, d], i) => {
    const r = el("div", i === menuIdx ? "active" : ""); r.appendChild(el("span", "cmd", "/" + c)); r.appendChild(el("span", "desc", d));
    r.onmouseenter = () => { menuIdx = i; renderMenu(); }; r.onclick = () => pickMenu(i); m.appendChild(r);
  });
  m.classList.toggle("open", menuOpen);
}
function closeMenu() { menuOpen = false; renderMenu(); }
function updateMenu() {
  const v = input.value;
  if (v.startsWith("/") && !/\s/.test(v)) {
    const q = v.slice(1).toLowerCase(); menuRows = SLASH.filter(([c]) => c.includes(q));
    menuOpen = menuRows.length > 0; menuIdx = 0;
  } else menuOpen = false;
  renderMenu();
}
function pickMenu(i) { input.value = "/" + menuRows[i][0] + " "; input.focus(); updateMenu(); }

function refreshStatus() {
  api("/status").then((r) => r.ok ? r.json() : null).then((s) => {
    if (!s) return;
    $("modelLabel").textContent = s.label || "-";
    planMode = !!s.plan; bypassMode = !!s.bypass; showModes();
    if (s.window > 0) {
      const p = Math.min(100, Math.round(s.used / s.window * 100));
      const bar = $("ctxBar"); bar.style.width = p + "%";
      bar.style.background = p > 95 ? "var(--danger)" : p > 85 ? "var(--warning)" : "var(--accent)";
      $("ctxUsed").textContent = fmtTok(s.used) + " tok"; $("ctxWin").textContent = fmtTok(s.window) + " tok";
    }
    const h = s.cacheHit || 0, m = s.cacheMiss || 0;
    $("vCache").textContent = h + m > 0 ? Math.round(h / (h + m) * 100) + "%" : "—";
    const lu = s.lastUsage;
    if (lu) { const c = typeof lu.cost === "number" ? lu.cost : typeof lu.costUsd === "number" ? lu.costUsd : lu.totalCost; if (typeof c === "number") $("vCost").textContent = money(c, lu.currency); }
    if (s.balance && s.balance.display) { $("vBal").textContent = s.balance.display; $("balInfo").textContent = "💰 " + s.balance.display; }
  }).catch(() => {});
}

function derivedTitle(name) {
  let t = String(name || ""); t = t.slice(t.lastIndexOf("/") + 1).replace(/\.jsonl$/, "").replace(/^\w+-/, "");
  t = t.replace("T", " ").replace(/[-_]/g, " "); return t.slice(0, 30);
}
function loadSessions() {
  const box = $("sessions");
  api("/sessions").then((r) => { if (!r.ok) throw new Error(); return r.json(); }).then((list) => {
    box.textContent = "";
    if (!list || list.length === 0) { box.textContent = "No sessions"; return; }
    for (const s of list) {
      const d = el("div", "sess" + (s.current ? " current" : ""));
      d.appendChild(el("span", "", "💬")); d.appendChild(el("span", "t", s.title || derivedTitle(s.name)));
      if (s.turns) d.appendChild(el("span", "n", s.turns + " turns"));
      d.onclick = () => {
        if (running || s.current) return;
        post("/resume", {path: s.path}).then((r) => r.text().then((t) => {
          welcome(); loadSessions(); if (r.status >= 400) notice(t.trim(), true);
          setTimeout(loadHistory, 300);
        }));
      };
      box.appendChild(d);
    }
  }).catch(() => { box.textContent = "Error loading"; });
}

function loadHistory() {
  api("/history").then((r) => r.ok ? r.json() : null).then((msgs) => {
    if (!msgs) return;
    const frag = document.createDocumentFragment();
    for (const m of msgs) {
      if (!m.content) continue;
      // A long history is laid out only where it is on screen, without the entry animation.
      if (m.role === "user") { const d = el("div", "user hist"); d.appendChild(el("span", "c", "›")); d.appendChild(document.createTextNode(m.content)); frag.appendChild(d); }
      else frag.appendChild(el("div", "asst hist", m.content));
    }
    for (const n of frag.children) grown.observe(n);
    tx.appendChild(frag); scroll();
  }).catch(() => {});
}

function openPicker() {
  api("/checkpoints").then((r) => r.ok ? r.json() : Promise.reject()).then((cps) => {
    if (!cps || cps.length === 0) { notice("No checkpoints available."); return; }
    picker = {cps, stage: 0, turn: 0, act: 0}; drawPicker();
  }).catch(() => {});
}
function closePicker() { picker = null; const o = document.querySelector(".overlay"); if (o) o.remove(); }
function drawPicker() {
  let o = document.querySelector(".overlay");
  if (!o) { o = el("div", "overlay"); o.onclick = (e) => { if (e.target === o) closePicker(); }; document.body.appendChild(o); }
  o.textContent = "";
  const p = el("div", "picker"); o.appendChild(p);
  const foot = (a, b) => { const f = el("div", "pf"); f.appendChild(el("span", "", a)); f.appendChild(el("span", "", b)); p.appendChild(f); };
  if (picker.stage === 0) {
    p.appendChild(el("div", "ph", "Rewind — Select Turn"));
    picker.cps.forEach((c, i) => {
      const r = el("div", "pr" + (i === picker.turn ? " sel" : ""));
      r.appendChild(el("b", "", "#" + c.turn)); r.appendChild(el("span", "", (c.prompt || "").slice(0, 80))); r.appendChild(el("span", "", c.files + " files"));
      r.onclick = () => { picker.turn = i; drawPicker(); }; p.appendChild(r);
    });
    foot("j/k or ↑↓ to navigate", "Enter to select · Esc to close");
  } else {
    p.appendChild(el("div", "ph", " Turn #" + picker.cps[picker.turn].turn + " — Select Action"));
    ACTIONS.forEach(([k, label], i) => {
      const r = el("div", "pr" + (i === picker.act ? " sel" : "")); r.appendChild(el("span", "kbd", k)); r.appendChild(el("span", "", label));
      r.onclick = () => { picker.act = i; applyAction(); }; p.appendChild(r);
    });
    foot("b/c/d/f/s/u quick keys", "Enter to apply · Esc to go back");
  }
}
// A refused operation's reply as a warning line. The server's other failures of these actions
// arrive as notices on the stream.
function warnReply(r) { r.text().then((t) => notice(t.trim(), true)); }
function applyAction() {
  const turn = picker.cps[picker.turn].turn; const [, , kind, arg] = ACTIONS[picker.act]; closePicker();
  const req = kind === "fork" ? post("/fork", {turn, name: ""})
    : kind === "summarize" ? post("/summarize", {turn, mode: arg}) : post("/rewind", {turn, scope: arg});
  req.then((r) => { if (r.status === 400 || r.status === 409) warnReply(r); }).catch(() => {});
}
function pickerKey(e) {
  const n = picker.stage === 0 ? picker.cps.length : ACTIONS.length;
  const k = e.key; let idx = picker.stage === 0 ? picker.turn : picker.act;
  if (k === "j" || k === "ArrowDown") idx = Math.min(n - 1, idx + 1);
  else if (k === "k" || k === "ArrowUp") idx = Math.max(0, idx - 1);
  else if (k === "Escape") { if (picker.stage === 1) { picker.stage = 0; drawPicker(); } else closePicker(); e.preventDefault(); return; }
  else if (k === "Enter") { if (picker.stage === 0) { picker.stage = 1; picker.act = 0; drawPicker(); } else applyAction(); e.preventDefault(); return; }
  else if (picker.stage === 1) { const i = ACTIONS.findIndex((a) => a[0] === k); if (i >= 0) { picker.act = i; applyAction(); } e.preventDefault(); return; }
  else return;
  if (picker.stage === 0) picker.turn = idx; else picker.act = idx;
  e.preventDefault(); drawPicker();
}

input.addEventListener("input", () => { input.style.height = "auto"; input.style.height = Math.min(140, input.scrollHeight) + "px"; updateMenu(); });
input.addEventListener("keydown", (e) => {
  if (picker) return;  // the open rewind picker takes every key (the page's handler below)
  if (menuOpen) {
    if (e.key === "ArrowDown") { menuIdx = (menuIdx + 1) % menuRows.length; renderMenu(); e.preventDefault(); return; }
    if (e.key === "ArrowUp") { menuIdx = (menuIdx - 1 + menuRows.length) % menuRows.length; renderMenu(); e.preventDefault(); return; }
    if (e.key === "Tab" || e.key === "Enter") { pickMenu(menuIdx); e.preventDefault(); return; }
    if (e.key === "Escape") { closeMenu(); e.preventDefault(); return; }
  }
  if (e.key === "Enter" && !e.shiftKey) { e.preventDefault(); send(); return; }
  if (e.key === "Tab" && e.shiftKey) { e.preventDefault(); setMode(planMode ? "bypass" : bypassMode ? "auto" : "plan"); setTimeout(refreshStatus, 200); return; }
  if (e.key === "Escape") {
    e.preventDefault();
    if (running) { postEmpty("/cancel"); return; }
    if (input.value !== "") return;
    if (escTimer) { clearTimeout(escTimer); escTimer = null; openPicker(); return; }
    escTimer = setTimeout(() => { escTimer = null; }, 600);
  }
});

document.addEventListener("keydown", (e) => {
  if (picker) { pickerKey(e); return; }
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  const inField = t && (t.tagName === "TEXTAREA" || t.tagName === "INPUT");
  if (e.key === "/" && !inField) { e.preventDefault(); input.focus(); }
});

$("sendBtn").onclick = send;
$("stopBtn").onclick = () => postEmpty("/cancel");
$("newBtn").onclick = () => { if (running) return; postEmpty("/new").then(() => { welcome(); loadSessions(); }); };
$("compactBtn").onclick = () => { if (!running) postEmpty("/compact").then((r) => { if (r.status >= 400) warnReply(r); }).catch(() => {}); };
$("rewindBtn").onclick = openPicker;
$("branchBtn").onclick = () => post("/submit", {input: "/tree"});

// Only a move up away from the end stops following: entries laid out above the view may move
// it without the reader.
tx.addEventListener("scroll", () => {
  const top = tx.scrollTop;
  if (atEnd()) follow = true; else if (top < lastTop) follow = false;
  lastTop = top;
}, {passive: true});
tx.addEventListener("wheel", (e) => { if (e.deltaY < 0 && tx.scrollTop > 0) follow = false; }, {passive: true});
// A transcript that shrinks (the composer grows, the window turns) keeps its end in view.
grown.observe(tx);

function start() {
  welcome();
  if (!TOKEN) {
    tx.textContent = "";
    tx.appendChild(el("div", "gate", "Open the address that penlark serve printed to use this page."));
    return;
  }
  const es = new EventSource("/events?token=" + encodeURIComponent(TOKEN));
  es.onopen = () => setConn("Connected");
  es.onmessage = (m) => { setConn("Connected"); let ev; try { ev = JSON.parse(m.data); } catch (_) { return; } onEvent(ev); };
  es.onerror = () => setConn(es.readyState === EventSource.CONNECTING ? "Reconnecting..." : "Disconnected");
  refreshStatus(); setInterval(refreshStatus, 30000);
  loadHistory(); loadSessions(); showModes();
}
start();
</script>
</body>
</html>
)PAGE";

}  // namespace penlark::serve
