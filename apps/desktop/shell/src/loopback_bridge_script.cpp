/*
 * Builds the JavaScript through which a page talks to the shell over HTTP, and puts the tag that
 * loads it into HTML pages. The script takes the token out of the page's address, posts for a
 * session to get the event ticket and the asset key, then sends commands as POSTs that carry the
 * token. Commands and dialogs wait until the session request has settled, even if it failed, and a
 * listener is confirmed once the event stream has opened.
 */
#include "loopback_bridge_script.hpp"

#include <cstddef>
#include <string_view>

#include "admission.hpp"
#include "nibbet/shell/bridge_script.hpp"

namespace nibbet::shell::detail {

namespace {

// Commands and the dialog go out as fetches; channel messages and events come
// in on one EventSource.
constexpr std::string_view kTransport =
    R"js(  // The token comes in the page's address once; it is kept in this tab's
  // session storage, which no other origin (no other port) can read, so that
  // a reload still has it, and taken out of the address bar, history and
  // referrers at once.
  const TOKEN_KEY = "nibbet-shell-token";
  let token = null;
  try {
    const url = new URL(location.href);
    const given = url.searchParams.get("token");
    if (given !== null) {
      url.searchParams.delete("token");
      history.replaceState(history.state, "", url.pathname + url.search + url.hash);
    }
    try {
      if (given) sessionStorage.setItem(TOKEN_KEY, given);
      token = given || sessionStorage.getItem(TOKEN_KEY);
    } catch {
      token = given;
    }
  } catch {}

  let streamOpened;
  const streamOpen = new Promise((resolve) => { streamOpened = resolve; });

  // Resolves with the JSON reply; rejects with the error string.
  const post = async (url, body) => {
    let response;
    try {
      response = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Nibbet-Token": token ?? "" },
        body: JSON.stringify(body ?? {}),
        credentials: "omit",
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

  // The event stream's ticket and the key of library file URLs. Every reply
  // waits for them, so any path a reply names can be turned into a URL.
  let assetKey = "";
  const session = post("/__nibbet/session", {}).then((s) => {
    assetKey = String(s?.assetKey ?? "");
    return s;
  });

  const { receive, publish } = makeBridge({
    async invoke(command, args) {
      await session.catch(() => {});
      return post("/__nibbet/invoke/" + encodeURIComponent(command), args);
    },
    // The unlisten function comes once the event stream is open, so an event
    // raised after it resolved is not missed.
    async listen(event, add) {
      const unlisten = add();
      await streamOpen;
      return unlisten;
    },
    assetUrl(absolutePath) {
      return "/__nibbet/asset/" + assetKey + "/" + encodeURIComponent(absolutePath);
    },
    async openDialog(options) {
      await session.catch(() => {});
      return post("/__nibbet/dialog/open", options);
    },
    // There is no window to move.
    startDragging() {
      return Promise.resolve();
    },
  });

  session.then((s) => {
    const stream = new EventSource("/__nibbet/events?ticket=" + encodeURIComponent(String(s?.eventTicket ?? "")));
    stream.onopen = () => streamOpened();
    stream.onmessage = (e) => {
      let m;
      try { m = JSON.parse(e.data); } catch { return; }
      receive(m);
    };
  }, () => {});
  publish();
)js";

}  // namespace

// The text is put together on the first call and kept for the life of the process. Initialising a
// local static is thread-safe, so workers may ask for it at the same time.
const std::string& loopback_bridge_script() {
  static const std::string script = bridge_script(kTransport);
  return script;
}

// The search runs on a lower-cased copy and the insertion on the original, so a position found in
// one must mean the same place in the other.
std::string with_bridge(std::string html) {
  constexpr std::string_view kTag = R"(<script src="/__nibbet/bridge.js"></script>)";
  std::string lower = ascii_lower(html);
  // Stays 0, the very start of the page, when no complete head tag is found.
  std::size_t at = 0;
  for (std::size_t pos = lower.find("<head"); pos != std::string::npos;
       pos = lower.find("<head", pos + 1)) {
    // The character after "<head" tells the tag from longer names: in "<header>" it is 'e', so the
    // search goes on from the next position.
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') {
      // Skips any attributes of the tag. In "<html><head><title>" the tag starts at 6 and closes
      // at 11, so the script goes in at 12.
      auto close = lower.find('>', pos);
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  html.insert(at, kTag);
  return html;
}

}  // namespace nibbet::shell::detail
