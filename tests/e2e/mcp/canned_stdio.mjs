// A scripted stdio peer for client tests: argv[2] is a JSON object from method name to the
// "result" to answer with; a method without an entry gets the error {code: -32601}. Every
// message received is written to standard error, one JSON line each, so a test can check what
// was sent.
import readline from "node:readline";

const canned = JSON.parse(process.argv[2] ?? "{}");
const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  process.stderr.write(line + "\n");
  const msg = JSON.parse(line);
  if (msg.id === undefined) return;
  const reply =
    msg.method in canned
      ? { jsonrpc: "2.0", id: msg.id, result: canned[msg.method] }
      : { jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "no " + msg.method } };
  process.stdout.write(JSON.stringify(reply) + "\n");
});
