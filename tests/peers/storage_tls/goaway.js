// An HTTP/2 TLS server (h2 alone) that goes away from its connections the
// ways servers do when their idle time runs out:
//   node goaway.js <cert.pem> <key.pem> <mode>
//   on-second   a connection's second request gets no answer: the server
//               sends GOAWAY (last stream: the first one) and closes it;
//   idle-open   once its first request is answered, a connection gets
//               GOAWAY (last stream: that one) and stays open, and no later
//               request on it is answered;
//   late-open   as on-second, but the connection stays open after the
//               GOAWAY, with no answer.
// Every other request gets 200 and "ok" (no body for HEAD), its body read
// first. Prints "PORT <n>" once it listens, then "GOT <method> <path>" for
// each request answered.
import fs from "node:fs";
import http2 from "node:http2";

const [certFile, keyFile, mode] = process.argv.slice(2);
const { NGHTTP2_NO_ERROR } = http2.constants;

const server = http2.createSecureServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
server.on("session", (session) => {
  session.on("error", () => {});
  session.requests = 0;
});
server.on("stream", (stream, headers) => {
  const session = stream.session;
  stream.on("error", () => {});
  if (++session.requests > 1 || session.gone) {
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
    stream.respond({ ":status": 200, "content-length": "2" }, { endStream: method === "HEAD" });
    if (method !== "HEAD") stream.end("ok");
    if (mode === "idle-open") {
      stream.on("close", () => {
        session.goaway(NGHTTP2_NO_ERROR, stream.id);
        session.gone = true;
      });
    }
  });
});
server.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${server.address().port}\n`));
process.on("SIGTERM", () => process.exit(0));
