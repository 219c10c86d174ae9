// scripts/install-deps on machines it only believes it is on: a PATH of stubs
// stands in for dpkg, apt-get, node and npm, so what it would install and
// what it says about the node can be seen without touching this machine's
// packages. The stub apt-get "installs" Debian 12's nodejs (18) and npm.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const script = join(repo, "scripts/install-deps");
const range = JSON.parse(readFileSync(join(repo, "apps/desktop/ui/package.json"), "utf8")).engines.node;
const root = mkdtempSync(join(tmpdir(), "nibbet-install-deps-"));
after(() => rmSync(root, { recursive: true, force: true }));

const found = new Map();
function which(tool) {
  if (!found.has(tool)) {
    const r = spawnSync("bash", ["-c", `command -v ${tool}`], { encoding: "utf8" });
    assert.equal(r.status, 0, `${tool} is not on PATH`);
    found.set(tool, r.stdout.trim());
  }
  return found.get(tool);
}

function executable(path, body) {
  writeFileSync(path, `#!${which("bash")}\n${body}`);
  chmodSync(path, 0o755);
}

// A node that reports `version` and otherwise is this one.
const nodeStub = (version) =>
  `if [[ "$1" == --version ]]; then echo ${version}; else exec '${process.execPath}' "$@"; fi\n`;

// A machine with every package but nodejs and npm, and the node and npm given.
function machine(name, { node, npm }) {
  const dir = join(root, name);
  const bin = join(dir, "bin");
  mkdirSync(bin, { recursive: true });
  for (const tool of ["bash", "dirname", "cat", "touch"]) symlinkSync(which(tool), join(bin, tool));
  executable(join(bin, "id"), "echo 0\n");
  executable(
    join(bin, "dpkg-query"),
    `for p in "\${@:3}"; do
  if [[ ( "$p" == nodejs || "$p" == npm ) && ! -e '${dir}'/installed-$p ]]; then
    echo "$p unknown ok not-installed"
  else
    echo "$p install ok installed"
  fi
done
`,
  );
  executable(
    join(bin, "apt-get"),
    `echo "$*" >> '${dir}/apt.log'
for p in "$@"; do
  case "$p" in
    nodejs) touch '${dir}/installed-nodejs'; cat > '${bin}/node' <<'EOF'
${nodeStub("v18.20.4")}EOF
      ;;
    npm) touch '${dir}/installed-npm'; printf '#!/bin/sh\\necho 9.2.0\\n' > '${bin}/npm' ;;
  esac
done
${which("chmod")} +x '${bin}'/*
`,
  );
  if (node) executable(join(bin, "node"), nodeStub(node));
  if (npm) executable(join(bin, "npm"), "echo 10.9.0\n");
  const run = () => {
    const r = spawnSync(script, [], { env: { PATH: bin }, encoding: "utf8" });
    const log = join(dir, "apt.log");
    const apt = existsSync(log) ? readFileSync(log, "utf8").trim().split("\n") : [];
    rmSync(log, { force: true });
    return { status: r.status, stderr: r.stderr, apt };
  };
  return { run, node: join(bin, "node") };
}

const install = (...packages) => ["update -qq", `install -y -qq --no-install-recommends ${packages.join(" ")}`];

describe("install-deps", () => {
  const cases = [
    { name: "stock Debian 12: no node", node: null, npm: false, apt: install("nodejs", "npm"), have: "v18.20.4" },
    { name: "Debian's node 18 without npm", node: "v18.20.4", npm: false, apt: install("npm"), have: "v18.20.4" },
    { name: "a node in range without npm", node: "v20.19.0", npm: false, apt: install("npm") },
    { name: "a node just below the range", node: "v20.18.3", npm: true, apt: [], have: "v20.18.3" },
    { name: "a node between the range's lines", node: "v22.12.0", npm: true, apt: [], have: "v22.12.0" },
    { name: "an odd node above the first line", node: "v23.11.0", npm: true, apt: [], have: "v23.11.0" },
    { name: "a node on the second line", node: "v22.13.0", npm: true, apt: [] },
    { name: "a newer node", node: "v24.4.1", npm: true, apt: [] },
  ];
  for (const c of cases) {
    const what = c.have ? "stops naming the range" : "goes on";
    it(`${c.name}: ${what}${c.apt.length ? ", and asks apt nothing the second time" : ""}`, () => {
      const m = machine(c.name.replace(/\W+/g, "-"), c);
      const first = m.run();
      assert.deepEqual(first.apt, c.apt);
      if (c.have) {
        assert.equal(first.status, 1, first.stderr);
        assert.match(first.stderr, new RegExp(`needs Node\\.js ${range.replace(/[|^.]/g, "\\$&")} `));
        assert.ok(first.stderr.includes(`${m.node}, is ${c.have}.`), first.stderr);
      } else {
        assert.equal(first.status, 0, first.stderr);
      }
      if (c.apt.length) {
        const second = m.run();
        assert.deepEqual(second.apt, []);
        assert.equal(second.status, first.status, second.stderr);
      }
    });
  }
});
