// An HTTP/2 TLS server (h2 alone) that closes kept connections idle for
// <idle-ms>, as nginx's keepalive_timeout does (GOAWAY, then the close),
// with <delay-ms> each way between it and its clients made here: a request
// that arrives later than idle - delay after the connection's last reply
// would have met the closing connection, so it gets GOAWAY (last stream: the
// one answered before) and the close, unanswered; with no request, the
// connection goes at idle + delay. Each reply waits 2 x delay and is "{}"
// (JSON), its request's body read first.
//   node h2_idle_server.js <cert.pem> <key.pem> <idle-ms> <delay-ms>
// Prints "PORT <n>" once it listens, then "GOT <method> <path>" for each
// request answered.
import fs from "node:fs";
import http2 from "node:http2";

const [certFile, keyFile, idleText, delayText] = process.argv.slice(2);
const idle = Number(idleText);
const delay = Number(delayText);
const { NGHTTP2_NO_ERROR } = http2.constants;

function leave(session) {
  session.gone = true;
  clearTimeout(session.idleTimer);
  if (session.destroyed) return;
  session.goaway(NGHTTP2_NO_ERROR, session.lastStream ?? 0);
  setImmediate(() => session.destroy());
}

const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on("session", (session) => {
  session.on("error", () => {});
  session.on("close", () => clearTimeout(session.idleTimer));
});
server.on("stream", (stream, headers) => {
  const session = stream.session;
  stream.on("error", () => {});
  if (session.gone) return;
  if (session.lastReply !== undefined && Date.now() - session.lastReply > idle - delay) {
    leave(session);
    return;
  }
  clearTimeout(session.idleTimer);
  stream.on("data", () => {});
  stream.on("end", () => setTimeout(() => {
    if (stream.destroyed) return;
    process.stdout.write(`GOT ${headers[":method"]} ${headers[":path"]}\n`);
    stream.respond({ ":status": 200, "content-type": "application/json" });
    stream.end("{}");
    session.lastReply = Date.now();
    session.lastStream = stream.id;
    session.idleTimer = setTimeout(() => leave(session), idle + delay);
  }, 2 * delay));
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
