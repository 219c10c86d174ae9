// The crash and concurrency harness: drives the built nibbet-desktop (through
// its loopback shell) and nibbet-host (through native messaging) on temporary
// libraries, kills the desktop at random moments of batch imports, runs
// captures, host starts, imports, deletions and SVG renders side by side, and
// reproduces every way a caller could have the database opened through a side
// path. After every phase the library is checked from outside: the database's
// integrity, every file a row names present and complete, no file no row
// names, no empty file, every answered import stored.
//
//   node tests/soak/soak.mjs            a short run (seconds; part of ctest)
//   node tests/soak/soak.mjs --long     the soak run (make soak)
//   --only=side,killed,concurrent        some of the phases (more in the phase modules)
//
// Environment: NIBBET_DESKTOP_EXE, NIBBET_HOST_EXE (default: the dev build),
// SQLITE3 (default /usr/bin/sqlite3), NIBBET_SOAK_SEED (the random seed).
import { execFile, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import {
  existsSync,
  linkSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  renameSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { encodePng } from "../../apps/desktop/ui/scripts/png.mjs";
import { httpCall } from "../e2e/harness.mjs";
import { integrityPhases } from "./library_integrity.mjs";
import { killedHostDuringRenders } from "./killed_host_renders.mjs";
import { libraryTreePhases } from "./library_tree.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, "../..");
const DESKTOP_EXE = process.env.NIBBET_DESKTOP_EXE ?? join(repo, "build/dev/bin/nibbet-desktop");
const HOST_EXE = process.env.NIBBET_HOST_EXE ?? join(repo, "build/dev/bin/nibbet-host");
const SQLITE3 = process.env.SQLITE3 ?? "/usr/bin/sqlite3";
const LONG = process.argv.includes("--long");
const ONLY = process.argv.find((a) => a.startsWith("--only="))?.slice(7).split(",");

const SIZES = LONG
  ? { killedBatches: 50, batchSize: 8, concurrentImports: 200, captures: 40, largeSide: 3000 }
  : { killedBatches: 3, batchSize: 5, concurrentImports: 10, captures: 4, largeSide: 1200 };
// The reproduction imports three pictures after each side path; one shows a
// loss as well, and keeps the short run short.
SIZES.importsPerSidePath = LONG ? 3 : 1;

// --- randomness, waiting -----------------------------------------------------------

let seed = Number(process.env.NIBBET_SOAK_SEED ?? randomBytes(4).readUInt32LE(0));
const firstSeed = seed;
function random() {
  // mulberry32: a reproducible run from the printed seed.
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const randomInt = (n) => Math.floor(random() * n);

async function waitFor(check, { timeout = 60_000, message = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function fail(message) {
  throw new Error(message);
}

// --- fixtures --------------------------------------------------------------------------

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A picture cheap to make at any size: bands that differ by `tone`.
function picture(width, height, tone) {
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    const row = y * width * 4;
    for (let x = 0; x < width; x += 1) {
      const i = row + x * 4;
      rgba[i] = (x * 7 + tone * 31) & 255;
      rgba[i + 1] = (y * 5 + tone * 17) & 255;
      rgba[i + 2] = ((x ^ y) + tone) & 255;
      rgba[i + 3] = 255;
    }
  }
  return encodePng(width, height, rgba);
}

// The same pixels with different bytes: a text chunk after the header makes
// every copy a new asset without encoding the pixels again.
function variant(png, label) {
  const data = Buffer.from(`Comment\0${label}`, "latin1");
  const chunk = Buffer.alloc(12 + data.length);
  chunk.writeUInt32BE(data.length, 0);
  chunk.write("tEXt", 4, "ascii");
  data.copy(chunk, 8);
  chunk.writeUInt32BE(crc32(chunk.subarray(4, 8 + data.length)), 8 + data.length);
  const headerEnd = 8 + 12 + 13;
  return Buffer.concat([png.subarray(0, headerEnd), chunk, png.subarray(headerEnd)]);
}

function svg(label, hue) {
  return Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300" viewBox="0 0 400 300">` +
      `<rect width="400" height="300" fill="hsl(${hue},60%,50%)"/>` +
      `<circle cx="200" cy="150" r="${60 + (hue % 80)}" fill="#fff"/><!-- ${label} --></svg>`,
  );
}

// --- processes ---------------------------------------------------------------------------

function run(file, args, options = {}) {
  return new Promise((resolvePromise, reject) => {
    execFile(file, args, { maxBuffer: 64 << 20, ...options }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${file} ${args.join(" ")}: ${error.message}\n${stderr}`));
      else resolvePromise(stdout);
    });
  });
}

async function sql(library, query) {
  const out = await run(SQLITE3, ["-json", join(library, "nibbet.db"), query]);
  return out.trim() === "" ? [] : JSON.parse(out);
}

// nibbet-desktop with the loopback shell on `library`.
async function startDesktop(library, home) {
  const token = randomBytes(24).toString("hex");
  const child = spawn(DESKTOP_EXE, [], {
    env: {
      ...process.env,
      HOME: home,
      NIBBET_SHELL: "loopback",
      NIBBET_SHELL_PORT: "0",
      NIBBET_SHELL_TOKEN: token,
      NIBBET_SHELL_TEST_HOOKS: "1",
      NIBBET_APP_DATA_DIR: library,
      NO_COLOR: "1",
    },
    stdio: ["ignore", "pipe", "pipe"],
    // Its own process group: a crash takes its render workers with it.
    detached: true,
  });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  let ended = null;
  const exited = new Promise((r) =>
    child.once("exit", (code, signal) => {
      ended = { code, signal };
      r(ended);
    }),
  );
  const url = await waitFor(
    () => {
      if (ended) fail(`nibbet-desktop ended before listening (${JSON.stringify(ended)}):\n${log}`);
      return /loopback shell listening url="(http:\/\/127\.0\.0\.1:\d+\/\?token=[^"]+)"/.exec(log)?.[1];
    },
    { message: "the loopback shell" },
  );
  const origin = new URL(url).origin;
  const app = {
    pid: child.pid,
    origin,
    token,
    get log() {
      return log;
    },
    get ended() {
      return ended;
    },
    async invoke(command, args = {}) {
      const res = await httpCall(origin, token, "POST", `/__nibbet/invoke/${command}`, args);
      const text = res.body.toString("utf8");
      const value = text === "" ? null : JSON.parse(text);
      if (res.status !== 200) {
        const error = new Error(typeof value === "string" ? value : `status ${res.status}`);
        error.status = res.status;
        throw error;
      }
      return value;
    },
    get: (path) => httpCall(origin, token, "GET", path),
    post: (path, body) => httpCall(origin, token, "POST", path, body),
    // The messages of the event stream, handed to `onChannel`; resolves with
    // the request once the stream is open.
    events(onChannel) {
      let opened;
      const open = new Promise((r) => (opened = r));
      const req = httpRequest({
        host: "127.0.0.1",
        port: new URL(origin).port,
        path: "/__nibbet/events",
        agent: false, // as httpCall: never a kept-alive connection the shell may be closing
        headers: { "X-Nibbet-Token": token },
      });
      req.on("response", (res) => {
        opened(req);
        let buffer = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          buffer += chunk;
          let cut;
          while ((cut = buffer.indexOf("\n\n")) >= 0) {
            const block = buffer.slice(0, cut);
            buffer = buffer.slice(cut + 2);
            for (const line of block.split("\n")) {
              if (line.startsWith("data:")) onChannel(JSON.parse(line.slice(5)));
            }
          }
        });
        res.on("error", () => {});
      });
      req.on("error", () => {});
      req.end();
      return open;
    },
    kill() {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        child.kill("SIGKILL");
      }
      return exited;
    },
    async stop() {
      if (!ended) child.kill("SIGTERM");
      const end = await exited;
      if (end.signal === "SIGTERM" || end.code !== 0) {
        // Tolerated: the shell may end by the signal itself.
      }
      return end;
    },
  };
  return app;
}

// One nibbet-host, spoken to one framed message at a time.
function startHost(library, home) {
  const child = spawn(HOST_EXE, ["chrome-extension://soak/"], {
    env: { PATH: process.env.PATH, HOME: home, NIBBET_APP_DATA_DIR: library, NO_COLOR: "1" },
    stdio: ["pipe", "pipe", "pipe"],
  });
  let buffer = Buffer.alloc(0);
  let stderr = "";
  const waiting = [];
  const replies = [];
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", (d) => {
    buffer = Buffer.concat([buffer, d]);
    while (buffer.length >= 4) {
      const length = buffer.readUInt32LE(0);
      if (buffer.length < 4 + length) break;
      const reply = JSON.parse(buffer.subarray(4, 4 + length).toString("utf8"));
      buffer = buffer.subarray(4 + length);
      if (waiting.length) waiting.shift().resolve(reply);
      else replies.push(reply);
    }
  });
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  void exited.then((end) => {
    while (waiting.length) waiting.shift().reject(new Error(`nibbet-host ended (${JSON.stringify(end)}): ${stderr}`));
  });
  return {
    send(message) {
      const body = Buffer.from(JSON.stringify(message));
      const head = Buffer.alloc(4);
      head.writeUInt32LE(body.length, 0);
      child.stdin.write(Buffer.concat([head, body]));
      if (replies.length) return Promise.resolve(replies.shift());
      return new Promise((resolvePromise, reject) => waiting.push({ resolve: resolvePromise, reject }));
    },
    signal(name) {
      child.kill(name);
    },
    async close() {
      child.stdin.end();
      const end = await exited;
      if (end.code !== 0) fail(`nibbet-host ended with ${JSON.stringify(end)}: ${stderr}`);
    },
  };
}

async function pingHost(library, home) {
  const host = startHost(library, home);
  const pong = await host.send({ type: "ping", requestId: "soak-ping", protocolVersion: 1 });
  if (pong.type !== "pong") fail(`ping answered ${JSON.stringify(pong)}`);
  await host.close();
}

// Database files the process keeps open although they were deleted: what a
// connection is left with once another one removed the WAL under it.
function deletedDatabaseFiles(pid) {
  const out = [];
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    if (/nibbet\.db/.test(target) && target.endsWith("(deleted)")) out.push(target);
  }
  return out;
}

// --- the library check ---------------------------------------------------------------------

const FOLDERS = ["originals", "thumbnails", "previews", "temp"];

function filesBelow(root, relative = "") {
  const out = [];
  let entries;
  try {
    entries = readdirSync(join(root, relative), { withFileTypes: true });
  } catch {
    return out;
  }
  for (const e of entries) {
    const rel = relative ? `${relative}/${e.name}` : e.name;
    if (e.isDirectory()) out.push(...filesBelow(root, rel));
    else out.push(rel);
  }
  return out;
}

function pngComplete(bytes) {
  return bytes.length > 20 && bytes.subarray(bytes.length - 8, bytes.length - 4).toString("latin1") === "IEND";
}

// Checks the library at rest (no writer of it running), after a fresh
// opening has swept it. `answered`: item ids that must be stored.
async function checkLibrary(library, { answered = [], gone = [] } = {}) {
  const problems = [];
  const integrity = await sql(library, "PRAGMA integrity_check");
  if (integrity.length !== 1 || integrity[0].integrity_check !== "ok") {
    problems.push(`integrity_check: ${JSON.stringify(integrity)}`);
  }
  const named = new Set();
  const assets = await sql(library, "SELECT original_path, thumbnail_path, preview_path, sha256 FROM assets");
  for (const a of assets) {
    for (const p of [a.original_path, a.thumbnail_path, a.preview_path]) if (p) named.add(p);
    const original = join(library, a.original_path);
    if (!existsSync(original)) {
      problems.push(`missing original ${a.original_path}`);
    } else if (createHash("sha256").update(readFileSync(original)).digest("hex") !== a.sha256) {
      problems.push(`original ${a.original_path} does not match its hash`);
    }
    for (const p of [a.thumbnail_path, a.preview_path]) {
      if (!p) continue;
      if (!existsSync(join(library, p))) problems.push(`missing ${p}`);
      else if (!pngComplete(readFileSync(join(library, p)))) problems.push(`incomplete ${p}`);
    }
  }
  for (const row of await sql(library, "SELECT original_path, thumbnail_path, preview_path FROM nibbets")) {
    for (const p of [row.original_path, row.thumbnail_path, row.preview_path]) {
      if (!p) continue;
      named.add(p);
      if (!existsSync(join(library, p))) problems.push(`an item names a missing ${p}`);
    }
  }
  for (const row of await sql(library, "SELECT relative_path FROM asset_preview_cache")) {
    named.add(row.relative_path);
    const file = join(library, row.relative_path);
    if (!existsSync(file)) problems.push(`missing cached preview ${row.relative_path}`);
    else if (!pngComplete(readFileSync(file))) problems.push(`incomplete ${row.relative_path}`);
  }
  let files = 0;
  for (const folder of FOLDERS) {
    for (const rel of filesBelow(library, folder)) {
      files += 1;
      const st = lstatSync(join(library, rel));
      if (!named.has(rel)) problems.push(`orphan ${rel}`);
      else if (st.size === 0) problems.push(`empty ${rel}`);
    }
  }
  const stored = new Set((await sql(library, "SELECT id FROM nibbets")).map((r) => r.id));
  const lost = answered.filter((id) => !stored.has(id) && !gone.includes(id));
  if (lost.length) problems.push(`${lost.length} answered imports lost: ${lost.slice(0, 5).join(", ")}`);
  const queued = await sql(library, "SELECT relative_path, last_error FROM pending_file_deletions");
  if (queued.length) problems.push(`clean-up queue not worked off: ${JSON.stringify(queued.slice(0, 3))}`);
  return { problems, items: stored.size, assets: assets.length, files };
}

function newLibrary(root, name) {
  const library = join(root, name);
  mkdirSync(library, { recursive: true });
  return library;
}

// --- phase 1: side paths to the database ---------------------------------------------------

async function sidePaths(root, home, files) {
  const library = newLibrary(root, "side-paths");
  const db = join(library, "nibbet.db");
  let app = await startDesktop(library, home);
  const figures = { paths: 0, imports: 0 };
  const importOne = async (label) => {
    const path = join(files, `side-${label}.png`);
    writeFileSync(path, picture(64, 48, figures.imports + 1));
    const item = await app.invoke("import_image", { filePath: path });
    figures.imports += 1;
    return item;
  };
  const first = await importOne("first");
  mkdirSync(join(files, "elsewhere"), { recursive: true });
  linkSync(db, join(files, "elsewhere/hard.png"));
  symlinkSync(db, join(files, "elsewhere/link.png"));
  symlinkSync(`${db}-wal`, join(files, "elsewhere/wal-link.png"));
  symlinkSync(db, join(library, "originals/db-link.png"));
  linkSync(db, join(library, "originals/db-hard.png"));

  const notInFolders = "Vault asset is not in the originals, thumbnails or previews folder";
  const refused = async (command, args, text) => {
    try {
      await app.invoke(command, args);
    } catch (error) {
      if (text && error.message !== text) fail(`${command} ${JSON.stringify(args)}: ${error.message}`);
      return;
    }
    fail(`${command} ${JSON.stringify(args)} was answered`);
  };
  const batch = async (paths) => {
    const jobId = `side-${randomBytes(4).toString("hex")}`;
    const results = await app.invoke("import_image_batch", {
      jobId,
      items: paths.map((filePath, i) => ({ requestId: `r${i}`, filePath })),
      onEvent: { __nibbetChannel: 1 + randomInt(1e6) },
    });
    const refusedAll = results.every((r) => r.ok === false && r.error === "unsupported image source");
    if (results.length !== paths.length || !refusedAll) {
      fail(`batch of database paths answered ${JSON.stringify(results)}`);
    }
  };
  const dbPaths = [db, `${db}-wal`, join(files, "elsewhere/hard.png"), join(files, "elsewhere/link.png")];
  const unsupported = "unsupported image source";
  const sides = [
    ...["nibbet.db", "./nibbet.db", "nibbet.db-wal", "originals/db-link.png", "originals/db-hard.png"].map(
      (rel) => [`asset_data_url ${rel}`, () => refused("asset_data_url", { relativePath: rel }, notInFolders)],
    ),
    ...["nibbet.db", "originals/db-link.png", "originals/db-hard.png"].map((rel) => [
      `asset route ${rel}`,
      async () => {
        const res = await app.get(`/__nibbet/asset/${encodeURIComponent(join(library, rel))}`);
        if (res.status === 200) fail(`the asset route served ${rel}`);
      },
    ]),
    ...[...dbPaths, join(files, "elsewhere/wal-link.png")].map((filePath) => [
      `import_image ${filePath}`,
      () => refused("import_image", { filePath }, unsupported),
    ]),
    ["import_image_batch", () => batch(dbPaths)],
    [
      "drop, then its batch",
      async () => {
        const res = await app.post("/__nibbet/test/drop", dbPaths);
        if (res.status >= 300) fail(`drop hook answered ${res.status}`);
        await batch(dbPaths);
      },
    ],
    [
      "copy_nibbet_image of an original replaced by a link",
      async () => {
        const original = join(library, first.originalPath);
        renameSync(original, `${original}.kept`);
        symlinkSync(db, original);
        try {
          await refused("copy_nibbet_image", { id: first.id }, null);
        } finally {
          rmSync(original);
          renameSync(`${original}.kept`, original);
        }
      },
    ],
  ];
  for (const [name, attempt] of sides) {
    await attempt();
    // A real second connection of another process opens and closes the
    // database: the host (a ping is enough) and the sqlite3 shell.
    await pingHost(library, home);
    await sql(library, "SELECT count(*) AS n FROM nibbets");
    for (let i = 0; i < SIZES.importsPerSidePath; i += 1) await importOne(`${figures.paths}-${i}`);
    const deleted = deletedDatabaseFiles(app.pid);
    if (deleted.length) fail(`after ${name}: the desktop holds deleted ${deleted.join(", ")}`);
    figures.paths += 1;
  }
  await app.stop();
  const [{ n }] = await sql(library, "SELECT count(*) AS n FROM nibbets");
  if (n !== figures.imports) fail(`side paths: ${figures.imports} imports answered, ${n} stored`);
  const [{ integrity_check: ok }] = await sql(library, "PRAGMA integrity_check");
  if (ok !== "ok") fail(`side paths: integrity ${ok}`);
  return figures;
}

// --- phase 2: killed batch imports -------------------------------------------------------

async function killedBatches(root, home, files) {
  const library = newLibrary(root, "killed");
  const answered = [];
  const figures = { batches: 0, answeredBeforeKill: 0 };
  const bases = [picture(900, 700, 3), picture(400, 300, 5), picture(1600, 1200, 9)];
  let n = 0;
  for (let b = 0; b < SIZES.killedBatches; b += 1) {
    const app = await startDesktop(library, home);
    // The opening just swept what the last kill left; nothing writes yet.
    const check = await checkLibrary(library, { answered });
    if (check.problems.length) fail(`after kill ${b}: ${check.problems.join("; ")}`);
    const paths = [];
    for (let i = 0; i < SIZES.batchSize; i += 1) {
      n += 1;
      const path = join(files, `batch-${n}.${n % 4 === 0 ? "svg" : "png"}`);
      writeFileSync(path, n % 4 === 0 ? svg(`batch ${n}`, n * 37) : variant(bases[n % bases.length], `batch ${n}`));
      paths.push(path);
    }
    const channel = 1 + randomInt(1e9);
    const completed = [];
    const failed = [];
    let finished = false;
    const stream = await app.events((m) => {
      if (m.kind !== "channel" || m.channel !== channel) return;
      if (m.message.event === "complete") completed.push(m.message.nibbet.id);
      if (m.message.event === "failed") failed.push(m.message);
      if (m.message.event === "finished") finished = true;
    });
    const reply = app
      .invoke("import_image_batch", {
        jobId: `kill-${b}`,
        items: paths.map((filePath, i) => ({ requestId: `k${b}-${i}`, filePath })),
        onEvent: { __nibbetChannel: channel },
      })
      .catch(() => null);
    // A random moment: after a random number of answers, then a random
    // short delay more, so that kills land inside every step of an import.
    const answersBeforeKill = randomInt(SIZES.batchSize);
    await waitFor(() => completed.length >= answersBeforeKill || finished || failed.length || app.ended, {
      message: "answers before the kill",
      timeout: 120_000,
    });
    await new Promise((r) => setTimeout(r, randomInt(60)));
    const seen = completed.slice();
    await app.kill();
    stream.destroy();
    await reply;
    if (failed.length) fail(`batch import failed: ${JSON.stringify(failed[0])}`);
    answered.push(...seen);
    figures.batches += 1;
    figures.answeredBeforeKill += seen.length;
  }
  const app = await startDesktop(library, home);
  await app.stop();
  const check = await checkLibrary(library, { answered });
  if (check.problems.length) fail(`after the last kill: ${check.problems.join("; ")}`);
  return { ...figures, items: check.items, files: check.files };
}

// --- phase 3: everything at once -------------------------------------------------------------

async function concurrent(root, home, files) {
  const library = newLibrary(root, "concurrent");
  const app = await startDesktop(library, home);
  const figures = {
    imports: 0,
    importFailures: 0,
    captures: 0,
    captureFailures: 0,
    hostStarts: 0,
    deletedForGood: 0,
    trashEmptied: 0,
    svgRenders: 0,
    svgRenderTimeouts: 0,
    maxDeletedHeld: 0,
  };
  const answered = [];
  const gone = []; // deleted by the run: trashed, or deleted for good
  const forGood = [];
  let trashed = [];
  const errors = [];
  const large = picture(SIZES.largeSide, SIZES.largeSide, 11);
  const small = picture(48, 32, 2);
  let fileNo = 0;
  const writeFile = (bytes, ext = "png") => {
    fileNo += 1;
    const path = join(files, `c-${fileNo}.${ext}`);
    writeFileSync(path, bytes);
    return path;
  };

  // Pictures for the host's captures, served on 127.0.0.1.
  const served = new Map();
  const server = createServer((req, res) => {
    const body = served.get(req.url);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": body.length }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;

  const svgItems = [];
  for (let i = 0; i < 2; i += 1) {
    svgItems.push(await app.invoke("import_image", { filePath: writeFile(svg(`render ${i}`, 90 * i), "svg") }));
  }
  answered.push(...svgItems.map((s) => s.id));

  let done = false;
  const loop = async (name, body) => {
    while (!done) {
      try {
        await body();
      } catch (error) {
        errors.push(`${name}: ${error.message ?? error}`);
        done = true;
      }
    }
  };
  const importer = async () => {
    if (figures.imports >= SIZES.concurrentImports) {
      await new Promise((r) => setTimeout(r, 5));
      return;
    }
    figures.imports += 1;
    const path = writeFile(variant(large, `large ${fileNo}`));
    try {
      const item = await app.invoke("import_image", { filePath: path });
      answered.push(item.id);
    } catch (error) {
      figures.importFailures += 1;
      throw error;
    }
  };
  const deleter = async () => {
    const a = await app.invoke("import_image", { filePath: writeFile(variant(small, `small ${fileNo}`)) });
    const b = await app.invoke("import_image", { filePath: writeFile(variant(small, `small ${fileNo}`)) });
    answered.push(a.id, b.id);
    await app.invoke("delete_nibbets", { ids: [a.id], retentionDays: 0 });
    await app.invoke("delete_nibbets", { ids: [b.id], retentionDays: 30 });
    gone.push(a.id, b.id);
    forGood.push(a.id);
    trashed.push(b.id);
    figures.deletedForGood += 1;
    if (figures.deletedForGood % 3 === 0) {
      const emptied = trashed;
      trashed = [];
      await app.invoke("empty_trash");
      forGood.push(...emptied);
      figures.trashEmptied += 1;
    }
  };
  const renderer = async () => {
    const item = svgItems[randomInt(svgItems.length)];
    try {
      await app.invoke("ensure_svg_preview", {
        id: item.id,
        maxEdge: [1600, 3200, 4096][randomInt(3)],
        requestId: `soak-${randomBytes(6).toString("hex")}`,
        repair: true,
      });
      figures.svgRenders += 1;
    } catch (error) {
      // The worker's time limit is a property of a loaded machine, not of the
      // library; the check at the end still judges what the render left.
      if (!/exceeded|busy|queue is full/i.test(error.message)) throw error;
      figures.svgRenderTimeouts += 1;
    }
    await new Promise((r) => setTimeout(r, randomInt(100)));
  };
  const capturer = async () => {
    if (figures.captures >= SIZES.captures) {
      await new Promise((r) => setTimeout(r, 5));
      return;
    }
    const host = startHost(library, home);
    try {
      for (let i = 0; i < 3 && figures.captures < SIZES.captures; i += 1) {
        figures.captures += 1;
        const url = `/capture-${figures.captures}.png`;
        served.set(url, variant(large, `capture ${figures.captures}`));
        const reply = await host.send({
          type: "capture.nibbet",
          requestId: `cap-${figures.captures}`,
          candidate: {
            id: `cand-${figures.captures}`,
            src: `http://127.0.0.1:${port}${url}`,
            pageUrl: "https://pictures.example/page",
            width: SIZES.largeSide,
            height: SIZES.largeSide,
            rect: { x: 0, y: 0, width: 640, height: 480 },
            source: "contextMenu",
          },
          requestedAt: new Date().toISOString(),
          extensionVersion: "1.4.0",
        });
        if (reply.ok !== true) {
          figures.captureFailures += 1;
          fail(`capture failed: ${JSON.stringify(reply)}`);
        }
        answered.push(...(reply.nibbetIds ?? [reply.nibbetId]).filter(Boolean));
      }
    } finally {
      await host.close();
    }
  };
  const pinger = async () => {
    await pingHost(library, home);
    figures.hostStarts += 1;
    await new Promise((r) => setTimeout(r, 50 + randomInt(250)));
  };
  const watcher = async () => {
    const held = deletedDatabaseFiles(app.pid);
    figures.maxDeletedHeld = Math.max(figures.maxDeletedHeld, held.length);
    if (held.length) fail(`the desktop holds deleted ${held.join(", ")}`);
    if (figures.imports >= SIZES.concurrentImports && figures.captures >= SIZES.captures) {
      // Every import and capture asked for has been sent; the loops end
      // once the last are answered.
      done = true;
    }
    await new Promise((r) => setTimeout(r, 25));
  };
  const loops = [
    loop("import", importer),
    loop("import", importer),
    loop("import", importer),
    loop("delete", deleter),
    loop("render", renderer),
    loop("capture", capturer),
    loop("host start", pinger),
    loop("watch", watcher),
  ];
  await Promise.all(loops);
  server.close();
  if (errors.length) fail(`concurrent run: ${errors.join("; ")}`);
  await app.stop();
  // The next opening sweeps and works off the queue; the check runs at rest.
  await (await startDesktop(library, home)).stop();
  const check = await checkLibrary(library, { answered, gone });
  if (check.problems.length) fail(`concurrent run: ${check.problems.join("; ")}`);
  const stored = new Set((await sql(library, "SELECT id FROM nibbets")).map((r) => r.id));
  const lost = forGood.filter((id) => stored.has(id));
  if (lost.length) fail(`items deleted for good came back: ${lost.join(", ")}`);
  return { ...figures, items: check.items, files: check.files };
}

