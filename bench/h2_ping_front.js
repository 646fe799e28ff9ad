// The TLS storage peer (tests/peers/storage_tls/server.js) as a server that
// keeps its connections alive with pings, as some servers and proxies do:
// an HTTP/2 PING every <ping-ms> on each connection with no request under
// way. Everything else is the peer's own.
//   node h2_ping_front.js <ping-ms> <cert.pem> <key.pem> <upstream-port> [h2-only]
// Prints "PORT <n>" once it listens.
import http2 from "node:http2";

const pingMs = Number(process.argv[2]);
process.argv.splice(2, 1); // the peer reads its own words from argv

const createSecureServer = http2.createSecureServer;
http2.createSecureServer = (...args) => {
  const server = createSecureServer(...args);
  server.on("session", (session) => {
    let open = 0;
    session.on("stream", (stream) => {
      ++open;
      stream.on("close", () => --open);
    });
    const timer = setInterval(() => {
      if (open === 0 && !session.destroyed && !session.closed) session.ping(() => {});
    }, pingMs);
    session.on("close", () => clearInterval(timer));
  });
  return server;
};

await import("../tests/peers/storage_tls/server.js");
