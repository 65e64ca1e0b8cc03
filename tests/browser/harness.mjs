// Starts the real server binary in a temporary folder with fake lpr and lpstat first on PATH, and
// headless Debian Chromium through playwright-core. Everything stays on 127.0.0.1.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

export const ARTIFACTS = process.env.TB_ARTIFACTS_DIR || path.resolve("artifacts");
fs.mkdirSync(ARTIFACTS, { recursive: true });

const FAKE_LPR = `#!/bin/sh
# Records one job: its arguments (one per line) and a copy of the job file (the last argument).
id=$(date +%s%N)-$$
eval last=\\\${$#}
cp "$last" "$TB_FAKE_LPR_DIR/$id.job"
printf '%s\\n' "$@" > "$TB_FAKE_LPR_DIR/$id.args.part"
mv "$TB_FAKE_LPR_DIR/$id.args.part" "$TB_FAKE_LPR_DIR/$id.args"
`;

export const PRINTERS = ["Label_Writer", "Zebra LP2844"];

const FAKE_LPSTAT = `#!/bin/sh
${PRINTERS.map((p) => `echo "device for ${p}: socket://127.0.0.1:9100"`).join("\n")}
`;

export async function freePort() {
  return new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Server {
  static async start(config = {}) {
    const s = new Server();
    await s.#start(config);
    return s;
  }

  async #start(config) {
    const binary = process.env.TB_SERVER_BINARY;
    if (!binary) throw new Error("TB_SERVER_BINARY is not set");
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tb-browser-"));
    this.tools = path.join(this.dir, "tools");
    this.jobsDir = path.join(this.dir, "jobs");
    fs.mkdirSync(this.tools);
    fs.mkdirSync(this.jobsDir);
    fs.writeFileSync(path.join(this.tools, "lpr"), FAKE_LPR, { mode: 0o700 });
    fs.writeFileSync(path.join(this.tools, "lpstat"), FAKE_LPSTAT, { mode: 0o700 });
    this.binary = path.join(this.dir, "tallowbird-print-server");
    fs.copyFileSync(binary, this.binary);
    fs.chmodSync(this.binary, 0o755);
    const port = await freePort();
    this.config = {
      host: "127.0.0.1", port: String(port), printer: "Label_Writer",
      open_browser: false, use_ssl: false, ...config,
    };
    fs.writeFileSync(path.join(this.dir, "config.json"), JSON.stringify(this.config, null, 4));
    this.proc = spawn(this.binary, [], {
      cwd: this.dir,
      env: { ...process.env, PATH: `${this.tools}:${process.env.PATH}`, TB_FAKE_LPR_DIR: this.jobsDir },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.exited = new Promise((resolve) => this.proc.on("exit", (code, signal) => resolve({ code, signal })));
    this.stdout = "";
    this.url = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no banner: ${this.stdout}`)), 60000);
      this.proc.stdout.on("data", (chunk) => {
        this.stdout += chunk;
        const m = this.stdout.match(/Starting Tallowbird Print Server \S+ at:\n {2}(\S+)\n/);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      });
      this.proc.on("exit", () => reject(new Error(`server ended: ${this.stdout}`)));
    });
  }

  jobs() {
    return fs.readdirSync(this.jobsDir).filter((n) => n.endsWith(".args")).sort().map((n) => {
      const base = n.slice(0, -5);
      const args = fs.readFileSync(path.join(this.jobsDir, n), "utf8").split("\n").filter(Boolean);
      return { args: args.slice(0, -1), data: fs.readFileSync(path.join(this.jobsDir, base + ".job")) };
    });
  }

  clearJobs() {
    for (const n of fs.readdirSync(this.jobsDir)) fs.rmSync(path.join(this.jobsDir, n));
  }

  async waitForJobs(count, deadlineMs = 20000) {
    const end = Date.now() + deadlineMs;
    while (Date.now() < end) {
      const j = this.jobs();
      if (j.length >= count) return j;
      await new Promise((r) => setTimeout(r, 50));
    }
    return this.jobs();
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, "log.log"), "utf8");
    } catch {
      return "";
    }
  }

  async get(p) {
    const r = await fetch(this.url + p);
    return { status: r.status, body: await r.text() };
  }

  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async stop() {
    if (this.running()) {
      this.proc.kill("SIGINT");
      const t = setTimeout(() => this.proc.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(t);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Chromium flags: no first-run work, no background traffic, and no name resolution at all beyond
// the loopback names, so nothing but 127.0.0.1 can ever be reached.
const FLAGS = [
  "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost",
];

export async function launchBrowser() {
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: FLAGS });
  const blocked = [];
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  // Requests for any other host (the tracking image, links) are answered here, never sent.
  await context.route("**/*", (route) => {
    const host = new URL(route.request().url()).hostname;
    if (host === "127.0.0.1" || host === "localhost") return route.continue();
    blocked.push(route.request().url());
    return route.abort();
  });
  return { browser, context, blocked };
}
