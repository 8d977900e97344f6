// A loopback HTTP/2 endpoint (cleartext, prior knowledge) that answers a unary gRPC call with the
// frame its path names, valid or not, for the tests of the exporter's reading of replies. Only
// Node's own http2 module: no gRPC library would send the broken ones.
//
//   node grpc_frames.js
//
// Prints {"port":N} once listening, then the path of each request once its body has arrived.
// The last segment of the path chooses the answer:
//   ok          an empty message, grpc-status 0
//   no-status   an empty message and no grpc-status at all
//   http-503    HTTP status 503 without grpc-status
//   unavailable grpc-status 14 with the percent-encoded message "collector down: 100% busy"
//   short       three bytes, less than the five-byte prefix, grpc-status 0
//   compressed  a message flagged as compressed, grpc-status 0
//   truncated   a prefix announcing 10 bytes followed by 2, grpc-status 0
'use strict';

const http2 = require('http2');

const prefix = (flag, length) => {
  const b = Buffer.alloc(5);
  b[0] = flag;
  b.writeUInt32BE(length, 1);
  return b;
};

const answers = {
  'ok': { status: 200, body: prefix(0, 0), trailers: { 'grpc-status': '0' } },
  'no-status': { status: 200, body: prefix(0, 0), trailers: null },
  'http-503': { status: 503, body: Buffer.alloc(0), trailers: null },
  'unavailable': {
    status: 200,
    body: Buffer.alloc(0),
    trailers: { 'grpc-status': '14', 'grpc-message': 'collector%20down%3A%20100%25%20busy' },
  },
  'short': { status: 200, body: Buffer.from([0, 0, 0]), trailers: { 'grpc-status': '0' } },
  'compressed': { status: 200, body: prefix(1, 0), trailers: { 'grpc-status': '0' } },
  'truncated': {
    status: 200,
    body: Buffer.concat([prefix(0, 10), Buffer.from([1, 2])]),
    trailers: { 'grpc-status': '0' },
  },
};

const server = http2.createServer();
server.on('stream', (stream, headers) => {
  const path = headers[':path'];
  const answer = answers[path.slice(path.lastIndexOf('/') + 1)] || answers['unavailable'];
  stream.on('data', () => {});
  stream.on('end', () => {
    process.stdout.write(path + '\n');
    const head = { ':status': answer.status, 'content-type': 'application/grpc' };
    if (answer.trailers) {
      stream.respond(head, { waitForTrailers: true });
      stream.on('wantTrailers', () => stream.sendTrailers(answer.trailers));
    } else {
      stream.respond(head);
    }
    stream.end(answer.body);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
process.on('SIGTERM', () => process.exit(0));
