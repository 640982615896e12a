// A streamable HTTP tool server on 127.0.0.1 that records the headers of every request. It
// prints "port <n>" once it listens; the tool "headers" answers with the recorded headers as
// JSON (one object per request, in order).
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { randomUUID } from "node:crypto";

const seen = [];
const server = new McpServer({ name: "headers", version: "1.0.0" });
server.registerTool("headers", { description: "The headers received so far" }, async () => ({
  content: [{ type: "text", text: JSON.stringify(seen) }],
}));
const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID() });
await server.connect(transport);
const httpServer = http.createServer(async (req, res) => {
  seen.push(req.headers);
  let body = "";
  for await (const chunk of req) body += chunk;
  await transport.handleRequest(req, res, body ? JSON.parse(body) : undefined);
});
httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`port ${httpServer.address().port}\n`);
});
