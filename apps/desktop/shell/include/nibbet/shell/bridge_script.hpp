#pragma once
// The page's side of the bridge, as every shell injects it: one script that
// defines window.__NIBBET__ (channels delivered strictly in order, event
// listeners, the global itself), around the short transport of one shell.

#include <string>
#include <string_view>

namespace nibbet::shell::detail {

// The whole script. `transport` is the body of the shell's part: it runs once
// window.__NIBBET__ is known to be missing, may return early to define
// nothing, and calls
//   const { receive, publish } = makeBridge({ invoke(command, args),
//       listen(event, add), assetUrl(absolutePath), openDialog(options),
//       startDragging() });
// `listen` returns the Promise of the unlisten function; it calls `add()` to
// add the page's handler, which returns the function that removes it again.
// The transport hands every message of the native side to `receive`
// ({"kind":"channel"|"channel-end"|"event", ...}) and calls `publish()` to
// define the global.
std::string bridge_script(std::string_view transport);

}  // namespace nibbet::shell::detail
