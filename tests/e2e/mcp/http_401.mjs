// An HTTP endpoint on 127.0.0.1 that answers every request with 401 and an authorization URL,
// as a tool server that wants a sign-in does. Prints "port <n>" once it listens.
import http from "node:http";

const httpServer = http.createServer((req, res) => {
  req.resume();
  const port = httpServer.address().port;
  res.writeHead(401, {
    "Content-Type": "application/json",
    "WWW-Authenticate": `Bearer resource_metadata="http://127.0.0.1:${port}/.well-known/oauth-protected-resource"`,
  });
  res.end(JSON.stringify({ error: "unauthorized", authorization_url: `http://127.0.0.1:${port}/authorize` }));
});
httpServer.listen(0, "127.0.0.1", () => {
  process.stdout.write(`port ${httpServer.address().port}\n`);
});
