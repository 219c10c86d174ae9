#pragma once
// The host's plain step trace: one line per step appended to the file named
// by NIBBET_HOST_TRACE_FILE. It is a diagnostic aid for places where standard
// error is not visible, so it never changes what the host does.

#include <string>
#include <string_view>

namespace nibbet::host {

// "<RFC 3339 UTC time> pid=<pid> <event>\n"
std::string trace_line(std::string_view event);

// Appends one line when the variable is set (read anew every time); every
// failure is ignored.
void trace_host(std::string_view event);

}  // namespace nibbet::host
