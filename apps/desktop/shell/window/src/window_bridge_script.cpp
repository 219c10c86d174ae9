/*
 * Produces the script that connects the page to the native window. The transport below fills in
 * the shared bridge script: calls go out as JSON text through the message handler, and native
 * messages come in through a hidden, read-only function on window. Both names are placeholders
 * until window_bridge_script replaces them. If the handler is absent the script stops early and
 * publishes nothing.
 */
#include "window_bridge_script.hpp"

#include "nibbet/shell/bridge_script.hpp"

namespace nibbet::shell::detail {

namespace {

// Commands, listeners and the window's own calls go to the WebKit message
// handler, which answers each with its reply; native code calls the receiver.
constexpr std::string_view kTransport =
    R"js(  const handler = window.webkit && window.webkit.messageHandlers
    && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;

  // Resolves with the JSON reply; rejects with the error string.
  const call = async (command, args) => {
    let text;
    try {
      text = await handler.postMessage(JSON.stringify({ command, args: args ?? {} }));
    } catch (err) {
      throw String(err && err.message !== undefined ? err.message : err);
    }
    return typeof text === "string" && text !== "" ? JSON.parse(text) : null;
  };

  const { receive, publish } = makeBridge({
    invoke(command, args) {
      return call(String(command), args);
    },
    async listen(event, add) {
      await call("plugin:event|listen", { event });
      const remove = add();
      return () => {
        remove();
        call("plugin:event|unlisten", { event }).catch(() => undefined);
      };
    },
    assetUrl(absolutePath) {
      return "asset://localhost/" + encodeURIComponent(absolutePath);
    },
    openDialog(options) {
      return call("plugin:dialog|open", options ?? {});
    },
    startDragging() {
      return call("plugin:window|start_dragging", {}).then(() => undefined);
    },
  });

  Object.defineProperty(window, "@RECEIVER@", {
    value: (m) => {
      if (!m || typeof m !== "object") return;
      receive(m);
    },
    writable: false, configurable: false, enumerable: false,
  });
  publish();
)js";

// The search resumes after the inserted text, so replacing "a" by "aa" in "ab" gives "aab" and
// ends. An empty `from` would match forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// Both names must be plain JavaScript identifiers: the handler's is written after a dot here, and
// the receiver's is when native code calls it.
std::string window_bridge_script(std::string_view receiver) {
  std::string script = bridge_script(kTransport);
  replace_all(script, "@HANDLER@", kWindowMessageHandler);
  replace_all(script, "@RECEIVER@", receiver);
  return script;
}

}  // namespace nibbet::shell::detail
