// Phases of the harness for what users do to the library's folder tree while
// the application runs: the folder moved or removed, a full disk (on a small
// file system of its own), and a media folder on a second file system.
//
// `h` is the harness: startDesktop, startHost, sql, checkLibrary, picture,
// variant, newLibrary, fail, LONG.
import { spawnSync } from "node:child_process";
import {
  closeSync,
  existsSync,
  mkdirSync,
  openSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  symlinkSync,
  truncateSync,
  unlinkSync,
  writeSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

const MOVED =
  "The library folder was moved or removed while Nibbet was running; restart Nibbet to open it again";

// A tmpfs of `mib` MiB at `dir`, or the reason there is none.
function mountSmallDisk(dir, mib) {
  mkdirSync(dir, { recursive: true });
  const r = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${mib}m,mode=0700`, "tmpfs", dir], {
    encoding: "utf8",
  });
  if (r.status !== 0) return `cannot mount a file system here (${(r.stderr || r.error?.message || "").trim()})`;
  return null;
}
function unmount(dir) {
  spawnSync("umount", ["-l", dir]);
}

async function refused(what, attempt) {
  try {
    await attempt();
  } catch (error) {
    return error.message ?? String(error);
  }
  throw new Error(`${what} was answered as a success`);
}

// Serves pictures on 127.0.0.1 for the host's captures.
async function pictureServer() {
  const served = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const body = served.get(req.url);
    if (!body) return void res.writeHead(404).end();
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": body.length }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  return {
    served,
    requests,
    url: (path) => `http://127.0.0.1:${port}${path}`,
    close: () => server.close(),
  };
}

function captureMessage(url, n) {
  return {
    type: "capture.nibbet",
    requestId: `tree-${n}`,
    candidate: {
      id: `cand-${n}`,
      src: url,
      pageUrl: "https://pictures.example/page",
      width: 64,
      height: 48,
      rect: { x: 0, y: 0, width: 64, height: 48 },
      source: "contextMenu",
    },
    requestedAt: new Date().toISOString(),
    extensionVersion: "1.4.0",
  };
}

// --- the folder moved or removed while both processes run -----------------------------

async function movedFolder(h, root, home, files) {
  const figures = { libraries: 0, answered: 0, writesRefused: 0, readsAnswered: 0 };
  const server = await pictureServer();
  const imports = h.LONG ? 12 : 3;
  try {
    for (const how of ["moved", "removed"]) {
      const library = h.newLibrary(root, `tree-${how}`);
      const moved = `${library}-moved`;
      const app = await h.startDesktop(library, home);
      const host = h.startHost(library, home);
      const answered = [];
      let n = 0;
      const importOne = () => {
        n += 1;
        const path = join(files, `tree-${how}-${n}.png`);
        writeFileSync(path, h.variant(h.picture(64, 48, 7), `${how} ${n}`));
        return app.invoke("import_image", { filePath: path });
      };
      for (let i = 0; i < imports; i += 1) answered.push((await importOne()).id);
      server.served.set(`/${how}-first.png`, h.variant(h.picture(64, 48, 3), `${how} capture`));
      const captured = await host.send(captureMessage(server.url(`/${how}-first.png`), `${how}-1`));
      if (captured.ok !== true) h.fail(`capture before the move: ${JSON.stringify(captured)}`);
      answered.push(captured.nibbetId);
      await app.invoke("delete_nibbets", { ids: [answered[0]], retentionDays: 30 });

      if (how === "moved") renameSync(library, moved);
      else rmSync(library, { recursive: true, force: true });

      const attempts = [
        ["import", () => importOne()],
        ["create_frame", () => app.invoke("create_frame", { name: "After the move" })],
        ["delete for good", () => app.invoke("delete_nibbets", { ids: [answered[1]], retentionDays: 0 })],
        ["trash", () => app.invoke("delete_nibbets", { ids: [answered[1]], retentionDays: 30 })],
        ["empty_trash", () => app.invoke("empty_trash")],
        ["restore", () => app.invoke("restore_nibbets", { ids: [answered[0]] })],
      ];
      for (const [what, attempt] of attempts) {
        const message = await refused(what, attempt);
        if (message !== MOVED) h.fail(`${how}: ${what} answered ${message}`);
        figures.writesRefused += 1;
      }
      server.served.set(`/${how}-second.png`, h.picture(64, 48, 9));
      const second = await host.send(captureMessage(server.url(`/${how}-second.png`), `${how}-2`));
      if (second.ok !== false || second.error?.message !== MOVED) {
        h.fail(`${how}: the capture after the move answered ${JSON.stringify(second)}`);
      }
      if (server.requests.includes(`/${how}-second.png`)) h.fail(`${how}: the refused capture downloaded`);
      figures.writesRefused += 1;
      await app.invoke("list_frames");
      figures.readsAnswered += 1;
      if (existsSync(library)) h.fail(`${how}: a folder was made in place of the library`);
      await host.close();
      await app.stop();
      if (existsSync(library)) h.fail(`${how}: a folder was made in place of the library at the end`);

      if (how === "moved") {
        // At rest and opened again where it is now: every answered write with its files.
        await (await h.startDesktop(moved, home)).stop();
        const check = await h.checkLibrary(moved, { answered });
        if (check.problems.length) h.fail(`moved library: ${check.problems.join("; ")}`);
        const [{ n: trashed }] = await h.sql(moved, "SELECT count(*) AS n FROM nibbets WHERE deleted_at IS NOT NULL");
        if (trashed !== 1) h.fail(`moved library: ${trashed} trashed items, 1 expected`);
        rmSync(moved, { recursive: true, force: true });
      }
      figures.libraries += 1;
      figures.answered += answered.length;
    }
  } finally {
    server.close();
  }
  return figures;
}

