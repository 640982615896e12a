// The browser page in Debian's chromium, driven by playwright-core, against a running
// `penlark serve` whose model is fake-model-server.
//   node serve_browser.mjs URL REQUEST_LOG
// URL is the address the banner printed (with its #token=…); REQUEST_LOG is fake-model-server's
// request log. Exits 0 when every check holds; prints the first failure otherwise.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import http from "node:http";

const [url, requestLog] = process.argv.slice(2);
const base = url.split("/#")[0];
const chromiumPath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const fail = (msg) => { console.error("FAIL: " + msg); process.exit(1); };
const check = (cond, msg) => { if (!cond) fail(msg); };
const modelCalls = () => readFileSync(requestLog, "utf8").split("\n").filter((l) => l.trim()).length;

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage();
  const posts = [];
  page.on("request", (r) => { if (r.method() === "POST") posts.push(new URL(r.url()).pathname + " " + (r.postData() || "")); });
  page.on("pageerror", (e) => fail("page error: " + e.message));
  await page.goto(url);
  const tx = page.locator("#tx");
  const input = page.locator("#input");

  // A title from the model that holds markup is shown as text.
  await page.locator(".sess").first().waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll(".sess .t")].some((e) => e.textContent.includes("<img")));
  check(await page.evaluate(() => document.querySelectorAll("#sessions img").length) === 0, "title rendered as markup");

  // A scripted turn: reasoning, text, a tool call that needs approval (answered by button), usage with a cost.
  await input.fill("write the file");
  await input.press("Enter");
  const approval = page.locator(".approval");
  await approval.waitFor();
  check((await approval.textContent()).includes("write_file"), "approval names the tool");
  await approval.getByRole("button", { name: /Allow/ }).click();
  await page.locator(".errline, .metrics").first().waitFor();
  await page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Thinking...");
  check(await page.locator(".think").count() >= 1, "no reasoning toggle");
  check((await tx.textContent()).includes("Writing it now."), "no streamed text");
  const card = page.locator(".card").first();
  check((await card.textContent()).includes('><img src=x onerror=window.__xss=1>'), "tool arguments not shown as text: " + await card.textContent());
  check(await page.evaluate(() => document.querySelectorAll("#tx img").length) === 0, "tool argument rendered as markup");
  check(await page.evaluate(() => window.__xss === undefined), "markup ran");
  const metrics = await page.locator(".metrics").first().textContent();
  check(metrics.includes("Total") && metrics.includes("Cost $"), "usage strip without cost: " + metrics);
  check(posts.some((p) => p.startsWith("/approve ") && p.includes('"allow":true')), "approval not posted");

  // With an approval card open, whatever is typed into the message box (empty at first, and every
  // answer key among it) is text: an answer removes the card at once, so the card still being
  // there shows nothing was answered.
  await input.fill("second turn");
  await input.press("Enter");
  await approval.waitFor();
  const before = posts.filter((p) => p.startsWith("/approve")).length;
  await input.click();
  await input.fill("");
  await input.pressSequentially("actually, wait: 1 2 3 y n");
  check(await approval.count() === 1, "typing into the message box answered the approval");
  check((await input.inputValue()) === "actually, wait: 1 2 3 y n", "typed text lost: " + await input.inputValue());
  // The card's own keys, once a click gave it the focus: "a" only picks Session, Enter confirms it.
  await approval.locator(".what").click();
  await page.keyboard.press("a");
  check(await approval.count() === 1, "a alone answered the approval");
  check((await approval.locator("button.on").textContent()).includes("Confirm"), "Session did not ask to confirm");
  const approved = page.waitForRequest((r) => r.url().endsWith("/approve"));
  await page.keyboard.press("Enter");
  await approved;
  await page.waitForFunction(() => !document.querySelector(".approval"));
  const answers = posts.filter((p) => p.startsWith("/approve"));
  check(answers.length === before + 1 && answers.at(-1).includes('"session":true'), "session approval: " + answers.slice(before));
  // The grant stays in the transcript.
  await page.waitForFunction(() => [...document.querySelectorAll(".notice")].some((e) =>
    e.textContent.includes("allowed for the rest of this session: write_file b.txt")));
  await page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Thinking...");
  check((await input.inputValue()) === "actually, wait: 1 2 3 y n", "the message box lost its text");
  await input.fill("");

  // Question card with two questions: one Submit for the set, enabled once both have an answer,
  // the second one typed into its free-text row and sent as written.
  await input.fill("ask me");
  await input.press("Enter");
  const ask = page.locator(".ask");
  await ask.waitFor();
  const submit = ask.getByRole("button", { name: "Submit" });
  check(await submit.count() === 1, "Submit buttons: " + await submit.count());
  await ask.getByRole("button", { name: /Blue/ }).click();
  check(await submit.isDisabled(), "Submit enabled with the second question unanswered");
  await ask.locator("input.other").nth(1).fill("lin wan, but older");
  check(await submit.isEnabled(), "Submit not enabled with both questions answered");
  await submit.click();
  await page.waitForFunction(() => !document.querySelector(".ask"));
  const answer = posts.find((p) => p.startsWith("/answer "));
  check(answer && answer.includes('"selected":["Blue"]') && answer.includes('"selected":["lin wan, but older"]'),
        "answers not posted: " + answer);
  await page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Thinking...");

  // Mode sync: with plan mode on, sending posts /bypass, /plan and then /submit.
  await page.locator("#mPlan").click();
  await page.waitForTimeout(200);
  const mark = posts.length;
  await input.fill("plan it");
  await input.press("Enter");
  await page.waitForFunction(() => [...document.querySelectorAll(".user")].some((e) => e.textContent.includes("plan it")));
  await page.waitForTimeout(300);
  const order = posts.slice(mark).map((p) => p.split(" ")[0]);
  check(JSON.stringify(order.slice(0, 3)) === JSON.stringify(["/bypass", "/plan", "/submit"]), "mode sync order: " + order);
  // A finished plan may ask for approval; decline it.
  await page.waitForFunction(() => document.querySelector(".approval") || document.querySelector("#statusText").textContent !== "Thinking...");
  if (await approval.count()) await approval.getByRole("button", { name: /Deny/ }).click();
  await page.waitForFunction(() => document.querySelector("#statusText").textContent !== "Thinking...");
  await page.locator("#mAuto").click();

  // Rewind picker: two Esc presses 700 ms apart in an empty composer do not open it; two quick ones do.
  const overlay = page.locator(".overlay");
  const head = page.locator(".picker .ph");
  await input.fill("");
  await input.press("Escape");
  await page.waitForTimeout(700);
  await input.press("Escape");
  await page.waitForTimeout(700);
  check(await overlay.count() === 0, "slow Esc presses opened the picker");
  await input.press("Escape");
  await input.press("Escape");
  await overlay.waitFor();
  check((await head.textContent()) === "Rewind — Select Turn", "picker head: " + await head.textContent());
  const rows = page.locator(".picker .pr");
  check(await rows.count() >= 3, "checkpoint rows: " + await rows.count());
  check((await rows.first().textContent()).includes("write the file"), "first row: " + await rows.first().textContent());
  // j/k and the arrows move; keys act on the picker only, never on the composer behind it.
  for (const k of ["j", "j", "k"]) await page.keyboard.press(k);
  check((await page.locator(".picker .pr.sel").textContent()).startsWith("#1"), "selection after j j k");
  check((await input.inputValue()) === "", "picker keys typed into the composer");
  await page.keyboard.press("Enter");
  check((await head.textContent()) === " Turn #1 — Select Action", "action head: " + await head.textContent());
  check(await rows.count() === 6, "action rows");
  // Esc goes back, a second Esc closes, and the closed picker stays closed (the two presses are
  // not the composer's double Esc).
  await page.keyboard.press("Escape");
  check((await head.textContent()) === "Rewind — Select Turn", "Esc did not go back");
  await page.keyboard.press("Escape");
  await page.waitForTimeout(500);
  check(await overlay.count() === 0, "the picker reopened");
  await page.waitForTimeout(300);
  await input.press("Escape");
  await input.press("Escape");
  await overlay.waitFor();
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  let mark2 = posts.length;
  await page.keyboard.press("c");
  await page.waitForFunction(() => !document.querySelector(".overlay"));
  await page.waitForFunction(() => [...document.querySelectorAll(".notice")].some((e) => e.textContent.includes("rewound conversation to turn 1")));
  check(JSON.stringify(posts.slice(mark2)) === JSON.stringify(['/rewind {"turn":1,"scope":"conversation"}']), "rewind posts: " + posts.slice(mark2));
  // The sidebar button opens it too; a click on the dimmed background closes it.
  await page.locator("#rewindBtn").click();
  await overlay.waitFor();
  await overlay.click({ position: { x: 5, y: 5 } });
  await page.waitForFunction(() => !document.querySelector(".overlay"));
  // A fork by its hot key, from the first turn.
  await page.locator("#rewindBtn").click();
  await overlay.waitFor();
  await page.keyboard.press("Enter");
  mark2 = posts.length;
  await page.keyboard.press("f");
  await page.waitForFunction(() => [...document.querySelectorAll(".notice")].some((e) => e.textContent.includes("forked conversation at turn 0")));
  check(JSON.stringify(posts.slice(mark2)) === JSON.stringify(['/fork {"turn":0,"name":""}']), "fork posts: " + posts.slice(mark2));

  // Session list: resume the older session; its history replaces the transcript.
  const old = page.locator(".sess", { hasText: "<img" });
  await old.click();
  await page.waitForFunction(() => document.querySelector("#tx").textContent.includes("an earlier question"));
  check(posts.some((p) => p.startsWith("/resume ")), "resume not posted");
  await page.waitForFunction(() => document.querySelector(".sess.current") !== null);
  check((await page.locator(".sess.current").textContent()).includes("<img"), "resumed session not current");

  // A page served from another local port cannot read /history or post /submit, even holding the token.
  const token = url.split("#token=")[1];
  const calls = modelCalls();
  const evil = http.createServer((req, res) => { res.setHeader("content-type", "text/html"); res.end("<!doctype html><title>x</title>"); });
  await new Promise((r) => evil.listen(0, "127.0.0.1", r));
  const evilPage = await browser.newPage();
  await evilPage.goto(`http://127.0.0.1:${evil.address().port}/`);
  const results = await evilPage.evaluate(async ({ base, token }) => {
    const out = {};
    try { const r = await fetch(base + "/history", { headers: { "X-Penlark-Token": token } }); out.read = await r.text(); } catch (e) { out.read = "blocked"; }
    try { await fetch(base + "/submit", { method: "POST", headers: { "content-type": "application/json", "X-Penlark-Token": token }, body: JSON.stringify({ input: "from evil" }) }); out.post = "sent"; } catch (e) { out.post = "blocked"; }
    try { await fetch(base + "/submit", { method: "POST", mode: "no-cors", headers: { "content-type": "text/plain" }, body: JSON.stringify({ input: "from evil" }) }); } catch (e) { /* opaque either way */ }
    return out;
  }, { base, token });
  evil.close();
  check(results.read === "blocked", "another origin read /history: " + results.read);
  check(results.post === "blocked", "another origin posted /submit");
  await page.waitForTimeout(500);
  check(modelCalls() === calls, "a post from another origin reached the model");
  console.log("browser e2e ok");
} finally {
  await browser.close();
}
