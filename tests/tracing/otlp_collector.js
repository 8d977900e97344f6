// A loopback OTLP trace collector for the tests: gRPC (grpc-js) serving the unary Export call of
// opentelemetry.proto.collector.trace.v1.TraceService, decoding each request with the
// ExportTraceServiceRequest decoder of @opentelemetry/otlp-transformer.
//
//   node otlp_collector.js [accept|unavailable]
//
// Prints {"port":N} once listening, then one JSON line per request received:
//   {"metadata":{...},"resources":[{"attributes":{...},"scopes":[{"name":..,"spans":[...]}]}]}
// with identifiers in lower-case hex and times in nanoseconds as decimal strings. With
// "unavailable" every call fails with status UNAVAILABLE and the message "collector down".
'use strict';

const grpc = require('@grpc/grpc-js');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const v1 = root.opentelemetry.proto.collector.trace.v1;
const mode = process.argv[2] || 'accept';

const hex = (bytes) => Buffer.from(bytes || []).toString('hex');
const nanos = (v) => (v === null || v === undefined ? null : v.toString());

function anyValue(v) {
  if (!v) return null;
  if (v.stringValue !== null && v.stringValue !== undefined) return { type: 'string', value: v.stringValue };
  if (v.boolValue !== null && v.boolValue !== undefined) return { type: 'bool', value: v.boolValue };
  if (v.intValue !== null && v.intValue !== undefined) return { type: 'int', value: v.intValue.toString() };
  if (v.doubleValue !== null && v.doubleValue !== undefined) return { type: 'double', value: v.doubleValue };
  return { type: 'other' };
}

function attributes(list) {
  const out = {};
  for (const kv of list || []) out[kv.key] = anyValue(kv.value);
  return out;
}

function span(s) {
  return {
    traceId: hex(s.traceId),
    spanId: hex(s.spanId),
    parentSpanId: hex(s.parentSpanId),
    name: s.name,
    kind: s.kind,
    start: nanos(s.startTimeUnixNano),
    end: nanos(s.endTimeUnixNano),
    attributes: attributes(s.attributes),
    events: (s.events || []).map((e) => ({
      name: e.name,
      time: nanos(e.timeUnixNano),
      attributes: attributes(e.attributes),
    })),
    status: s.status ? { code: s.status.code || 0, message: s.status.message || '' } : null,
  };
}

const service = {
  Export: {
    path: '/opentelemetry.proto.collector.trace.v1.TraceService/Export',
    requestStream: false,
    responseStream: false,
    requestSerialize: (m) => Buffer.from(v1.ExportTraceServiceRequest.encode(m).finish()),
    requestDeserialize: (b) => v1.ExportTraceServiceRequest.decode(b),
    responseSerialize: (m) => Buffer.from(v1.ExportTraceServiceResponse.encode(m).finish()),
    responseDeserialize: (b) => v1.ExportTraceServiceResponse.decode(b),
  },
};

const server = new grpc.Server();
server.addService(service, {
  Export(call, callback) {
    const request = call.request;
    const record = {
      metadata: call.metadata.getMap(),
      resources: (request.resourceSpans || []).map((rs) => ({
        attributes: attributes(rs.resource && rs.resource.attributes),
        scopes: (rs.scopeSpans || []).map((ss) => ({
          name: ss.scope ? ss.scope.name : null,
          spans: (ss.spans || []).map(span),
        })),
      })),
    };
    process.stdout.write(JSON.stringify(record) + '\n');
    if (mode === 'unavailable') {
      callback({ code: grpc.status.UNAVAILABLE, details: 'collector down' });
    } else {
      callback(null, v1.ExportTraceServiceResponse.create({}));
    }
  },
});

server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) {
    process.stderr.write(`cannot listen: ${err.message}\n`);
    process.exit(1);
  }
  process.stdout.write(JSON.stringify({ port }) + '\n');
});

process.on('SIGTERM', () => server.tryShutdown(() => process.exit(0)));
