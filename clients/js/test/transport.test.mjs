// The Node transport against a server of the test's own, on a free port:
// what a client sees when the other side goes quiet, closes, or sends bytes
// that break the format.
import assert from "node:assert/strict";
import * as net from "node:net";
import { test } from "node:test";
import { FramedStream, ProtocolError } from "../dist/node.js";

const hello = Buffer.from("0100" + "14000000" + "0100" + "0000000000000000" + "0000000000000000" + "0000", "hex");

async function serve(onPeer) {
  const server = net.createServer(onPeer);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return server;
}

test("next() tells a quiet stream (undefined, not closed) from a closed one (undefined at once, closed)", async () => {
  let peer;
  const server = await serve((p) => { peer = p; p.write(hello); });
  try {
    const stream = await FramedStream.connect("127.0.0.1", server.address().port);
    const started = Date.now();
    assert.equal(await stream.next(200), undefined);
    assert.ok(Date.now() - started >= 150);
    assert.equal(stream.closed, false);
    peer.end(Buffer.from("02001300000001000000000000000000000000000702010001", "hex"));
    // What came before the close is still delivered.
    const m = await stream.next(2000);
    assert.equal(m?.type, "notification");
    assert.equal(await stream.next(2000), undefined);
    assert.equal(stream.closed, true);
  } finally {
    server.close();
  }
});

test("bytes that break the format end the stream with a ProtocolError, again on every later call", async () => {
  const server = await serve((p) => p.write(Buffer.concat([hello, Buffer.from("0200ffffffff", "hex")])));
  try {
    const stream = await FramedStream.connect("127.0.0.1", server.address().port);
    await assert.rejects(stream.next(1000), (e) => e instanceof ProtocolError && /1 MiB/.test(e.message));
    await assert.rejects(stream.next(0), ProtocolError);
  } finally {
    server.close();
  }
});

test("a stream that does not begin with a hello is refused", async () => {
  const server = await serve((p) => p.write(Buffer.from("02001300000001000000000000000000000000000702010001", "hex")));
  try {
    await assert.rejects(FramedStream.connect("127.0.0.1", server.address().port), ProtocolError);
  } finally {
    server.close();
  }
});
