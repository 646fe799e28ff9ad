// A Milvus gRPC server for wire tests that speaks Milvus's genuine schema:
// @grpc/grpc-js serves every service of the protobufjs descriptors shipped
// in the pinned @zilliz/milvus2-sdk-node package (loaded with
// @grpc/proto-loader's fromJSON), and a JSON script says how each method
// answers. Our schema subset is not involved on this side, so a wrong field
// number or type in it shows up as a request logged wrong or a reply read
// wrong by our client.
//
//   node server.js <ignored> <script.json>
//
// The first argument keeps the command line of the shared launcher
// (tests/peers/grpc/grpc_peer.h); the schema always comes from the SDK.
//
// Script:
//   {"methods": {"/milvus.proto.milvus.MilvusService/CheckHealth": <answer> | [<answer>, ...]}}
// An answer is an object with any of:
//   "reply":  message object            the reply
//   "error":  {"code": N, "details": "text"}   end the call with this status
// Message objects use Milvus's field names; 64-bit integers may be strings,
// enums are names or numbers, bytes are base64 text. A single answer serves
// every call of its method; a list serves one call per entry, in order.
//
// Standard output, one JSON object per line:
//   {"port": N}                                   once listening on 127.0.0.1
//   {"method": "/pkg.Service/Method", "metadata": {...}, "timeout_ms": N|null,
//    "requests": [...], "unscripted": true?}       per call, before answering
//   {"unused": ["/pkg.Service/Method", ...]}       at the end (stdin closed)
// Requests are logged as the genuine schema decodes them: field names as
// Milvus declares them, only fields present on the wire (no defaults), bytes
// as base64, 64-bit integers as strings, enums by name, a set oneof also as
// "<oneof name>": "<member name>". Calls nobody scripted fail with
// UNIMPLEMENTED. Byte fields that hold a message of their own (the schema
// of CreateCollection, the placeholder group of Search) are also logged
// decoded with the genuine type, as "decoded": {<field>: {...}}, in the same
// form. The server exits when its standard input closes.
'use strict';

const fs = require('fs');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

function fail(message) {
  process.stderr.write(`milvus peer: ${message}\n`);
  process.exit(1);
}

if (process.argv.length !== 4) fail('usage: node server.js <ignored> <script.json>');
let script;
try {
  script = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
} catch (e) {
  fail(`cannot read script ${process.argv[3]}: ${e.message}`);
}
const methods = script.methods || {};

let definition;
try {
  const descriptors = require('@zilliz/milvus2-sdk-node/dist/milvus/proto-json/milvus.js').default;
  definition = protoLoader.fromJSON(descriptors, {
    keepCase: true,
    longs: String,
    enums: String,
    defaults: false,
    oneofs: true,
  });
} catch (e) {
  fail(`cannot load the Milvus schema of the SDK: ${e.message}`);
}

const protobuf = require('protobufjs');
const genuine = protobuf.Root.fromJSON(
  require('@zilliz/milvus2-sdk-node/dist/milvus/proto-json/milvus.js').default);
const embedded = {
  '/milvus.proto.milvus.MilvusService/CreateCollection': ['schema', 'milvus.proto.schema.CollectionSchema'],
  '/milvus.proto.milvus.MilvusService/Search': ['placeholder_group', 'milvus.proto.common.PlaceholderGroup'],
};

function decodedOf(name, request) {
  const which = embedded[name];
  if (!which || !request[which[0]]) return undefined;
  const type = genuine.lookupType(which[1]);
  const message = type.decode(request[which[0]]);
  return { [which[0]]: type.toObject(message, { longs: String, enums: String, bytes: String }) };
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

const unscripted = { code: grpc.status.UNIMPLEMENTED, details: 'no answer scripted for this call' };

function unaryHandler(name) {
  return (call, callback) => {
    const answer = takeAnswer(name);
    const line = { method: name, metadata: metadataObject(call.metadata), timeout_ms: timeoutMs(call), requests: [call.request] };
    const decoded = decodedOf(name, call.request);
    if (decoded) line.decoded = decoded;
    if (!answer) line.unscripted = true;
    print(line);
    if (!answer) return callback(unscripted);
    if (answer.error) {
      const code = answer.error.code === undefined ? grpc.status.UNKNOWN : answer.error.code;
      return callback({ code, details: answer.error.details || '' });
    }
    callback(null, answer.reply || {});
  };
}

const server = new grpc.Server();
const served = new Set();
for (const service of Object.values(definition)) {
  if (service.format !== undefined) continue; // messages and enums
  const impl = {};
  for (const [key, method] of Object.entries(service)) {
    if (method.requestStream || method.responseStream) continue; // every method we test is unary
    impl[key] = unaryHandler(method.path);
    served.add(method.path);
  }
  server.addService(service, impl);
}
for (const name of pending.keys()) {
  if (!served.has(name)) fail(`the script answers ${name}, which the Milvus schema does not declare`);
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
