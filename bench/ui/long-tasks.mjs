// Takes apart the long tasks of a Chromium trace that gallery.bench.mjs wrote
// (NIBBET_UI_BENCH_TRACE): for each task of the page's main thread over 50 ms,
// its time by kind (script, style, layout, paint, decode, collection, parse,
// the rest) with the trace events' own names, the elements styled and objects
// laid out, the layouts forced from script, and the functions its JavaScript
// samples fell in. Then the same summed over every long task, and over the
// whole trace.
//
//   node bench/ui/long-tasks.mjs TRACE.json [--threshold MS] [--top N] [--assets DIR]
//
// --assets names the built page's script folder (dist/assets of the build
// that ran), for a stretch of source at each sampled function of the page's
// own (the scripts are minified: their names say little).
import { readFileSync } from "node:fs";
import { join } from "node:path";

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [, value] = args.splice(i, 2);
  return value;
};
const THRESHOLD = Number(option("--threshold", 50));
const TOP = Number(option("--top", 12));
const ASSETS = option("--assets", null);
if (args.length !== 1) {
  console.error("usage: node bench/ui/long-tasks.mjs TRACE.json [--threshold MS] [--top N] [--assets DIR]");
  process.exit(2);
}
const trace = JSON.parse(readFileSync(args[0], "utf8"));
const events = Array.isArray(trace) ? trace : trace.traceEvents;
const scripts = new Map();
// A script of the page's, by its file name; none for the bridge and the bench's own.
const scriptLines = (file) => {
  if (!scripts.has(file)) {
    let lines = null;
    try {
      lines = readFileSync(join(ASSETS, file), "utf8").split("\n");
    } catch {
      // not one of the built page's
    }
    scripts.set(file, lines);
  }
  return scripts.get(file);
};

// The renderer main thread with the most work is the page's.
const names = new Map();
for (const e of events) if (e.ph === "M" && e.name === "thread_name") names.set(`${e.pid}:${e.tid}`, e.args.name);
const busy = new Map();
for (const e of events) {
  const key = `${e.pid}:${e.tid}`;
  if (names.get(key) === "CrRendererMain" && e.ph === "X") busy.set(key, (busy.get(key) ?? 0) + (e.dur ?? 0));
}
const main = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
if (!main) throw new Error("no renderer main thread in the trace");
const [mainPid, mainTid] = main.split(":").map(Number);

// The thread's complete events as a tree (B/E pairs joined into one).
const spans = [];
const open = [];
for (const e of events) {
  if (e.pid !== mainPid || e.tid !== mainTid) continue;
  if (e.ph === "X") spans.push({ name: e.name, ts: e.ts, end: e.ts + (e.dur ?? 0), args: e.args ?? {} });
  else if (e.ph === "B") open.push({ name: e.name, ts: e.ts, args: e.args ?? {} });
  else if (e.ph === "E") {
    const b = open.pop();
    if (b) spans.push({ ...b, end: e.ts, args: { ...b.args, ...(e.args ?? {}) } });
  }
}
spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
const roots = [];
const stack = [];
for (const s of spans) {
  s.children = [];
  while (stack.length && stack.at(-1).end <= s.ts) stack.pop();
  if (stack.length && s.end <= stack.at(-1).end) stack.at(-1).children.push(s);
  else roots.push(s);
  stack.push(s);
}

const KINDS = [
  ["gc", /GC|Scavenge|MarkCompact|Sweep|Finalize|V8\.GC|BlinkGC/],
  ["decode", /Decode|ImageDecode|Rasterize/],
  ["style", /UpdateLayoutTree|RecalcStyle|RecalculateStyles|ParseAuthorStyleSheet|UpdateStyle/],
  ["layout", /^Layout$|UpdateLayout|LayoutShift|IntersectionObserver|ComputeIntersections|HitTest/],
  ["paint", /Paint|Layerize|Commit|Composite|UpdateLayer|PrePaint|Raster/],
  ["parse", /ParseHTML|JSON|ResourceReceivedData|ResourceFinish|ResourceReceiveResponse|XHR|Loader/],
  ["script", /FunctionCall|EvaluateScript|v8\.|V8\.|RunMicrotasks|TimerFire|FireAnimationFrame|EventDispatch|ProfileCall|Compile|MessagePort/],
];
const kindOf = (name) => KINDS.find(([, re]) => re.test(name))?.[0] ?? "other";

// Self time by event name and kind over a span's subtree; layouts nested in
// script are forced ones.
function tally(span, into, inScript = false) {
  let childTime = 0;
  for (const c of span.children) childTime += c.end - c.ts;
  const self = span.end - span.ts - childTime;
  const name = span.name;
  into.byName.set(name, (into.byName.get(name) ?? 0) + self);
  const kind = kindOf(name);
  into.byKind.set(kind, (into.byKind.get(kind) ?? 0) + self);
  const d = span.args.beginData ?? span.args.data ?? {};
  if (name === "UpdateLayoutTree") into.styled += span.args.elementCount ?? d.elementCount ?? 0;
  if (name === "Layout") {
    into.layouts += 1;
    into.laidOut += d.dirtyObjects ?? 0;
    if (inScript) into.forced += 1;
  }
  const script = inScript || kindOf(name) === "script";
  for (const c of span.children) tally(c, into, script);
}
const fresh = () => ({ byName: new Map(), byKind: new Map(), styled: 0, layouts: 0, laidOut: 0, forced: 0, samples: new Map(), sampled: 0 });

