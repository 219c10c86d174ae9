// Opens the real window on the embedded page with a fake command handler,
// lets a page script exercise the bridge, and writes what it saw:
//
//   nibbet-window-smoke OUT_DIR LIBRARY_ROOT OUTSIDE_FILE DATA_DIR
//
// OUT_DIR/report.json gets the page's findings, OUT_DIR/window.png what the
// window showed. Exits 0 after the report, 77 when no window could open.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "nibbet/shell/window.hpp"
#include "nibbet/ui/assets.hpp"

namespace {

constexpr const char* kPageScript = R"js(
(async () => {
  const wait = (ms) => new Promise((r) => setTimeout(r, ms));
  while (document.readyState !== "complete") await wait(20);
  const bridge = window.__NIBBET__;
  const report = { bridge: !!bridge };
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));

  const injected = document.createElement("script");
  injected.textContent = "window.__inlineRan = true;";
  document.head.appendChild(injected);

  const loads = (src) => new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
  const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  report.images = {
    data: await loads("data:image/png;base64," + png),
    blob: await loads(URL.createObjectURL(new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" }))),
    remote: await loads("http://127.0.0.1:9/blocked.png"),
    library: await loads(bridge.assetUrl(PATHS.library)),
    outside: await loads(bridge.assetUrl(PATHS.outside)),
    traversal: await loads(bridge.assetUrl(PATHS.traversal)),
    symlink: await loads(bridge.assetUrl(PATHS.symlink)),
    database: await loads(bridge.assetUrl(PATHS.database)),
  };

  const events = [];
  const unlisten = await bridge.listen("palette-changed", (e) => events.push(e.payload));
  const messages = [];
  const channel = bridge.channel((m) => messages.push(m));
  try { report.reply = await bridge.invoke("ping", { n: 1, progress: channel }); }
  catch (e) { report.replyError = String(e); }
  try { await bridge.invoke("fails", {}); } catch (e) { report.failure = String(e); }
  try { await bridge.invoke("plugin:window|set_size", { width: 10, height: 10 }); }
  catch (e) { report.refused = String(e); }
  report.unlisten = typeof unlisten;
  await wait(200);
  report.events = events;
  report.messages = messages;
  report.inlineRan = !!window.__inlineRan;
  report.violations = violations;
  const root = document.documentElement;
  report.theme = root.dataset.theme ?? null;
  report.preference = root.dataset.themePreference ?? null;
  report.frame = !!document.querySelector(".window-bar");
  report.styleSheets = document.styleSheets.length;
  report.background = getComputedStyle(document.body).backgroundColor;
  report.size = [window.innerWidth, window.innerHeight];

  try { window.location.assign("https://example.invalid/"); } catch (e) {}
  await wait(300);
  report.origin = window.location.origin === "null" ? window.location.href : window.location.href;
  localStorage.setItem("nibbet-theme", "dark");
  await bridge.invoke("report", report);
})();
)js";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string out_dir = argv[1];
  std::string library = argv[2];
  nlohmann::json paths = {
      {"library", library + "/originals/ok.png"},
      {"outside", argv[3]},
      {"traversal", library + "/originals/../../outside.png"},
      {"symlink", library + "/originals/link.png"},
      {"database", library + "/nibbet.db"},
  };

  nibbet::shell::WindowOptions options;
  options.data_dir = argv[4];
  options.asset_roots = {library};
  options.extra_script = "const PATHS = " + paths.dump() + ";\n" + kPageScript;

  auto invoke = [out_dir](std::string command, std::string args, nibbet::shell::Reply reply) {
    auto value = nlohmann::json::parse(args);
    if (command == "ping") {
      nibbet::shell::window_emit("palette-changed", R"({"assets":["a"]})");
      if (auto channel = nibbet::shell::channel_from_json(value["progress"])) {
        nibbet::shell::window_send_channel(*channel, R"({"step":0})");
        nibbet::shell::window_send_channel(*channel, R"({"step":1})");
        nibbet::shell::window_end_channel(*channel);
      }
      return reply.ok(nlohmann::json{{"pong", value["n"]}}.dump());
    }
    if (command == "fails") return reply.error("it failed");
    if (command == "report") {
      std::ofstream(out_dir + "/report.json") << value.dump(2) << "\n";
      reply.ok("null");
      nibbet::shell::window_snapshot(out_dir + "/window.png",
                                     [](bool) { nibbet::shell::window_quit(); });
      return;
    }
    reply.not_a_command();
  };
  return nibbet::shell::run_window(std::move(options), invoke, nibbet::ui::embedded_assets(),
                                   [] {});
}
