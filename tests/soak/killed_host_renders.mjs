// Phase "killed host during renders": nibbet-host is killed (-9) while its
// render worker draws a slow SVG capture. The worker must end with its
// client, leave no folder re-made behind it, and every folder the
// application made must be its user's alone (0700). A desktop opening then
// sweeps the library, and the library check finds nothing left over.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

// A document that takes the renderer a while at every tier.
function slowSvg(label) {
  let body = "";
  for (let i = 0; i < 6; i += 1) {
    body +=
      `<filter id="f${i}" x="0" y="0" width="1" height="1">` +
      `<feTurbulence baseFrequency="0.0${i + 2}" numOctaves="8" seed="${i}"/></filter>` +
      `<rect width="1000" height="1000" filter="url(#f${i})" opacity="0.5"/>`;
  }
  return Buffer.from(
    `<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">${body}<!-- ${label} --></svg>`,
  );
}

function processes() {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "latin1");
      const close = stat.lastIndexOf(")");
      const [state, ppid] = stat.slice(close + 2).split(" ");
      const cmdline = readFileSync(`/proc/${name}/cmdline`, "latin1").split("\0");
      out.push({ pid: Number(name), ppid: Number(ppid), state, cmdline });
    } catch {
      // ended meanwhile
    }
  }
  return out;
}

// Whether the process works on this library (other runs may be going on
// beside this one).
function servesLibrary(pid, library) {
  try {
    return readFileSync(`/proc/${pid}/environ`, "latin1").split("\0").includes(`NIBBET_APP_DATA_DIR=${library}`);
  } catch {
    return false;
  }
}

const alive = (pid) => processes().some((p) => p.pid === pid && p.state !== "Z");

// Folders below the library that are open to anyone but their owner.
function openFolders(library, relative = "") {
  const out = [];
  for (const e of readdirSync(join(library, relative), { withFileTypes: true })) {
    if (!e.isDirectory()) continue;
    const rel = relative ? `${relative}/${e.name}` : e.name;
    const mode = statSync(join(library, rel)).mode & 0o777;
    if (mode !== 0o700) out.push(`${rel} ${mode.toString(8)}`);
    out.push(...openFolders(library, rel));
  }
  return out;
}

export async function killedHostDuringRenders(root, home, h) {
  const library = h.newLibrary(root, "killed-host");
  const rounds = h.LONG ? 10 : 2;
  const figures = { rounds, killedWhileRendering: 0, maxWorkerEndMs: 0 };
  const served = new Map();
  const server = createServer((req, res) => {
    const body = served.get(req.url);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": "image/svg+xml", "Content-Length": body.length }).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  try {
    for (let round = 0; round < rounds; round += 1) {
      const host = h.startHost(library, home);
      const url = `/slow-${round}.svg`;
      served.set(url, slowSvg(`round ${round}`));
      const reply = host.send({
        type: "capture.nibbet",
        requestId: `slow-${round}`,
        candidate: {
          id: `slow-${round}`,
          src: `http://127.0.0.1:${port}${url}`,
          pageUrl: "https://pictures.example/page",
          width: 1000,
          height: 1000,
          rect: { x: 0, y: 0, width: 640, height: 480 },
          source: "contextMenu",
        },
        requestedAt: new Date().toISOString(),
        extensionVersion: "1.4.0",
      });
      reply.catch(() => {}); // the host is killed before it answers
      const worker = await h.waitFor(
        () => processes().find((p) => p.cmdline[1] === "--render-svg" && servesLibrary(p.ppid, library)),
        { message: "a render worker of the host" },
      );
      process.kill(worker.ppid, "SIGKILL");
      figures.killedWhileRendering += 1;
      const t0 = Date.now();
      // Well inside the worker's own clock: it goes with its client.
      await h.waitFor(() => !alive(worker.pid), { timeout: 30_000, message: `worker ${worker.pid} to end` });
      figures.maxWorkerEndMs = Math.max(figures.maxWorkerEndMs, Date.now() - t0);
      const open = openFolders(library);
      if (open.length) h.fail(`folders open to others: ${open.join(", ")}`);
    }
    // An opening sweeps what the killed host left; nothing comes back.
    const app = await h.startDesktop(library, home);
    await app.stop();
    const open = openFolders(library);
    if (open.length) h.fail(`folders open to others: ${open.join(", ")}`);
    const check = await h.checkLibrary(library);
    if (check.problems.length) h.fail(`killed host: ${check.problems.join("; ")}`);
    return { ...figures, items: check.items, files: check.files };
  } finally {
    server.close();
  }
}
