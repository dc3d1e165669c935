// The Node transport against a server of the test's own, on a free port:
// what a client sees when the other side goes quiet, closes, or sends bytes
// that break the format; and the Windows control path, its program faked.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import * as net from "node:net";
import { tmpdir } from "node:os";
import * as path from "node:path";
import { test } from "node:test";
import { ControlError, FramedStream, ProtocolError, Service } from "../dist/node.js";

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

test("a reader that stops taking messages leaves the bytes with the sender, and gets them all once it goes on", async () => {
  // 16 MiB of a type a version-1 reader skips, then one notification.
  const skipped = Buffer.alloc(6 + 65536);
  skipped.writeUInt16LE(77, 0);
  skipped.writeUInt32LE(65536, 2);
  const last = Buffer.from("02001300000009000000000000000000000000000702010001", "hex");
  let peer;
  const server = await serve((p) => {
    peer = p;
    p.write(hello);
    for (let i = 0; i < 256; i++) p.write(skipped);
    p.write(last);
  });
  try {
    const stream = await FramedStream.connect("127.0.0.1", server.address().port);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(peer.writableLength > 4 << 20, `only ${peer.writableLength} bytes wait with the sender`);
    const m = await stream.next(10000);
    assert.deepEqual([m?.type, m?.sequence], ["notification", 9]);
    stream.close();
  } finally {
    peer?.destroy();
    server.close();
  }
});

test("on Windows control codes go through sc.exe, and its error number comes back in the ControlError", async () => {
  // A stand-in for sc.exe: it records its arguments and answers as told.
  const dir = mkdtempSync(path.join(tmpdir(), "kestrane-sc-"));
  const log = path.join(dir, "calls");
  writeFileSync(path.join(dir, "sc.exe"), `#!/bin/sh
echo "$@" >> "${log}"
case "$3" in
  148) echo "[SC] ControlService FAILED 1062:"; echo; echo "The service has not been started."; exit 1 ;;
  7) echo "[SC] ControlService FAILED 1052:"; exit 1 ;;
  *) echo "SERVICE_NAME: KestraneService"; exit 0 ;;
esac
`, { mode: 0o755 });
  const searched = process.env.PATH;
  process.env.PATH = `${dir}${path.delimiter}${searched}`;
  try {
    const service = new Service({ platform: "win32", serviceName: "KestraneService" });
    await service.control(145);
    await assert.rejects(service.control(148), (e) => e instanceof ControlError && e.code === 1062);
    await assert.rejects(service.control(7), (e) => e instanceof ControlError && e.code === 1052);
    assert.equal(readFileSync(log, "utf8"), "control KestraneService 145\ncontrol KestraneService 148\ncontrol KestraneService 7\n");
  } finally {
    process.env.PATH = searched;
    rmSync(dir, { recursive: true, force: true });
  }
});
