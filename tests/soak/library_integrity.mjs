// Phases of the harness for a library's own files: damaged, foreign and
// restored databases and stray WALs must be refused by both executables
// with a clear message and every byte of nibbet.db, -wal and -shm left as it
// was; and a normal quit of either executable must leave nibbet.db alone
// holding every answered write.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, existsSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";

const SUFFIXES = ["", "-wal", "-shm"];

function hashes(library) {
  const out = {};
  for (const s of SUFFIXES) {
    const p = join(library, `nibbet.db${s}`);
    out[`nibbet.db${s}`] = existsSync(p) ? createHash("sha256").update(readFileSync(p)).digest("hex") : "absent";
  }
  return out;
}

// Runs one executable to its end; a desktop that starts listening was not
// refused and is stopped at once.
function runToEnd(file, args, env, input = "") {
  return new Promise((resolvePromise) => {
    const child = spawn(file, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    let log = "";
    child.stdout.on("data", (d) => {
      log += d;
      if (/loopback shell listening/.test(log)) child.kill("SIGKILL");
    });
    child.stderr.on("data", (d) => (log += d));
    child.stdin.on("error", () => {});
    child.stdin.end(input);
    child.once("exit", (code, signal) => resolvePromise({ code, signal, log }));
  });
}

export function integrityPhases(kit) {
  const { startDesktop, startHost, sql, checkLibrary, picture, variant, fail, newLibrary, LONG } = kit;

  const hostEnv = (library, home) => ({ PATH: process.env.PATH, HOME: home, NIBBET_APP_DATA_DIR: library, NO_COLOR: "1" });
  const desktopEnv = (library, home) => ({
    ...process.env,
    HOME: home,
    NIBBET_SHELL: "loopback",
    NIBBET_SHELL_PORT: "0",
    NIBBET_APP_DATA_DIR: library,
    NO_COLOR: "1",
  });

  async function importSome(app, files, label, count) {
    const ids = [];
    const base = picture(300, 200, label.length);
    for (let i = 0; i < count; i += 1) {
      const path = join(files, `${label}-${i}.png`);
      writeFileSync(path, variant(base, `${label} ${i}`));
      ids.push((await app.invoke("import_image", { filePath: path })).id);
    }
    return ids;
  }

  // Both executables refuse the library; no byte of its database files moves.
  // `mayOpen`: a pair of files that may happen to be sound, which SQLite
  // cannot tell from a true one; then both must open it (false is returned).
  async function refusedByBoth(library, home, expected, name, mayOpen = false) {
    const before = hashes(library);
    const host = await runToEnd(kit.HOST_EXE, ["chrome-extension://soak/"], hostEnv(library, home));
    if (mayOpen && host.code === 0) {
      const desktop = await runToEnd(kit.DESKTOP_EXE, [], desktopEnv(library, home));
      if (desktop.signal !== "SIGKILL") fail(`${name}: the host opened it but the desktop did not: ${desktop.log}`);
      return false;
    }
    const desktop = await runToEnd(kit.DESKTOP_EXE, [], desktopEnv(library, home));
    for (const [who, end] of [["nibbet-host", host], ["nibbet-desktop", desktop]]) {
      if (end.code === 0 || end.signal) fail(`${name}: ${who} was not refused (${JSON.stringify(end)}): ${end.log}`);
      if (!/failed to initialize Nibbet core/.test(end.log) || !expected.test(end.log)) {
        fail(`${name}: ${who} gave no clear message: ${end.log}`);
      }
    }
    const after = hashes(library);
    if (JSON.stringify(after) !== JSON.stringify(before)) {
      fail(`${name}: the files changed: ${JSON.stringify(before)} -> ${JSON.stringify(after)}`);
    }
    return true;
  }

  // A library after a crash (its latest work only in the WAL), damaged in
  // each way of the table, or given back an older nibbet.db from an earlier
  // quit beside its live WAL.
  async function damaged(root, home, files) {
    const library = newLibrary(root, "damaged");
    let app = await startDesktop(library, home);
    const answered = await importSome(app, files, "first", 2);
    await app.stop();
    const older = readFileSync(join(library, "nibbet.db"));
    app = await startDesktop(library, home);
    answered.push(...(await importSome(app, files, "second", LONG ? 6 : 3)));
    await app.stop();
    // The crash comes after a small change, so that most pages are only in
    // nibbet.db and each damage below reaches some the WAL does not hold.
    app = await startDesktop(library, home);
    const latest = (await app.invoke("create_frame", { name: "latest" })).id;
    await app.kill();
    if (!existsSync(join(library, "nibbet.db-wal"))) fail("the crash left no WAL");
    const crashed = join(root, "damaged-crashed");
    cpSync(library, crashed, { recursive: true });

    const db = join(library, "nibbet.db");
    const damageCases = [
      ["truncated", () => truncateSync(db, Math.floor(readFileSync(db).length / 2)), /is damaged/],
      ["zeroed pages", () => {
        const bytes = readFileSync(db);
        bytes.fill(0, 4096, Math.min(bytes.length, 4096 * 6));
        writeFileSync(db, bytes);
      }, /is damaged/],
      ["another file", () => writeFileSync(db, picture(64, 64, 1)), /is damaged \(it is not a database file\)/],
      ["emptied beside its WAL", () => writeFileSync(db, ""), /its write-ahead log .* holds data/],
      ["an older nibbet.db beside the live WAL", () => writeFileSync(db, older), /is damaged/, true],
      ["emptied beside media, no WAL", () => {
        writeFileSync(db, "");
        rmSync(`${db}-wal`, { force: true });
        rmSync(`${db}-shm`, { force: true });
      }, /already holds pictures/],
      ["user_version -1", () => sql(library, "PRAGMA user_version = -1"), /version -1 is not a version Nibbet knows/],
      ["user_version 99", () => sql(library, "PRAGMA user_version = 99"), /version 99 is newer than supported/],
    ];
    const figures = { refused: 0, soundPairsOpened: 0 };
    for (const [name, damage, expected, mayOpen] of damageCases) {
      rmSync(library, { recursive: true, force: true });
      cpSync(crashed, library, { recursive: true });
      await damage();
      if (await refusedByBoth(library, home, expected, name, mayOpen)) figures.refused += 1;
      else figures.soundPairsOpened += 1;
    }

    // The crashed library itself, put back, opens with every answered import.
    rmSync(library, { recursive: true, force: true });
    cpSync(crashed, library, { recursive: true });
    await (await startDesktop(library, home)).stop();
    const check = await checkLibrary(library, { answered });
    if (check.problems.length) fail(`the restored crashed library: ${check.problems.join("; ")}`);
    if ((await sql(library, `SELECT id FROM frames WHERE id = '${latest}'`)).length !== 1) {
      fail("the restored crashed library lost the frame made before the crash");
    }
    return { ...figures, items: check.items };
  }

  // Normal quits of both executables, each followed by a copy of nibbet.db
  // alone: it must hold every answered write, and no WAL may be left.
  async function quits(root, home, files) {
    const library = newLibrary(root, "quits");
    const answered = [];
    const figures = { quits: 0 };
    const copyAlone = async (name) => {
      if (existsSync(join(library, "nibbet.db-wal"))) fail(`${name}: a WAL was left behind`);
      const copy = join(root, `quits-copy-${figures.quits}`);
      cpSync(library, copy, { recursive: true });
      for (const s of ["-wal", "-shm"]) rmSync(join(copy, `nibbet.db${s}`), { force: true });
      const check = await checkLibrary(copy, { answered });
      if (check.problems.length) fail(`${name}: the copy of nibbet.db alone: ${check.problems.join("; ")}`);
      rmSync(copy, { recursive: true, force: true });
      figures.quits += 1;
      return check;
    };
    for (const signal of ["SIGTERM", "SIGINT"]) {
      const app = await startDesktop(library, home);
      answered.push(...(await importSome(app, files, `quit-${signal}`, 2)));
      process.kill(app.pid, signal);
      const end = await app.stop();
      if (end.code !== 0) fail(`nibbet-desktop ended with ${JSON.stringify(end)} on ${signal}`);
      await copyAlone(`nibbet-desktop on ${signal}`);
    }
    // A quit while a batch import works: what was answered is kept, the rest
    // is cancelled, and the library is whole.
    {
      const app = await startDesktop(library, home);
      const base = picture(LONG ? 1600 : 900, LONG ? 1200 : 700, 4);
      const paths = [];
      for (let i = 0; i < (LONG ? 12 : 6); i += 1) {
        const path = join(files, `quit-batch-${i}.png`);
        writeFileSync(path, variant(base, `quit batch ${i}`));
        paths.push(path);
      }
      const channel = 424242;
      const completed = [];
      const stream = await app.events((m) => {
        if (m.kind === "channel" && m.channel === channel && m.message.event === "complete") {
          completed.push(m.message.nibbet.id);
        }
      });
      const reply = app
        .invoke("import_image_batch", {
          jobId: "quit-batch",
          items: paths.map((filePath, i) => ({ requestId: `q-${i}`, filePath })),
          onEvent: { __nibbetChannel: channel },
        })
        .catch(() => null);
      await kit.waitFor(() => completed.length >= 1 || app.ended, { message: "a first answer" });
      const end = await app.stop();
      stream.destroy();
      await reply;
      if (end.code !== 0) fail(`nibbet-desktop ended with ${JSON.stringify(end)} during a batch`);
      answered.push(...completed);
      if (existsSync(join(library, "nibbet.db-wal"))) fail("a quit during a batch left a WAL");
      // The next opening sweeps what the cancelled imports staged.
      await (await startDesktop(library, home)).stop();
      await copyAlone("nibbet-desktop during a batch import");
    }
    for (const how of ["end of input", "SIGTERM"]) {
      const host = startHost(library, home);
      const pong = await host.send({ type: "ping", requestId: "quit", protocolVersion: 1 });
      if (pong.type !== "pong") fail(`ping answered ${JSON.stringify(pong)}`);
      if (how === "SIGTERM") host.signal("SIGTERM");
      await host.close();
      await copyAlone(`nibbet-host on ${how}`);
    }
    const items = (await sql(library, "SELECT id FROM nibbets")).length;
    return { ...figures, answered: answered.length, items };
  }

  return [
    ["damaged", "damaged and restored databases", damaged],
    ["quits", "normal quits", quits],
  ];
}