// --- a full disk ---------------------------------------------------------------------

function fillDisk(dir) {
  const fd = openSync(join(dir, "filler"), "w");
  const block = Buffer.alloc(1 << 16, 1);
  try {
    for (;;) writeSync(fd, block);
  } catch {
    // ENOSPC: full.
  }
  const one = Buffer.alloc(1, 1);
  try {
    for (;;) writeSync(fd, one);
  } catch {
    // full to the byte
  }
  closeSync(fd);
}

async function fullDisk(h, root, home, files) {
  const disk = join(root, "small-disk");
  const why = mountSmallDisk(disk, h.LONG ? 160 : 64);
  if (why) return { skipped: why };
  const figures = { items: 0, refusedWhileFull: 0, freedOnFullDisk: 0, importsAfter: 0 };
  let app;
  try {
    const library = h.newLibrary(disk, "Library");
    app = await h.startDesktop(library, home);
    if (statSync(join(library, "nibbet.reserve")).size !== 16 << 20) h.fail("no space reserve at opening");
    const items = [];
    for (let i = 0; i < (h.LONG ? 20 : 6); i += 1) {
      const path = join(files, `full-${i}.png`);
      writeFileSync(path, h.variant(h.picture(300, 200, i), `full ${i}`));
      items.push((await app.invoke("import_image", { filePath: path })).id);
    }
    const forGood = items.pop();
    await app.invoke("delete_nibbets", { ids: items, retentionDays: 30 });
    fillDisk(disk);

    const path = join(files, "full-refused.png");
    writeFileSync(path, h.picture(300, 200, 99));
    const message = await refused("an import on a full disk", () => app.invoke("import_image", { filePath: path }));
    if (!message.includes("is full") || !message.includes(library) || message.includes("stage-")) {
      h.fail(`full disk: the import answered ${message}`);
    }
    figures.refusedWhileFull += 1;
    // The ways to get space back work on the full disk.
    await app.invoke("delete_nibbets", { ids: [forGood], retentionDays: 0 });
    const purged = await app.invoke("empty_trash");
    if (purged.nibbets !== items.length) h.fail(`full disk: empty_trash answered ${JSON.stringify(purged)}`);
    figures.freedOnFullDisk += 1 + purged.nibbets;
    unlinkSync(join(disk, "filler"));
    await app.invoke("import_image", { filePath: path });
    figures.importsAfter += 1;
    await app.stop();
    app = null;
    await (await h.startDesktop(library, home)).stop();
    const check = await h.checkLibrary(library);
    if (check.problems.length) h.fail(`full disk: ${check.problems.join("; ")}`);
    if (check.items !== 1) h.fail(`full disk: ${check.items} items left, 1 expected`);
    if (statSync(join(library, "nibbet.reserve")).size !== 16 << 20) h.fail("the space reserve was not made again");
    figures.items = check.items;
  } finally {
    if (app) await app.kill();
    unmount(disk);
  }
  return figures;
}

