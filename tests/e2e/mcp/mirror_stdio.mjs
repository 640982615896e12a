// A scripted stdio peer for transport tests: answers every request with the request itself as
// "result.request" and the notifications received since the previous answer as "result.notes".
// A request whose method is "fail" gets the error {code: -32000, message: "failed"}.
import readline from "node:readline";

let notes = [];
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  const msg = JSON.parse(line);
  if (msg.id === undefined) {
    notes.push(msg);
    return;
  }
  const reply =
    msg.method === "fail"
      ? { jsonrpc: "2.0", id: msg.id, error: { code: -32000, message: "failed" } }
      : { jsonrpc: "2.0", id: msg.id, result: { request: msg, notes } };
  notes = [];
  process.stdout.write(JSON.stringify(reply) + "\n");
});
