// The page's layout in Debian's chromium, driven by playwright-core, against a running
// `penlark serve` that resumed a session of 200 messages and whose model answers with 41 lines.
//   node serve_page_layout.mjs URL
// Exits 0 when every check holds at every size; prints the first failure otherwise.
import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";

const [url] = process.argv.slice(2);
const token = url.split("#token=")[1];
const chromiumPath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const fail = (msg) => { console.error("FAIL: " + msg); process.exit(1); };
const check = (cond, msg) => { if (!cond) fail(msg); };

// Where the composer, the document and the transcript stand, and whether the transcript's last
// line lies within both the transcript's box and the window.
const layout = () => {
  const tx = document.querySelector("#tx");
  const box = tx.getBoundingClientRect();
  const ta = document.querySelector("#input").getBoundingClientRect();
  const last = tx.lastElementChild;
  const range = document.createRange();
  range.selectNodeContents(last);
  const rects = [...range.getClientRects()];
  const lastLine = rects.length ? rects[rects.length - 1] : last.getBoundingClientRect();
  const doc = document.scrollingElement;
  return {
    inner: innerHeight, innerW: innerWidth,
    docHeight: doc.scrollHeight, docWidth: doc.scrollWidth,
    inputTop: ta.top, inputBottom: ta.bottom,
    txScroll: tx.scrollHeight, txClient: tx.clientHeight, txTop: tx.scrollTop,
    lastText: last.textContent.slice(-40),
    lastInView: lastLine.bottom <= Math.min(box.bottom, innerHeight) + 1 && lastLine.top >= box.top - 1,
  };
};

const browser = await chromium.launch({
  executablePath: chromiumPath,
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
let answer = 0;
try {
  for (const [width, height] of [[1280, 800], [390, 844]]) {
    const at = `${width}×${height}`;
    const page = await browser.newPage({ viewport: { width, height } });
    page.on("pageerror", (e) => fail(at + ": page error: " + e.message));
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector("#tx").textContent.includes("question 99:"));
    await page.waitForFunction(() => document.querySelector("#statusText").textContent === "Connected");
    const turnDone = (n) => page.waitForFunction((n) =>
      document.querySelector("#tx").textContent.includes("LAST LINE OF ANSWER " + n) &&
      !document.querySelector(".cursor") && document.querySelector("#statusText").textContent !== "Thinking...", n);

    // The resumed history: the composer in view, the document still, the transcript at its end.
    let l = await page.evaluate(layout);
    const fits = (l, when) => {
      check(l.inputTop >= 0 && l.inputBottom <= l.inner, `${at} ${when}: text box at ${l.inputTop}..${l.inputBottom} of ${l.inner}`);
      check(l.docHeight <= l.inner, `${at} ${when}: the document scrolls (${l.docHeight} > ${l.inner})`);
      check(l.docWidth <= l.innerW, `${at} ${when}: the document scrolls sideways (${l.docWidth} > ${l.innerW})`);
      check(l.txScroll > l.txClient, `${at} ${when}: the transcript does not scroll (${l.txScroll} <= ${l.txClient})`);
    };
    fits(l, "after the history");
    check(l.lastInView, `${at}: the history's last line out of view: ${JSON.stringify(l)}`);

    // A new answer sent from the composer: its last line in view, the composer still in place.
    answer++;
    await page.locator("#input").fill("go on");
    await page.locator("#input").press("Enter");
    await turnDone(answer);
    l = await page.evaluate(layout);
    fits(l, "after an answer");
    check(l.lastText.includes("LAST LINE OF ANSWER " + answer), `${at}: last entry: ${l.lastText}`);
    check(l.lastInView, `${at}: the answer's last line out of view: ${JSON.stringify(l)}`);

    // A reader who scrolled up stays where they are while the next answer comes in.
    await page.locator("#tx").hover();
    await page.mouse.wheel(0, -3000);
    await page.waitForFunction(() => document.querySelector("#tx").scrollTop < document.querySelector("#tx").scrollHeight - document.querySelector("#tx").clientHeight - 2000);
    // The entry in the middle of the transcript's box, marked to be found again.
    const before = await page.evaluate(() => {
      const box = document.querySelector("#tx").getBoundingClientRect();
      let e = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      while (e && e.parentElement && e.parentElement.id !== "tx") e = e.parentElement;
      e.dataset.seen = "1";
      return e.getBoundingClientRect().top;
    });
    answer++;
    const r = await page.evaluate(async ({ token }) => (await fetch("/submit", {
      method: "POST", headers: { "content-type": "application/json", "X-Penlark-Token": token },
      body: JSON.stringify({ input: "more" }) })).status, { token });
    check(r === 202, `${at}: submit answered ${r}`);
    await turnDone(answer);
    l = await page.evaluate(layout);
    fits(l, "after an answer while scrolled up");
    const after = await page.evaluate(() => document.querySelector("[data-seen]").getBoundingClientRect().top);
    check(Math.abs(after - before) < 2, `${at}: what a reader scrolled up was reading moved from ${before} to ${after}`);
    check(!l.lastInView, `${at}: a reader scrolled up was taken to the end`);
    await page.close();
  }
  console.log("page layout e2e ok");
} finally {
  await browser.close();
}
