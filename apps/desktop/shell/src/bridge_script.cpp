/*
 * Assembles the page's script from a fixed head, the transport's text and a fixed tail. The head
 * stops if the global exists and otherwise defines makeBridge, which the transport calls in the
 * same function scope. What the transport passes to receive goes to channels or listeners: if
 * messages 0, 2, 1 arrive, 0 is delivered at once, 2 is held, and 1 releases both. A channel's end
 * delivers what is still held in index order, across any gaps, and forgets the channel. The global
 * exists only once the transport calls publish.
 */
#include "nibbet/shell/bridge_script.hpp"

namespace nibbet::shell::detail {

namespace {

// Kept plain (no modules, no build step): it must run before anything else on
// the page, in whatever browser or web view shows it.
constexpr std::string_view kHead = R"js((() => {
  "use strict";
  if (window.__NIBBET__) return;
  const makeBridge = (transport) => {
    const channels = new Map(); // id -> { onMessage, next, held }
    const listeners = new Map(); // event -> Set of handlers
    // Ids start at a random point so that a reloaded page does not take the
    // messages of its predecessor's channels for its own.
    let nextChannelId = (crypto.getRandomValues(new Uint32Array(1))[0] >>> 2) + 1;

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

    const receive = (m) => {
      if (m.kind === "channel") onChannelMessage(m.channel, m.index, m.message);
      else if (m.kind === "channel-end") onChannelEnd(m.channel);
      else if (m.kind === "event") {
        for (const handler of [...(listeners.get(m.event) ?? [])]) {
          safely(handler, { event: m.event, payload: m.payload });
        }
      }
    };

    const addListener = (event, handler) => {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (e) => handler(e);
      set.add(entry);
      return () => { set.delete(entry); };
    };

    const bridge = {
      invoke(command, args) {
        return transport.invoke(command, args);
      },
      channel(onMessage) {
        const id = nextChannelId++;
        channels.set(id, { onMessage, next: 0, held: new Map() });
        return { id, toJSON: () => ({ __nibbetChannel: id }) };
      },
      listen(event, handler) {
        return transport.listen(event, () => addListener(event, handler));
      },
      assetUrl(absolutePath) {
        return transport.assetUrl(absolutePath);
      },
      openDialog(options) {
        return transport.openDialog(options);
      },
      startDragging() {
        return transport.startDragging();
      },
    };

    const publish = () => {
      Object.defineProperty(window, "__NIBBET__", {
        value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
      });
    };
    return { receive, publish };
  };

)js";

// Closes and calls the function that the head opens, so the two literals must change together.
// Because the transport sits inside that function, a return at its top level ends the whole script
// without defining the global.
constexpr std::string_view kTail = R"js(})();
)js";

}  // namespace

// The transport is pasted in as it is, without escaping or checking: it must be complete
// JavaScript statements, and a syntax error in it would keep the whole script, head included, from
// running.
std::string bridge_script(std::string_view transport) {
  std::string script;
  script.reserve(kHead.size() + transport.size() + kTail.size());
  script.append(kHead).append(transport).append(kTail);
  return script;
}

}  // namespace nibbet::shell::detail
