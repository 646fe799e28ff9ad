// A TLS storage endpoint as they commonly are: it offers HTTP/2 and HTTP/1.1
// through ALPN (or HTTP/2 alone with "h2-only") and passes every request on
// to a plain-HTTP storage server. Each request reaches that server with an
// "x-via-protocol" header naming the HTTP version the client spoke here.
//   node server.js <cert.pem> <key.pem> <upstream-port> [h2-only|hostile]
// Prints "PORT <n>" once it listens.
//
// "hostile": HTTP/1.1 alone, spoken here byte by byte (GETs without a body),
// with the faults of a broken server, chosen by the key of an object's GET
// (/b1/<key>; listings and lookups are served as they are):
//   trickle*   the head and 4 KiB of the body, then one byte every 2 s
//              (eight of them), then the connection closes;
//   stray*     a CRLF after each body;
//   whole206*  206, "Content-Range: bytes 0-<n-1>/<n>" and the whole object,
//              whatever range was asked for;
//   long*      a body that runs past its Content-Length: a whole second
//              reply (4 KiB of "X") follows it;
//   idle408*   once it has been answered, a connection left idle for 200 ms
//              gets "408 Request Timeout" and is closed.
import fs from "node:fs";
import http from "node:http";
import http2 from "node:http2";
import tls from "node:tls";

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The upstream's reply to one request, its body whole.
function fetchUpstream(method, path, headers) {
  return new Promise((resolve, reject) => {
    const up = http.request({ host: "127.0.0.1", port: Number(upstreamPort), method, path, headers, agent },
      (upRes) => {
        const parts = [];
        upRes.on("data", (d) => parts.push(d));
        upRes.on("end", () => resolve({ status: upRes.statusCode, headers: upRes.headers,
          body: Buffer.concat(parts) }));
        upRes.on("error", reject);
      });
    up.on("error", reject);
    up.end();
  });
}

async function answerHostile(sock, head, armIdle408) {
  const [requestLine, ...lines] = head.split("\r\n");
  const [method, path] = requestLine.split(" ");
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(":");
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const object = /^\/b1\/(?!objects)(.*)$/.exec(path.split("?")[0]);
  const key = object ? decodeURIComponent(object[1]) : "";
  const upHeaders = passable(headers);
  upHeaders["x-via-protocol"] = "1.1";
  if (key.startsWith("whole206")) delete upHeaders.range;
  const up = await fetchUpstream(method, path, upHeaders);
  let status = up.status;
  const out = passable(up.headers);
  delete out["content-length"];
  if (key.startsWith("whole206") && status === 200) {
    status = 206;
    out["content-range"] = `bytes 0-${up.body.length - 1}/${up.body.length}`;
  }
  let text = `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? "Status"}\r\n`;
  for (const [name, value] of Object.entries(out)) text += `${name}: ${[].concat(value).join(", ")}\r\n`;
  text += `content-length: ${up.body.length}\r\n\r\n`;
  const replyHead = Buffer.from(text, "latin1");
  if (key.startsWith("trickle")) {
    sock.write(Buffer.concat([replyHead, up.body.subarray(0, 4096)]));
    for (let i = 0; i < 8 && 4096 + i < up.body.length && !sock.destroyed; ++i) {
      await sleep(2000);
      sock.write(up.body.subarray(4096 + i, 4096 + i + 1));
    }
    sock.destroy();
    return;
  }
  let tail = Buffer.alloc(0);
  if (key.startsWith("stray")) tail = Buffer.from("\r\n");
  if (key.startsWith("long")) tail = Buffer.from(`HTTP/1.1 200 OK\r\ncontent-length: 4096\r\n\r\n${"X".repeat(4096)}`);
  sock.write(Buffer.concat([replyHead, up.body, tail]));
  if (key.startsWith("idle408")) armIdle408();
}

function hostileServer() {
  return tls.createServer({
    cert: fs.readFileSync(certFile),
    key: fs.readFileSync(keyFile),
    ALPNProtocols: ["http/1.1"],
  }, (sock) => {
    let pending = Buffer.alloc(0);
    let busy = false;
    let idle = null;
    const armIdle408 = () => {
      idle = setTimeout(() => sock.end("HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 0\r\n\r\n"), 200);
    };
    const pump = () => {
      const end = pending.indexOf("\r\n\r\n");
      if (busy || end < 0) return;
      const head = pending.subarray(0, end).toString("latin1");
      pending = pending.subarray(end + 4);
      busy = true;
      answerHostile(sock, head, armIdle408).then(() => {
        busy = false;
        pump();
      }, () => sock.destroy());
    };
    sock.on("data", (d) => {
      clearTimeout(idle);
      pending = Buffer.concat([pending, d]);
      pump();
    });
    sock.on("error", () => {});
  });
}

const server = mode === "hostile" ? hostileServer() : http2.createSecureServer({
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
