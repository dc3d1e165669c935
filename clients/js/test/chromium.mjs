// Headless Chromium driven over its debugging pipe (file descriptors 3 and 4,
// JSON messages ending in a zero byte): no port, no package. One page, whose
// requests under a chosen path are answered from files here, so the page's
// origin stays the server's own.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import * as path from "node:path";

export const CHROMIUM = process.env.KESTRANE_CHROMIUM || "/usr/bin/chromium";

export class Chromium {
  static async launch() {
    const profile = mkdtempSync(path.join(tmpdir(), "kestrane-chromium-"));
    const child = spawn(CHROMIUM, [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`, "--remote-debugging-pipe", "about:blank",
    ], { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], detached: true });
    const browser = new Chromium(child, profile);
    const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
    browser.session = sessionId;
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.waiting = new Map();
    this.handlers = new Map();
    this.stderr = "";
    let pending = "";
    child.stderr.on("data", (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    child.stdio[4].on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let end;
      while ((end = pending.indexOf("\0")) >= 0) {
        const message = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        this.dispatch(message);
      }
    });
    child.on("exit", () => {
      for (const [, w] of this.waiting) w.reject(new Error(`chromium ended: ${this.stderr}`));
      this.waiting.clear();
    });
  }

  dispatch(m) {
    if (m.id !== undefined) {
      const w = this.waiting.get(m.id);
      this.waiting.delete(m.id);
      if (m.error) w?.reject(new Error(`${m.error.message} (${JSON.stringify(m.error.data ?? "")})`));
      else w?.resolve(m.result);
      return;
    }
    this.handlers.get(m.method)?.(m.params, m.sessionId);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }

  page(method, params) {
    return this.send(method, params, this.session);
  }

  /** Requests for `origin + prefix + NAME` are answered with `directory/NAME`. */
  async serve(origin, prefix, directory) {
    this.handlers.set("Fetch.requestPaused", async (p) => {
      const name = new URL(p.request.url).pathname.slice(prefix.length);
      let body;
      try {
        if (!/^[\w.-]+$/.test(name)) throw new Error("not a file name");
        body = readFileSync(path.join(directory, name));
      } catch {
        await this.page("Fetch.fulfillRequest", { requestId: p.requestId, responseCode: 404, body: "" });
        return;
      }
      await this.page("Fetch.fulfillRequest", {
        requestId: p.requestId, responseCode: 200, body: body.toString("base64"),
        responseHeaders: [{ name: "Content-Type", value: "text/javascript; charset=utf-8" }],
      });
    });
    await this.page("Fetch.enable", { patterns: [{ urlPattern: `${origin}${prefix}*` }] });
  }

  async open(url) {
    await this.page("Page.enable");
    const loaded = new Promise((resolve) => this.handlers.set("Page.loadEventFired", resolve));
    await this.page("Page.navigate", { url });
    await loaded;
  }

  /** The value of an async expression evaluated in the page. */
  async evaluate(expression) {
    const r = await this.page("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails)
      throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
    return r.result.value;
  }

  close() {
    try {
      process.kill(-this.child.pid, "SIGKILL");
    } catch {
      // already ended
    }
    rmSync(this.profile, { recursive: true, force: true });
  }
}