// The JavaScript samples, each with its stack's leaf and the nearest frame of
// the page's own script. A profile's chunks give each sample's time as a step
// from the one before, the first from the profile's start.
const nodes = new Map();
const samples = [];
const clock = new Map();
for (const e of events) {
  if (e.pid === mainPid && e.name === "Profile") clock.set(e.id, e.args?.data?.startTime ?? e.ts);
}
for (const e of events) {
  if (e.pid !== mainPid || e.name !== "ProfileChunk") continue;
  const data = e.args?.data ?? {};
  for (const n of data.cpuProfile?.nodes ?? []) nodes.set(`${e.id}:${n.id}`, { ...n, key: `${e.id}:${n.id}` });
  const ids = data.cpuProfile?.samples ?? [];
  const deltas = data.timeDeltas ?? [];
  let t = clock.get(e.id) ?? e.ts;
  for (let i = 0; i < ids.length; i++) {
    t += deltas[i] ?? 0;
    samples.push({ ts: t, node: `${e.id}:${ids[i]}` });
  }
  clock.set(e.id, t);
}
for (const n of nodes.values()) if (n.parent !== undefined) n.parentKey = `${n.key.split(":")[0]}:${n.parent}`;
const frameName = (n) => {
  const f = n.callFrame ?? {};
  const where = f.url ? `${f.url.replace(/^.*\//, "")}:${f.lineNumber + 1}:${f.columnNumber + 1}` : "";
  return `${f.functionName || "(anonymous)"}${where ? ` ${where}` : ""}`;
};
const ownFrame = (n) => {
  for (let m = n; m; m = nodes.get(m.parentKey)) if (/\/assets\/.*\.js/.test(m.callFrame?.url ?? "")) return m;
  return null;
};
samples.sort((a, b) => a.ts - b.ts);
const samplesIn = (from, to) => {
  let lo = 0;
  let hi = samples.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (samples[mid].ts < from) lo = mid + 1;
    else hi = mid;
  }
  const out = [];
  for (let i = lo; i < samples.length && samples[i].ts < to; i++) out.push(samples[i]);
  return out;
};
function sample(into, from, to) {
  for (const s of samplesIn(from, to)) {
    const n = nodes.get(s.node);
    if (!n || ["(idle)", "(program)", "(root)"].includes(n.callFrame?.functionName)) continue;
    const own = ownFrame(n);
    const key = `${frameName(n)}${own && own !== n ? `  <- ${frameName(own)}` : ""}`;
    into.samples.set(key, (into.samples.get(key) ?? 0) + 1);
    into.sampled += 1;
  }
}

const msOf = (us) => `${(us / 1000).toFixed(1)}`;
const top = (map, n) => [...map].sort((a, b) => b[1] - a[1]).slice(0, n);
function source(key) {
  if (!ASSETS) return "";
  const m = / ([^ :]+\.js):(\d+):(\d+)$/.exec(key.split("  <- ").at(-1));
  if (!m) return "";
  const line = scriptLines(m[1])?.[Number(m[2]) - 1] ?? "";
  const col = Number(m[3]) - 1;
  return `\n          ${line.slice(Math.max(0, col - 20), col + 100)}`;
}
function report(title, t, total) {
  console.log(`${title}: ${msOf(total)} ms`);
  console.log(`  kinds: ${top(t.byKind, 20).map(([k, v]) => `${k} ${msOf(v)}`).join(", ")}`);
  console.log(`  events: ${top(t.byName, 10).map(([k, v]) => `${k} ${msOf(v)}`).join(", ")}`);
  console.log(`  style: ${t.styled} elements; layout: ${t.layouts} (${t.forced} forced from script), ${t.laidOut} objects`);
  if (t.sampled) {
    console.log(`  script samples (${t.sampled}):`);
    for (const [k, v] of top(t.samples, TOP)) console.log(`    ${String(v).padStart(5)}  ${k}${source(k)}`);
  }
}

const isTask = (s) => s.name === "RunTask" || s.name === "ThreadControllerImpl::RunTask";
const tasks = roots.filter(isTask);
const long = tasks.filter((s) => (s.end - s.ts) / 1000 > THRESHOLD);
console.log(`main thread ${main}: ${tasks.length} tasks, ${long.length} over ${THRESHOLD} ms`);
const all = fresh();
let allTime = 0;
for (const task of long) {
  const t = fresh();
  tally(task, t);
  sample(t, task.ts, task.end);
  tally(task, all);
  sample(all, task.ts, task.end);
  allTime += task.end - task.ts;
  report(`\nlong task at ${msOf(task.ts - tasks[0].ts)} ms`, t, task.end - task.ts);
}
if (long.length) report(`\nevery long task`, all, allTime);
const whole = fresh();
let wholeTime = 0;
for (const task of tasks) {
  tally(task, whole);
  wholeTime += task.end - task.ts;
}
if (tasks.length) sample(whole, tasks[0].ts, tasks.at(-1).end);
report(`\nevery task`, whole, wholeTime);
