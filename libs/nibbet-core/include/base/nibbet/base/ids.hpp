#pragma once

#include <string>

namespace nibbet::ids {

// A new lower-case hyphenated UUID version 4 from the system's random source.
std::string new_uuid_v4();
// `count` random characters from [a-zA-Z0-9], for temporary file names.
std::string random_alnum(std::size_t count);

}  // namespace nibbet::ids
