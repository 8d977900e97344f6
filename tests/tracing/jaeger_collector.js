// A loopback Jaeger collector for the tests: HTTP POST /api/traces with a Thrift Batch in the
// binary protocol, decoded with thriftrw against the jaeger.thrift that jaeger-client ships.
//
//   node jaeger_collector.js [user:password]
//
// Prints {"port":N} once listening, then one JSON line per request:
//   {"contentType":..,"authorization":..,"process":{...},"spans":[...]} (i64 identifiers in
// 16 hex digits, times in decimal microseconds), or {"error":"..."} for a body that does not
// decode. With credentials, a request without them gets 401 and is recorded as
// {"unauthorized":true}.
'use strict';

const fs = require('fs');
const http = require('http');
const path = require('path');
const { Thrift } = require('thriftrw');

const idl = path.join(path.dirname(require.resolve('jaeger-client/package.json')),
                      'dist', 'src', 'jaeger-idl', 'thrift', 'jaeger.thrift');
const thrift = new Thrift({
  entryPoint: idl,
  source: fs.readFileSync(idl, 'ascii'),
  allowOptionalArguments: true,
});
const Batch = thrift.getType('Batch');
const credentials = process.argv[2] || '';

// i64 fields arrive as 8-byte big-endian buffers.
const i64hex = (b) => Buffer.from(b).toString('hex');
const i64dec = (b) => Buffer.from(b).readBigInt64BE(0).toString();

function tag(t) {
  const out = { key: t.key, vType: t.vType };
  if (t.vStr !== null && t.vStr !== undefined) out.vStr = t.vStr;
  if (t.vDouble !== null && t.vDouble !== undefined) out.vDouble = t.vDouble;
  if (t.vBool !== null && t.vBool !== undefined) out.vBool = t.vBool;
  if (t.vLong !== null && t.vLong !== undefined) out.vLong = i64dec(t.vLong);
  return out;
}

function span(s) {
  return {
    traceIdHigh: i64hex(s.traceIdHigh),
    traceIdLow: i64hex(s.traceIdLow),
    spanId: i64hex(s.spanId),
    parentSpanId: i64hex(s.parentSpanId),
    operationName: s.operationName,
    flags: s.flags,
    startTime: i64dec(s.startTime),
    duration: i64dec(s.duration),
    tags: (s.tags || []).map(tag),
    logs: (s.logs || []).map((l) => ({ timestamp: i64dec(l.timestamp), fields: l.fields.map(tag) })),
  };
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const authorization = req.headers.authorization || '';
    if (credentials && authorization !== 'Basic ' + Buffer.from(credentials).toString('base64')) {
      process.stdout.write(JSON.stringify({ unauthorized: true }) + '\n');
      res.writeHead(401);
      res.end();
      return;
    }
    const result = Batch.fromBufferResult(Buffer.concat(chunks));
    if (result.err) {
      process.stdout.write(JSON.stringify({ error: String(result.err.message) }) + '\n');
      res.writeHead(400);
      res.end();
      return;
    }
    const batch = result.value;
    process.stdout.write(JSON.stringify({
      method: req.method,
      url: req.url,
      contentType: req.headers['content-type'] || '',
      authorization,
      process: { serviceName: batch.process.serviceName, tags: batch.process.tags || null },
      spans: batch.spans.map(span),
    }) + '\n');
    res.writeHead(202);
    res.end();
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

process.on('SIGTERM', () => server.close(() => process.exit(0)));
