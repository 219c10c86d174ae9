// Runs two builds' page-query benchmarks side by side on the same libraries
// and prints one table: every cell's first page, deep page, select-all,
// next page and pages paging on from the deep one, before and after, the defined form's, the ratio of after to
// before, and every target's verdict on the after build.
//
//   node bench/page-query-side-by-side.mjs BEFORE_EXE AFTER_EXE [--alternate]
//
// Both runs get this process's environment (NIBBET_BENCH_ITEMS, _KEEP,
// _ONLY, _FULL, ...). By default they run at once, so the machine's load is
// the same for both; --alternate runs them one after the other, before
// first. Each run's own figures and TSV are kept beside the table
// (NIBBET_SIDE_BY_SIDE_OUT, default a new folder under /tmp).
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, createWriteStream, mkdirSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";

const args = process.argv.slice(2);
const alternate = args.includes("--alternate");
const [beforeExe, afterExe] = args.filter((a) => !a.startsWith("--"));
if (!beforeExe || !afterExe) {
  console.error("usage: page-query-side-by-side.mjs BEFORE_EXE AFTER_EXE [--alternate]");
  process.exit(2);
}
const out = process.env.NIBBET_SIDE_BY_SIDE_OUT || mkdtempSync(join(tmpdir(), "nibbet-side-"));
mkdirSync(out, { recursive: true });

function run(name, exe) {
  const tsv = join(out, `${name}.tsv`);
  const log = createWriteStream(join(out, `${name}.log`));
  return new Promise((resolve) => {
    const child = spawn(exe, [], {
      env: { ...process.env, NIBBET_BENCH_TSV: tsv },
      stdio: ["ignore", "pipe", "pipe"],
    });
    child.stdout.pipe(log);
    child.stderr.pipe(log);
    // A run whose results differ from the defined form's exits 1 and
    // still writes its figures; the table says which cells differ.
    child.on("close", (code) => resolve({ tsv, code }));
  });
}

const runs = alternate
  ? [await run("before", beforeExe), await run("after", afterExe)]
  : await Promise.all([run("before", beforeExe), run("after", afterExe)]);

function readTsv(file) {
  const rows = new Map();
  const [head, ...lines] = readFileSync(file, "utf8").trim().split("\n");
  const names = head.split("\t");
  for (const line of lines) {
    const values = line.split("\t");
    const row = Object.fromEntries(names.map((n, i) => [n, values[i]]));
    for (const n of names) if (n !== "cell") row[n] = Number(row[n]);
    rows.set(`${row.items}\t${row.cell}`, row);
  }
  return rows;
}
let before, after;
try {
  before = readTsv(runs[0].tsv);
  after = readTsv(runs[1].tsv);
} catch (e) {
  console.error(`a run wrote no figures (see ${out}): ${e.message}`);
  process.exit(1);
}

const sizes = [...new Set([...after.values()].map((r) => r.items))].sort((a, b) => a - b);
const large = sizes.at(-1);
const small = sizes[0];
const defaultFirst = after.get(`${large}\tall / newest / none`)?.first ?? NaN;
const f = (x) => (Number.isFinite(x) ? x.toFixed(2) : "-");
const ratio = (a, b) => (b > 0 ? a / b : NaN);

// The targets, on the largest library: a first page at most 10x the
// default view's and no slower than the defined form, a deep page at most
// 10x its first page and no slower than the defined one, select-all no
// slower than the defined form, growth of the first page at most 2x; the
// next page (read after the first, as an append) and a page paging on from
// the deep one no slower than the defined form's.
const windows = ["first", "deep", "all", "next", "on"];
function verdicts(row) {
  const misses = [];
  if (row.first > 10 * defaultFirst) misses.push(`first ${f(row.first / defaultFirst)}x default`);
  for (const w of windows) {
    if (row[`${w}_defined`] > 0 && row[w] > row[`${w}_defined`]) misses.push(`${w} > defined`);
  }
  if (row.matches > 10000 && row.deep > 10 * Math.max(row.first, 1e-9)) {
    misses.push(`deep ${f(row.deep / row.first)}x first`);
  }
  const smaller = after.get(`${small}\t${row.cell}`);
  if (small !== large && smaller && row.first > 2 * smaller.first) {
    misses.push(`growth ${f(row.first / smaller.first)}x`);
  }
  return misses;
}

const pad = (s, n) => String(s).padEnd(n);
const num = (s) => String(s).padStart(8);
for (const items of sizes) {
  console.log(`\n== ${items} items: before | after | defined (ms), after / before`);
  console.log(
    `${pad("cell", 42)} ${num("matches")} | ${num("first")} ${num("first")} ${num("defined")} ` +
      `| ${num("deep")} ${num("deep")} ${num("defined")} | ${num("all")} ${num("all")} ` +
      `${num("defined")} | ${num("next")} ${num("next")} ${num("defined")} ` +
      `| ${num("on")} ${num("on")} ${num("defined")} ` +
      `| ${num("a/b 1st")} ${num("deep")} ${num("all")} ${num("next")} ${num("on")}  same`,
  );
  for (const [key, a] of after) {
    if (a.items !== items) continue;
    const b = before.get(key);
    const cols = (w) => `${num(f(b?.[w]))} ${num(f(a[w]))} ${num(f(a[`${w}_defined`]))}`;
    const vs = windows.map((w) => num(f(ratio(a[w], b?.[w])))).join(" ");
    const same = a.same && (!b || b.same) ? "yes" : "NO";
    console.log(
      `${pad(a.cell, 42)} ${num(a.matches)} | ${cols("first")} | ${cols("deep")} | ${cols("all")} ` +
        `| ${cols("next")} | ${cols("on")} | ${vs}  ${same}`,
    );
  }
}

console.log(`\n== targets at ${large} items (default first page ${f(defaultFirst)} ms)`);
let missed = 0;
let slower = 0;
for (const [key, a] of after) {
  if (a.items !== large || a.cell.includes(":")) continue;
  const misses = verdicts(a);
  const b = before.get(key);
  const worse = windows.filter((w) => b && a[w] > 1.25 * b[w] && a[w] > 1);
  if (misses.length > 0) missed++;
  if (worse.length > 0) slower++;
  const notes = [
    misses.length ? `missed: ${misses.join(", ")}` : "met",
    worse.length ? `slower than before: ${worse.join(", ")}` : "",
  ];
  console.log(`${pad(a.cell, 42)} ${notes.filter(Boolean).join("; ")}`);
}
for (const items of sizes) {
  for (const cell of ["opening: first", "opening: next", "building after: total",
    "building after: longest step"]) {
    const a = after.get(`${items}\t${cell}`);
    const b = before.get(`${items}\t${cell}`);
    if (a) console.log(`${items} ${pad(cell, 30)} before ${f(b?.first)} ms, after ${f(a.first)} ms`);
  }
}
console.log(`\ncells missing a target: ${missed}; cells over 1.25x before: ${slower}`);
console.log(`runs: before exit ${runs[0].code}, after exit ${runs[1].code}; logs in ${out}`);
process.exit(runs.every((r) => r.code === 0) ? 0 : 1);
