// The TLS storage peer (tests/peers/storage_tls/server.js) with one of the
// connection behaviours of well-behaved HTTP/2 servers:
//   none          the peer as it is;
//   idle:<ms>     a connection with no request under way for <ms> is closed
//                 gracefully (GOAWAY naming the last stream taken, then the
//                 close), as nginx's keepalive_timeout does;
//   close-every   after each reply, GOAWAY and the close (a per-connection
//                 request limit of 1, a server that sheds connections);
//   close-post    the same after the reply to each POST only;
//   goaway-reply  after each reply, GOAWAY, with the connection left open
//                 for the client to close (RFC 9113 lets it linger);
//   goaway-new    a reloading server: every 2nd new connection is left at
//                 once with GOAWAY (NO_ERROR, last stream 0), and every
//                 other is closed after its reply as with close-every, so
//                 that each request meets a new connection;
//   reset-taken   every 2nd TCP connection is reset as it is accepted
//                 (before TLS), every other closed after its reply;
//   ping:<ms>     every <ms>, each connection with no request under way gets
//                 a PING or a SETTINGS frame (values changed, so the client
//                 must apply them), in turn.
// Every request the peer passes on is answered by its upstream.
//   node h2_behaviour_front.js <behaviour> <cert.pem> <key.pem> <upstream-port> [h2-only]
// Prints "PORT <n>" once it listens.
import http2 from "node:http2";

const [kind, arg] = process.argv[2].split(":");
const ms = Number(arg);
process.argv.splice(2, 1); // the peer reads its own words from argv
const { NGHTTP2_NO_ERROR } = http2.constants;

const known = ["none", "idle", "close-every", "close-post", "goaway-reply", "goaway-new", "reset-taken", "ping"];
if (!known.includes(kind) || ((kind === "idle" || kind === "ping") && !(ms > 0))) {
  process.stderr.write(`h2_behaviour_front.js: unknown behaviour ${process.argv[2]}\n`);
  process.exit(2);
}

// A session's requests under way; `idle` runs when the last one ends.
function track(session, idle) {
  session.open = 0;
  session.on("stream", (stream) => {
    ++session.open;
    stream.on("close", () => {
      if (--session.open === 0) idle();
    });
  });
}

function closeAfter(session, headers) {
  if (kind === "close-post" && headers[":method"] !== "POST") return false;
  return kind === "close-every" || kind === "close-post" || kind === "goaway-new" || kind === "reset-taken";
}

const createSecureServer = http2.createSecureServer;
http2.createSecureServer = (...args) => {
  const server = createSecureServer(...args);
  let sessions = 0;
  let sockets = 0;
  if (kind === "reset-taken") {
    // Ahead of the TLS layer's own listener: the reset comes before any byte.
    server.prependListener("connection", (socket) => {
      if (++sockets % 2 === 0) socket.resetAndDestroy();
    });
    server.on("tlsClientError", () => {});
  }
  server.on("session", (session) => {
    session.on("error", () => {});
    if (kind === "goaway-new" && ++sessions % 2 === 0) {
      session.goaway(NGHTTP2_NO_ERROR, 0);
      session.close();
      return;
    }
    if (kind === "idle") {
      let timer = null;
      const arm = () => {
        clearTimeout(timer);
        timer = setTimeout(() => {
          if (session.open === 0 && !session.destroyed) session.close();
        }, ms);
      };
      track(session, arm);
      session.on("stream", () => clearTimeout(timer));
      session.on("close", () => clearTimeout(timer));
      arm();
    } else if (kind === "ping") {
      track(session, () => {});
      let turn = 0;
      const timer = setInterval(() => {
        if (session.open !== 0 || session.destroyed || session.closed) return;
        if (++turn % 2) session.ping(() => {});
        else session.settings({ initialWindowSize: 65535 + (turn % 7) * 1024, maxConcurrentStreams: 100 + turn % 5 });
      }, ms);
      session.on("close", () => clearInterval(timer));
    } else {
      let taken = 0;
      session.on("stream", (stream, headers) => {
        taken = Math.max(taken, stream.id);
        stream.on("close", () => {
          if (session.destroyed || session.closed) return;
          if (closeAfter(session, headers)) session.close();
          // The last stream named is the last one taken, which may be after this one: a GOAWAY that
          // named an earlier one would disown a request the server goes on to answer.
          else if (kind === "goaway-reply") session.goaway(NGHTTP2_NO_ERROR, taken);
        });
      });
    }
  });
  return server;
};

await import("../tests/peers/storage_tls/server.js");
