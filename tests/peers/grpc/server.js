// An independent gRPC server for wire tests: @grpc/grpc-js and
// @grpc/proto-loader load our .proto files, and a JSON script says how each
// method answers. Our C++ stubs call it; what it received is printed back so
// a test can check that every request arrived intact.
//
//   node server.js <proto dir> <script.json>
//
// Script:
//   {
//     "files": ["furnel_build.proto", ...],         // relative to <proto dir>
//     "methods": {
//       "/tavri.furnel.v1.BuildService/GetBuild": <answer> | [<answer>, ...]
//     }
//   }
// An answer is an object with any of:
//   "reply":   message object        unary and client-streaming reply
//   "replies": [message objects]     server-streaming messages, in order
//   "error":   {"code": N, "details": "text"}
//              end the call with this status (after "replies" for a stream)
// Message objects use the proto field names; 64-bit integers may be strings,
// enums are names or numbers, bytes are base64 text. A single answer serves
// every call of its method; a list serves one call per entry, in order.
//
// Standard output, one JSON object per line:
//   {"port": N}                                   once listening on 127.0.0.1
//   {"method": "/pkg.Service/Method", "metadata": {...}, "timeout_ms": N|null,
//    "requests": [...], "unscripted": true?}       per call, before answering
//   {"unused": ["/pkg.Service/Method", ...]}       at the end (stdin closed)
// Logged requests are in the protobuf JSON form with the proto field names
// (bytes as base64, 64-bit integers as strings, enums by name); a set oneof
// also shows as "<oneof name>": "<member name>". Calls nobody scripted fail
// with UNIMPLEMENTED and are logged with "unscripted": true; scripted answers
// nobody used are listed at the end. The server exits when its standard
// input closes.
'use strict';

const fs = require('fs');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function fail(message) {
  process.stderr.write(`grpc peer: ${message}\n`);
  process.exit(1);
}

if (process.argv.length !== 4) fail('usage: node server.js <proto dir> <script.json>');
const protoDir = path.resolve(process.argv[2]);
let script;
try {
  script = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
} catch (e) {
  fail(`cannot read script ${process.argv[3]}: ${e.message}`);
}
const files = script.files || [];
const methods = script.methods || {};
if (files.length === 0) fail('the script names no "files"');

let definition;
try {
  definition = protoLoader.loadSync(files, {
    keepCase: true,
    longs: String,
    enums: String,
    defaults: false,
    oneofs: true,
    includeDirs: [protoDir, '/usr/include'],
  });
} catch (e) {
  fail(`cannot load ${files.join(', ')} from ${protoDir}: ${e.message}`);
}

// Buffers become base64 text (their toJSON form is a byte array).
function toLine(value) {
  return JSON.stringify(value, function replacer(key, v) {
    const original = this[key];
    return Buffer.isBuffer(original) ? original.toString('base64') : v;
  });
}

function print(value) {
  process.stdout.write(toLine(value) + '\n');
}

// What is left to answer, per full method name.
const pending = new Map();
for (const [name, answer] of Object.entries(methods)) {
  pending.set(name, Array.isArray(answer) ? { list: answer.slice() } : { every: answer, used: false });
}

function takeAnswer(name) {
  const entry = pending.get(name);
  if (!entry) return null;
  if (entry.list) return entry.list.length > 0 ? entry.list.shift() : null;
  entry.used = true;
  return entry.every;
}

function metadataObject(metadata) {
  const out = {};
  for (const [k, v] of Object.entries(metadata.getMap())) out[k] = v;
  return out;
}

function timeoutMs(call) {
  const deadline = call.getDeadline();
  const when = deadline instanceof Date ? deadline.getTime() : Number(deadline);
  return Number.isFinite(when) ? Math.max(0, when - Date.now()) : null;
}

function statusOf(error) {
  return { code: error.code === undefined ? grpc.status.UNKNOWN : error.code, details: error.details || '' };
}

// Logs the call, then returns its answer or an UNIMPLEMENTED status.
function begin(name, call, requests) {
  const answer = takeAnswer(name);
  const line = { method: name, metadata: metadataObject(call.metadata), timeout_ms: timeoutMs(call), requests };
  if (!answer) line.unscripted = true;
  print(line);
  return answer;
}

const unscripted = { code: grpc.status.UNIMPLEMENTED, details: 'no answer scripted for this call' };

function handlerFor(name, method) {
  if (!method.requestStream && !method.responseStream) {
    return (call, callback) => {
      const answer = begin(name, call, [call.request]);
      if (!answer) return callback(unscripted);
      if (answer.error) return callback(statusOf(answer.error));
      callback(null, answer.reply || {});
    };
  }
  if (!method.requestStream && method.responseStream) {
    return (call) => {
      const answer = begin(name, call, [call.request]);
      if (!answer) return call.emit('error', unscripted);
      for (const reply of answer.replies || []) call.write(reply);
      if (answer.error) return call.emit('error', statusOf(answer.error));
      call.end();
    };
  }
  if (method.requestStream && !method.responseStream) {
    return (call, callback) => {
      const requests = [];
      call.on('data', (request) => requests.push(request));
      call.on('end', () => {
        const answer = begin(name, call, requests);
        if (!answer) return callback(unscripted);
        if (answer.error) return callback(statusOf(answer.error));
        callback(null, answer.reply || {});
      });
    };
  }
  return (call) => {
    const requests = [];
    call.on('data', (request) => requests.push(request));
    call.on('end', () => {
      const answer = begin(name, call, requests);
      if (!answer) return call.emit('error', unscripted);
      for (const reply of answer.replies || []) call.write(reply);
      if (answer.error) return call.emit('error', statusOf(answer.error));
      call.end();
    });
  };
}

const server = new grpc.Server();
const served = new Set();
for (const service of Object.values(definition)) {
  // Services are plain maps of method definitions; messages and enums carry
  // a `format` instead.
  if (service.format !== undefined) continue;
  const impl = {};
  for (const [key, method] of Object.entries(service)) {
    impl[key] = handlerFor(method.path, method);
    served.add(method.path);
  }
  server.addService(service, impl);
}
for (const name of pending.keys()) {
  if (!served.has(name)) fail(`the script answers ${name}, which no loaded file declares`);
}

function finish() {
  const unused = [];
  for (const [name, entry] of pending) {
    if (entry.list ? entry.list.length > 0 : !entry.used) unused.push(name);
  }
  print({ unused });
  server.forceShutdown();
  process.exit(0);
}

server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (error, port) => {
  if (error) fail(`cannot listen: ${error.message}`);
  print({ port });
  process.stdin.on('data', () => {});
  process.stdin.on('end', finish);
  process.stdin.on('error', finish);
});
process.on('SIGTERM', finish);
