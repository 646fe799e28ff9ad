// An HTTP/2 TLS server (h2 alone) that leaves its connections the ways
// servers do, or keeps them alive with pings:
//   node h2_server.js <cert.pem> <key.pem> <mode>
//   on-second    a connection's second request gets no answer: the server
//                sends GOAWAY (last stream: the first one) and closes it;
//   idle-open    once its first request is answered, a connection gets
//                GOAWAY (last stream: that one) and stays open, and no later
//                request on it is answered;
//   late-open    as on-second, but the connection stays open after the
//                GOAWAY, with no answer;
//   ping         every request is answered, and each connection gets a
//                PING every 100 ms;
//   fresh-goaway every second new connection gets GOAWAY (last stream 0:
//                nothing processed) and is closed at once, as a server that
//                is restarting ends those it has just taken; the others are
//                left (GOAWAY and the close) once their first request is
//                answered, so that each request needs a new connection;
//   fresh-linger as fresh-goaway, but the connection left with GOAWAY is
//                closed only once the client has read it and gone (or after
//                a second), as a server that closes gracefully does;
//   fresh-reset  as fresh-goaway, but every second new connection is reset
//                as it is taken, before TLS;
//   refuse       every second request is refused unprocessed (RST_STREAM
//                REFUSED_STREAM); the connections are left as fresh-goaway
//                leaves them;
//   post-goaway  every request is answered; once a POST is answered, its
//                connection gets GOAWAY (last stream: that one) and is
//                closed, as a server may after any reply;
//   keep         every request is answered, and connections are kept;
//   close-every  each connection is left (GOAWAY and the close) once its
//                first request is answered, as at a per-connection request
//                limit of one;
//   post-acted   as keep, but a POST is read and acted on (its GOT line
//                printed), and then its connection gets GOAWAY (last
//                stream: the POST's) and is closed with no reply.
// A request whose path is /to/<URL, encoded> gets 307 to that URL, its
// body read first. Every other request gets 200 and "ok" (no body for
// HEAD), its body read first. Prints "PORT <n>" once it listens, "SESSION" for each connection
// it serves, and "GOT <method> <path>" for each request answered.
import fs from "node:fs";
import http2 from "node:http2";

const [certFile, keyFile, mode] = process.argv.slice(2);
const { NGHTTP2_NO_ERROR, NGHTTP2_REFUSED_STREAM } = http2.constants;
const fresh = mode.startsWith("fresh-") || mode === "refuse" || mode === "close-every";
const answersAll = mode === "ping" || mode === "post-goaway" || mode === "keep" || mode === "post-acted";
let connections = 0;
let requests = 0;

const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
if (mode === "fresh-reset") {
  server.on("connection", (socket) => {
    if (++connections % 2 === 0) socket.resetAndDestroy();
  });
}
server.on("session", (session) => {
  session.on("error", () => {});
  session.requests = 0;
  if ((mode === "fresh-goaway" || mode === "fresh-linger") && ++connections % 2 === 0) {
    session.goaway(NGHTTP2_NO_ERROR, 0);
    session.unprocessed = true;
    if (mode === "fresh-goaway") {
      setImmediate(() => session.destroy());
    } else {
      setTimeout(() => session.destroy(), 1000).unref();
    }
    return;
  }
  process.stdout.write("SESSION\n");
  if (mode === "ping") {
    const timer = setInterval(() => {
      if (!session.destroyed) session.ping(() => {});
    }, 100);
    session.on("close", () => clearInterval(timer));
  }
});
server.on("stream", (stream, headers) => {
  const session = stream.session;
  stream.on("error", () => {});
  // Left with GOAWAY (last stream 0): nothing on it is processed.
  if (session.unprocessed) return;
  if (mode === "refuse" && ++requests % 2 === 1) {
    stream.close(NGHTTP2_REFUSED_STREAM);
    return;
  }
  if (!answersAll && (++session.requests > 1 || session.gone)) {
    if (!session.gone) session.goaway(NGHTTP2_NO_ERROR, session.firstStream);
    session.gone = true;
    // Once the GOAWAY is out.
    if (mode === "on-second") setImmediate(() => session.destroy());
    return;
  }
  session.firstStream = stream.id;
  const method = headers[":method"];
  stream.on("data", () => {});
  stream.on("end", () => {
    process.stdout.write(`GOT ${method} ${headers[":path"]}\n`);
    if (mode === "post-acted" && method === "POST") {
      session.goaway(NGHTTP2_NO_ERROR, stream.id);
      setImmediate(() => session.destroy());
      return;
    }
    const path = headers[":path"];
    if (path.startsWith("/to/")) {
      stream.respond({ ":status": 307, location: decodeURIComponent(path.slice(4)), "content-length": "0" });
      stream.end();
    } else {
      stream.respond({ ":status": 200, "content-length": "2" }, { endStream: method === "HEAD" });
    }
    if (method !== "HEAD" && !path.startsWith("/to/")) stream.end("ok");
    if (mode === "idle-open" || fresh || (mode === "post-goaway" && method === "POST")) {
      stream.on("close", () => {
        session.goaway(NGHTTP2_NO_ERROR, stream.id);
        session.gone = true;
        if (mode !== "idle-open") session.close();
      });
    }
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
