#pragma once
// Structured log events: a level, a message and named fields. nibbet-desktop
// logs to standard output, nibbet-host to standard error (its standard output
// carries protocol frames only). Colour codes are left out when NO_COLOR is
// set to a non-empty value.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nibbet::logging {

enum class Target { Stdout, Stderr };

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// Installs the process-wide logger once; false when it could not be installed.
bool install(Target target);

void info(std::string_view message, const Fields& fields = {});
void warn(std::string_view message, const Fields& fields = {});
void error(std::string_view message, const Fields& fields = {});
// Writes out whatever is buffered (before _exit).
void flush();

}  // namespace nibbet::logging