// --- the run -------------------------------------------------------------------------------

const root = mkdtempSync(join(tmpdir(), "nibbet-soak-"));
const home = join(root, "home");
const files = join(root, "files");
mkdirSync(home);
mkdirSync(files);
const started = Date.now();
let status = 0;
try {
  console.log(`soak: ${LONG ? "long" : "short"} run, seed ${firstSeed}`);
  // What the phase modules use of the harness.
  const kit = {
    DESKTOP_EXE, HOST_EXE, LONG, SIZES,
    startDesktop, startHost, pingHost, sql, checkLibrary, newLibrary, picture, variant, svg, waitFor, fail,
  };
  const phases = [
    ["side", "side paths", sidePaths],
    ["killed", "killed batches", killedBatches],
    ["concurrent", "concurrent", concurrent],
    ...integrityPhases(kit),
    ...libraryTreePhases({ startDesktop, startHost, sql, checkLibrary, picture, variant, newLibrary, fail, LONG }),
    ["killed-host", "killed host during renders", (r, h) =>
      killedHostDuringRenders(r, h, { LONG, newLibrary, startHost, startDesktop, checkLibrary, waitFor, fail })],
  ].filter(([key]) => LONG || ONLY?.includes(key) || key !== "killed-host");
  for (const [key, name, phase] of phases) {
    if (ONLY && !ONLY.includes(key)) continue;
    const t0 = Date.now();
    const figures = await phase(root, home, files);
    console.log(`soak: ${name}: ${JSON.stringify(figures)} in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
  console.log(`soak: all checks passed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
} catch (error) {
  console.error(`soak: FAILED (seed ${firstSeed}): ${error.stack ?? error}`);
  status = 1;
} finally {
  rmSync(root, { recursive: true, force: true });
}
process.exit(status);
