// A TLS storage endpoint as they commonly are: it offers HTTP/2 and HTTP/1.1
// through ALPN (or HTTP/2 alone with "h2-only") and passes every request on
// to a plain-HTTP storage server. Each request reaches that server with an
// "x-via-protocol" header naming the HTTP version the client spoke here.
//   node server.js <cert.pem> <key.pem> <upstream-port> [h2-only]
// Prints "PORT <n>" once it listens.
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";

const [certFile, keyFile, upstreamPort, mode] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true });
// Connection-specific fields, which HTTP/2 forbids.
const hopByHop = new Set(["connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade",
  "http2-settings", "te", "host"]);

function passable(headers) {
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    if (!name.startsWith(":") && !hopByHop.has(name)) out[name] = value;
  }
  return out;
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  allowHTTP1: mode !== "h2-only",
}, (req, res) => {
  const headers = passable(req.headers);
  headers["x-via-protocol"] = req.httpVersion;
  const up = http.request({
    host: "127.0.0.1", port: Number(upstreamPort), method: req.method, path: req.url, headers, agent,
  }, (upRes) => {
    res.writeHead(upRes.statusCode, passable(upRes.headers));
    upRes.pipe(res);
  });
  up.on("error", (err) => {
    res.writeHead(502, { "content-type": "text/plain" });
    res.end(String(err));
  });
  req.pipe(up);
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
