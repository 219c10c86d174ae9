#include "bridge_script.hpp"

namespace nibbet::shell::detail {

// Kept plain (no modules, no build step): it must run before anything else on
// the page, in whatever browser drives the shell.
const std::string_view kBridgeScript = R"js((() => {
  "use strict";
  if (window.__NIBBET__) return;

  const channels = new Map(); // id -> { onMessage, next, held }
  const listeners = new Map(); // event -> Set of handlers
  // Ids start at a random point so that a reloaded page does not take the
  // messages of its predecessor's channels for its own.
  let nextChannelId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 2) + 1;

  let streamOpened;
  const streamOpen = new Promise((resolve) => { streamOpened = resolve; });
  const stream = new EventSource("/__nibbet/events");
  stream.onopen = () => streamOpened();

  const safely = (fn, value) => {
    try { fn(value); } catch (err) { console.error(err); }
  };

  // Messages reach the handler strictly by index; one that arrives early waits
  // for its predecessors, one seen before (a replay after reconnecting) is skipped.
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

  stream.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch { return; }
    if (m.kind === "channel") onChannelMessage(m.channel, m.index, m.message);
    else if (m.kind === "channel-end") onChannelEnd(m.channel);
    else if (m.kind === "event") {
      for (const handler of [...(listeners.get(m.event) ?? [])]) {
        safely(handler, { event: m.event, payload: m.payload });
      }
    }
  };

  // Resolves with the JSON reply; rejects with the error string.
  const post = async (url, body) => {
    let response;
    try {
      response = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body ?? {}),
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (err) {
      throw String(err?.message ?? err);
    }
    const text = await response.text();
    let value;
    try { value = text === "" ? null : JSON.parse(text); } catch { value = text; }
    if (response.ok) return value;
    throw typeof value === "string" ? value : `request failed with status ${response.status}`;
  };

  const bridge = {
    invoke(command, args) {
      return post("/__nibbet/invoke/" + encodeURIComponent(command), args);
    },
    channel(onMessage) {
      const id = nextChannelId++;
      channels.set(id, { onMessage, next: 0, held: new Map() });
      return { id, toJSON: () => ({ __nibbetChannel: id }) };
    },
    // The unlisten function comes once the event stream is open, so an event
    // raised after it resolved is not missed.
    async listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      await streamOpen;
      return () => { set.delete(entry); };
    },
    assetUrl(absolutePath) {
      return "/__nibbet/asset/" + encodeURIComponent(absolutePath);
    },
    openDialog(options) {
      return post("/__nibbet/dialog/open", options);
    },
    // There is no window to move.
    startDragging() {
      return Promise.resolve();
    },
  };

  Object.defineProperty(window, "__NIBBET__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)js";

}  // namespace nibbet::shell::detail
