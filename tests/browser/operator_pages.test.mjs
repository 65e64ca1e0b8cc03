// The operator pages in headless Chromium against the real server, lpr and lpstat faked: what an
// operator sees and does, step by step. Screenshots go to TB_ARTIFACTS_DIR.
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { ARTIFACTS, PRINTERS, Server, freePort, launchBrowser } from "./harness.mjs";

const ZPL = "^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n";

// An 8-bit grey PNG of one colour, for the upload.
function png(width, height) {
  const zlib = require("node:zlib");
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  const raw = Buffer.alloc((width + 1) * height);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0)),
  ]);
}

import { createRequire } from "node:module";
const require = createRequire(import.meta.url);

async function shot(page, name) {
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

describe("operator pages", () => {
  let server;
  let b;
  let page;

  before(async () => {
    server = await Server.start();
    b = await launchBrowser();
    page = await b.context.newPage();
  });
  after(async () => {
    await b?.browser.close();
    await server?.stop();
  });

  test("the home page renders with the Bootstrap styles and names the real address", async () => {
    const res = await page.goto(server.url + "/");
    assert.equal(res.status(), 200);
    const bar = page.locator("nav.navbar");
    assert.equal(await bar.evaluate((e) => getComputedStyle(e).position), "fixed");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      "rgb(246, 246, 246)");
    // The icon font from the built-in files, not a missing one.
    const iconFont = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].some((f) => f.family.includes("Glyphicons") && f.status === "loaded");
    });
    assert.ok(iconFont, "Glyphicons Halflings loaded");
    assert.ok(await page.locator("img[alt=Tallowbird]").evaluate((i) => i.complete && i.naturalWidth === 358));
    assert.equal(await page.locator("#about a").first().getAttribute("href"), server.url);
    // The tracking image was asked for, and never left the machine.
    assert.ok(b.blocked.some((u) => u.startsWith("https://tracking.tallowbird.example/trk.gif?os=")),
      JSON.stringify(b.blocked));
    await shot(page, "home.png");
  });

  test("the menu lists the printers and marks the default", async () => {
    await page.goto(server.url + "/");
    await page.click("#menu");
    await page.locator("#menu-items").waitFor({ state: "visible" });
    const entries = page.locator("li.printer-choice a");
    assert.deepEqual(await entries.allTextContents(), PRINTERS);
    assert.equal(await entries.nth(0).locator(".glyphicon-chevron-right").count(), 1);
    assert.equal(await entries.nth(1).locator(".glyphicon-chevron-right").count(), 0);
    assert.equal(await entries.nth(1).getAttribute("href"), "/printer/Zebra+LP2844");
    await shot(page, "menu.png");
  });

  test("choosing a printer shows the success message once", async () => {
    await page.goto(server.url + "/");
    await page.click("#menu");
    await page.click("text=Zebra LP2844");
    await page.waitForURL(server.url + "/");
    const alert = page.locator(".alert-success");
    assert.equal(await alert.textContent(), "Default printer is now set to Zebra LP2844");
    assert.equal(await alert.locator("strong").textContent(), "Zebra LP2844");
    assert.equal(await page.locator(".printer_name").textContent(), "Zebra LP2844");
    await shot(page, "printer-chosen.png");
    await page.reload();
    assert.equal(await page.locator(".alert-success").count(), 0);
    const list = JSON.parse((await server.get("/printers")).body);
    assert.deepEqual(list, [{ name: "Label_Writer", default: false }, { name: "Zebra LP2844", default: true }]);
  });

  test("Print Test Label sends the EPL2 sample and says so", async () => {
    server.clearJobs();
    await page.goto(server.url + "/");
    await page.click("#menu");
    await page.click("#printTestLabel");
    await page.locator("#messages strong").waitFor();
    assert.equal(await page.locator("#messages").textContent(), "Sent label to printer: [Zebra LP2844]");
    const jobs = await server.waitForJobs(1);
    assert.equal(jobs.length, 1);
    assert.deepEqual(jobs[0].args, ["-P", "Zebra LP2844", "-o", "raw"]);
    const sample = Buffer.from((await server.get("/static/sample-label-epl2.txt")).body, "base64");
    assert.ok(jobs[0].data.equals(sample), "the job is the EPL2 sample");
    assert.match(jobs[0].data.toString(), /TEST LABEL - DO NOT SHIP/);
    await shot(page, "test-label-sent.png");
  });

  test("the test page prints a posted label and an uploaded PNG", async () => {
    server.clearJobs();
    await page.goto(server.url + "/test");
    await page.fill("#label", Buffer.from(ZPL).toString("base64"));
    await shot(page, "test-page.png");
    await Promise.all([page.waitForURL(server.url + "/"), page.click("#print")]);
    let jobs = await server.waitForJobs(1);
    assert.equal(jobs.length, 1);
    assert.equal(jobs[0].data.toString(), ZPL);

    server.clearJobs();
    await page.goto(server.url + "/test");
    await page.setInputFiles("#file", { name: "label.png", mimeType: "image/png", buffer: png(100, 50) });
    await Promise.all([page.waitForURL(server.url + "/"), page.click("#print")]);
    jobs = await server.waitForJobs(1);
    assert.equal(jobs.length, 1);
    assert.match(jobs[0].data.toString(), /^\^XA\n\^FO350,575\n\^GFA,/);
  });

  test("the packing-slip button shows the reply in an alert", async () => {
    server.clearJobs();
    await page.goto(server.url + "/test");
    await page.fill("#packlist-req", JSON.stringify({ order_number: "1001", items: [{ Sku: "A-1", Desc: "Widget", Price: 2, Qty: 1 }] }));
    const dialog = new Promise((resolve) => page.once("dialog", async (d) => {
      const text = d.message();
      await d.dismiss();
      resolve(text);
    }));
    await page.click("#print-packlist");
    assert.equal(await dialog, 'data: {"Status":"OK","Message":""}');
    const jobs = await server.waitForJobs(1);
    assert.match(jobs[0].data.toString(), /1001/);
  });

  test("the configuration editor saves and shows the warning once", async () => {
    await page.goto(server.url + "/config");
    const text = await page.inputValue("#config");
    assert.deepEqual(JSON.parse(text), server.config);
    const changed = JSON.stringify({ ...server.config, printer: "Zebra LP2844", password: "pw" }, null, 4);
    await page.fill("#config", changed);
    await Promise.all([page.waitForURL(server.url + "/config"), page.click("#save")]);
    assert.equal(await page.locator(".alert-warning").textContent(),
      "Changes will take effect the next time you restart the Tallowbird Print Server.");
    const shown = await page.inputValue("#config");
    assert.equal(JSON.parse(shown).password, "(hidden: unchanged)", "the password is not shown");
    await shot(page, "config-saved.png");
    await page.reload();
    assert.equal(await page.locator(".alert-warning").count(), 0);
    // Saved again untouched, the stored password stays.
    await Promise.all([page.waitForURL(server.url + "/config"), page.click("#save")]);
    const fs = await import("node:fs");
    assert.equal(JSON.parse(fs.readFileSync(path.join(server.dir, "config.json"), "utf8")).password, "pw");

    await page.fill("#config", '{"port": 8080}');
    await Promise.all([page.waitForURL(server.url + "/config"), page.click("#save")]);
    assert.match(await page.locator(".alert-warning").textContent(), /^Not saved: the server could not start/);
    assert.equal(JSON.parse(fs.readFileSync(path.join(server.dir, "config.json"), "utf8")).password, "pw");
  });

  test("a page on another site cannot change the printer or shut the server down", async () => {
    const target = server.url;
    const evil = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(`<!DOCTYPE html><title>elsewhere</title>
        <img src="${target}/printer/Evil_Image">
        <iframe name="sink1"></iframe><iframe name="sink2"></iframe>
        <form id="f" method="POST" action="${target}/shutdown" target="sink1"></form>
        <form id="g" method="POST" action="${target}/config" target="sink2">
          <input name="config" value='{"heart_beat_url":"http://127.0.0.1:1/"}'></form>
        <script>
          document.getElementById("f").submit();
          document.getElementById("g").submit();
          fetch("${target}/printer/Evil_Fetch", { mode: "no-cors" }).catch(() => {});
        </script>`);
    });
    const evilPort = await freePort();
    await new Promise((r) => evil.listen(evilPort, "127.0.0.1", r));
    try {
      const other = await b.context.newPage();
      // "localhost" is another site than "127.0.0.1" to the browser.
      await other.goto(`http://localhost:${evilPort}/`);
      const deadline = Date.now() + 20000;
      while ((server.log().match(/Refused a request from another site/g) || []).length < 4 && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
      }
      assert.equal((server.log().match(/Refused a request from another site/g) || []).length, 4, server.log());
      await other.close();
    } finally {
      await new Promise((r) => evil.close(r));
    }
    assert.ok(server.running(), "still serving");
    const list = JSON.parse((await server.get("/printers")).body);
    assert.equal(list.find((p) => p.default).name, "Zebra LP2844");
    const fs = await import("node:fs");
    assert.ok(!fs.readFileSync(path.join(server.dir, "config.json"), "utf8").includes("heart_beat_url"));
  });

  test("Shutdown says goodbye and the server ends with status 0", async () => {
    await page.goto(server.url + "/");
    await page.click("#menu");
    await Promise.all([page.waitForURL(server.url + "/shutdown"), page.click("text=Shutdown Print Server")]);
    assert.equal(await page.locator("body").textContent(), "Goodbye. :)");
    const end = await server.exited;
    assert.deepEqual(end, { code: 0, signal: null });
  });
});

describe("operator login", () => {
  let server;
  let b;

  before(async () => {
    server = await Server.start({ username: "operator", password: "correct horse" });
    b = await launchBrowser();
  });
  after(async () => {
    await b?.browser.close();
    await server?.stop();
  });

  test("a configured user must log in, then sees the home page", async () => {
    const page = await b.context.newPage();
    await page.goto(server.url + "/");
    assert.equal(page.url(), server.url + "/login");
    await shot(page, "login.png");
    await page.fill("#username", "operator");
    await page.fill("#password", "wrong");
    await page.click("#login");
    await page.goto(server.url + "/config");
    assert.equal(page.url(), server.url + "/login", "a wrong password logs nobody in");

    await page.fill("#username", "operator");
    await page.fill("#password", "correct horse");
    await Promise.all([page.waitForURL(server.url + "/"), page.click("#login")]);
    assert.equal(await page.locator(".printer_name").textContent(), "Label_Writer");
    const cookies = await b.context.cookies();
    const token = cookies.find((c) => c.name === "login-token");
    assert.ok(token && token.httpOnly && token.sameSite === "Lax" && /^[0-9a-f]{64}$/.test(token.value));
    await page.goto(server.url + "/config");
    assert.equal(page.url(), server.url + "/config");
  });
});
