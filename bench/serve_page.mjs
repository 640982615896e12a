// Whole-program timing of the web page in chromium: the page opened on `penlark serve --resume`
// of a 10,000-message session, time until the whole history is rendered; then an interrupt of
// the server with the page's event stream open, time until the process has exited.
//   node serve_page.mjs E2E_DIR URL SERVE_PID
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";

const [e2eDir, url, pid] = process.argv.slice(2);
const { chromium } = createRequire(e2eDir + "/package.json")("playwright-core");
const browser = await chromium.launch({
  executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
  args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
const page = await browser.newPage();
const t0 = Date.now();
page.on("response", (r) => { if (process.env.SERVE_PAGE_TRACE) console.log("resp", new URL(r.url()).pathname, Date.now() - t0); });
await page.goto(url);
const seenAt = await (await page.waitForFunction(
  () => document.querySelectorAll("#tx .user, #tx .asst").length >= 10000 && performance.now(), null, { timeout: 60000 })).jsonValue();
const rendered = Date.now() - t0;
const historyAt = await page.evaluate(() => performance.getEntriesByType("resource").find((e) => e.name.endsWith("/history")).responseEnd);
await page.waitForFunction(() => document.querySelector("#sideDot").classList.contains("ok"));
const t1 = Date.now();
process.kill(Number(pid), "SIGINT");
const exited = await new Promise((resolve) => {
  const poll = () => { try { process.kill(Number(pid), 0); setTimeout(poll, 5); } catch { resolve(Date.now() - t1); } };
  poll();
});
console.log(`history_rendered_ms=${rendered} (10,000 messages; from opening the page)`);
console.log(`history_reply_to_rendered_ms=${Math.round(seenAt - historyAt)} (the page's own share)`);
console.log(`interrupt_exit_ms=${exited} (one browser connected)`);
await browser.close();