// --- a media folder on a second file system -----------------------------------------

async function mediaElsewhere(h, root, home, files) {
  const disk = join(root, "second-disk");
  const why = mountSmallDisk(disk, 256);
  if (why) return { skipped: why };
  const figures = { imports: 0, captures: 0, repaired: 0, deletedForGood: 0 };
  const server = await pictureServer();
  let app;
  try {
    const library = h.newLibrary(root, "elsewhere");
    mkdirSync(join(disk, "originals"));
    symlinkSync(join(disk, "originals"), join(library, "originals"));
    app = await h.startDesktop(library, home);
    const host = h.startHost(library, home);
    const answered = [];
    const count = h.LONG ? 30 : 5;
    for (let i = 0; i < count; i += 1) {
      const path = join(files, `elsewhere-${i}.png`);
      writeFileSync(path, h.variant(h.picture(200, 150, i + 20), `elsewhere ${i}`));
      answered.push((await app.invoke("import_image", { filePath: path })).id);
      figures.imports += 1;
    }
    server.served.set("/far.png", h.variant(h.picture(80, 60, 4), "far"));
    const captured = await host.send(captureMessage(server.url("/far.png"), "far"));
    if (captured.ok !== true) h.fail(`capture into a media folder elsewhere: ${JSON.stringify(captured)}`);
    answered.push(captured.nibbetId);
    figures.captures += 1;
    await host.close();

    // A missing and a truncated original come back from an import of the same picture.
    const [first] = await h.sql(library, `SELECT title, original_path FROM nibbets WHERE id = '${answered[1]}'`);
    const [second] = await h.sql(library, `SELECT original_path FROM nibbets WHERE id = '${answered[2]}'`);
    await app.invoke("update_nibbet", { id: answered[1], title: "Kept title" });
    unlinkSync(join(library, first.original_path));
    truncateSync(join(library, second.original_path), 5);
    for (const i of [1, 2]) {
      const again = await app.invoke("import_image", { filePath: join(files, `elsewhere-${i}.png`) });
      if (again.id !== answered[i]) h.fail(`repair answered another item: ${JSON.stringify(again)}`);
      figures.repaired += 1;
    }
    const [kept] = await h.sql(library, `SELECT title FROM nibbets WHERE id = '${answered[1]}'`);
    if (kept.title !== "Kept title") h.fail(`repair lost the title: ${JSON.stringify(kept)}`);
    const restored = readFileSync(join(library, first.original_path));
    if (!restored.equals(readFileSync(join(files, "elsewhere-1.png")))) h.fail("the repaired original differs");

    await app.invoke("delete_nibbets", { ids: [answered[0]], retentionDays: 0 });
    answered.shift();
    figures.deletedForGood += 1;
    await app.stop();
    app = null;
    await (await h.startDesktop(library, home)).stop();
    const check = await h.checkLibrary(library, { answered });
    if (check.problems.length) h.fail(`media folder elsewhere: ${check.problems.join("; ")}`);
    figures.files = check.files;
  } finally {
    server.close();
    if (app) await app.kill();
    unmount(disk);
  }
  return figures;
}

export function libraryTreePhases(h) {
  return [
    ["moved", "library folder moved or removed", (root, home, files) => movedFolder(h, root, home, files)],
    ["full", "full disk", (root, home, files) => fullDisk(h, root, home, files)],
    ["elsewhere", "media folder on another file system", (root, home, files) => mediaElsewhere(h, root, home, files)],
  ];
}
