// The live page in a real browser: Debian's chromium, headless, driven by
// playwright-core. Each image shows on the page within 3 s of its r, and the
// page's counts are those of the client's JSON lines. Exits 77 (skipped)
// where chromium or playwright-core is missing.
//
// Usage: node live_page_test.mjs CLIENT SIMULATOR NODE_MODULES_DIR
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const SKIPPED = 77;
const DEADLINE_MS = 20000; // any wait of this test
const IMAGE_SHOWN_MS = 3000; // a new image is on the page this soon after its r
const [client, simulator, modules] = process.argv.slice(2);

function which(name) {
  try {
    return execFileSync("sh", ["-c", `command -v ${name}`]).toString().trim();
  } catch {
    return "";
  }
}

let playwright;
try {
  playwright = createRequire(path.join(path.resolve(modules), "x.js"))("playwright-core");
} catch {
  console.log(`skipped: no playwright-core in ${modules} (scripts/install-deps)`);
  process.exit(SKIPPED);
}
const chromium = which("chromium");
if (!chromium) {
  console.log("skipped: Debian's chromium is not installed");
  process.exit(SKIPPED);
}

function loopback() {
  const host = `127.0.${1 + Math.floor(Math.random() * 254)}.${1 + Math.floor(Math.random() * 254)}`;
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, host, () => {
      const port = s.address().port;
      s.close(() => resolve({ host, port }));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, limitMs = DEADLINE_MS) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const value = await check();
    if (value !== undefined && value !== null && value !== false) return value;
    await sleep(100);
  }
  throw new Error(`not within ${limitMs} ms: ${what}`);
}

// A child whose output is collected as text.
function start(argv, options = {}) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "pipe"], ...options });
  child.out = "";
  child.errText = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.errText += d));
  return child;
}

const work = mkdtempSync(path.join(os.tmpdir(), "vq-live-page-"));
const env = { ...process.env, HOME: work };
const children = [];
let browser;
try {
  writeFileSync(path.join(work, "one.scn"), "when i\n  image 24 12\n");
  const sim = await loopback();
  const server = await loopback();
  const controller = start([simulator, "--listen", sim.host, "--scenario", path.join(work, "one.scn")], { env });
  children.push(controller);
  await waitFor("the simulator listens", () => controller.errText.includes("listening on"));
  const run = start([client, "--json", "--metrics", `${server.host}:${server.port}`, sim.host], { env });
  children.push(run);
  await waitFor("the session", () => run.out.includes('"ready"'));

  browser = await playwright.chromium.launchPersistentContext(path.join(work, "profile"), {
    executablePath: chromium,
    headless: true,
    // Its caches and crash reports go to the test's own folder, not the user's home.
    env: { ...env, XDG_CONFIG_HOME: path.join(work, "config"), XDG_CACHE_HOME: path.join(work, "cache") },
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const page = browser.pages()[0] ?? (await browser.newPage());
  await page.goto(`http://${server.host}:${server.port}/`);

  // What the page shows now; null while it reloads.
  const shown = async () => {
    try {
      return await page.evaluate(() => {
        const img = document.querySelector("img#last");
        return {
          images: document.querySelector("#images")?.textContent,
          received: document.querySelector("#frames-received")?.textContent,
          src: img ? img.getAttribute("src") : "",
          width: img && img.complete ? img.naturalWidth : 0,
        };
      });
    } catch {
      return null;
    }
  };

  for (const n of [1, 2, 3]) {
    const rBefore = (run.out.match(/"type":"r"/g) ?? []).length;
    run.stdin.write("i\n");
    await waitFor(`image ${n}'s r`, () => (run.out.match(/"type":"r"/g) ?? []).length > rBefore);
    const r = Date.now();
    await waitFor(`image ${n} on the page within ${IMAGE_SHOWN_MS} ms of its r`, async () => {
      const s = await shown();
      return s && s.images === String(n) && s.src.endsWith(`n=${n}`) && s.width === 24;
    }, IMAGE_SHOWN_MS);
    console.log(`image ${n} shown ${Date.now() - r} ms after its r`);
  }
  // The counts of the page against the JSON lines: images and frames received.
  const lines = run.out.trim().split("\n").map((l) => JSON.parse(l));
  const rFrames = lines.filter((l) => l.dir === "<" && l.type === "r").length;
  const received = lines.filter((l) => l.dir === "<").length;
  const s = await waitFor("the page's counts", async () => {
    const now = await shown();
    return now && now.received === String(received) ? now : null;
  });
  if (s.images !== String(rFrames)) throw new Error(`page images ${s.images}, JSON r ${rFrames}`);
  run.stdin.write("q\n");
  run.stdin.end();
  await waitFor("the client's end", () => run.exitCode !== null);
  const end = JSON.parse(run.out.trim().split("\n").pop());
  if (end.exit_status !== 0 || run.exitCode !== 0) throw new Error(`end ${JSON.stringify(end)}`);
  console.log(`page and JSON lines: ${s.images} images, ${s.received} frames received`);
  process.exitCode = 0;
} catch (e) {
  console.error(e.stack ?? String(e));
  for (const c of children) console.error(c.errText.slice(-2000));
  process.exitCode = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children.reverse()) c.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
