#include "window_bridge_script.hpp"

#include <fmt/format.h>

namespace nibbet::shell::detail {

namespace {

// Kept plain (no modules, no build step): it runs before anything else on the page.
constexpr std::string_view kScript = R"js((() => {
  "use strict";
  if (window.__NIBBET__) return;
  const handler = window.webkit && window.webkit.messageHandlers
    && window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;

  const channels = new Map(); // id -> { onMessage, next, held }
  const listeners = new Map(); // event -> Set of handlers
  let nextChannelId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 2) + 1;

  const safely = (fn, value) => {
    try { fn(value); } catch (err) { console.error(err); }
  };

  // Messages reach the handler strictly by index.
  const onChannelMessage = (id, index, message) => {
    const channel = channels.get(id);
    if (!channel || index < channel.next || channel.held.has(index)) return;
    channel.held.set(index, message);
    while (channel.held.has(channel.next)) {
      const value = channel.held.get(channel.next);
      channel.held.delete(channel.next);
      channel.next += 1;
      safely(channel.onMessage, value);
    }
  };

  const onChannelEnd = (id) => {
    const channel = channels.get(id);
    if (!channel) return;
    channels.delete(id);
    for (const index of [...channel.held.keys()].sort((a, b) => a - b)) {
      safely(channel.onMessage, channel.held.get(index));
    }
  };

  const receive = (m) => {
    if (!m || typeof m !== "object") return;
    if (m.kind === "channel") onChannelMessage(m.channel, m.index, m.message);
    else if (m.kind === "channel-end") onChannelEnd(m.channel);
    else if (m.kind === "event") {
      for (const h of [...(listeners.get(m.event) ?? [])]) {
        safely(h, { event: m.event, payload: m.payload });
      }
    }
  };
  Object.defineProperty(window, "@RECEIVER@", {
    value: receive, writable: false, configurable: false, enumerable: false,
  });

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

  const bridge = {
    invoke(command, args) {
      return call(String(command), args);
    },
    channel(onMessage) {
      const id = nextChannelId++;
      channels.set(id, { onMessage, next: 0, held: new Map() });
      return { id, toJSON: () => ({ __nibbetChannel: id }) };
    },
    async listen(event, h) {
      await call("plugin:event|listen", { event });
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => h(e);
      set.add(entry);
      return () => {
        set.delete(entry);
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
  };

  Object.defineProperty(window, "__NIBBET__", {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();
)js";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string window_bridge_script(std::string_view receiver) {
  std::string script(kScript);
  replace_all(script, "@HANDLER@", kWindowMessageHandler);
  replace_all(script, "@RECEIVER@", receiver);
  return script;
}

}  // namespace nibbet::shell::detail
