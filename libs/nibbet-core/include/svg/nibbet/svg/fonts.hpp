#pragma once
// The font fingerprint that keys rendered previews, computed by the worker and
// by the processes that cache renderings, and the warning of a replaced font.

#include <string>

namespace nibbet {
// In svg/records.hpp.
struct RenderWarning;
}  // namespace nibbet

namespace nibbet::svg {

// 64 lower-case hex characters naming the renderer and the installed fonts;
// computed once per process.
const std::string& font_fingerprint();

// The text hashed into the fingerprint, from scratch (for tests).
std::string font_fingerprint_text();

// The fixed warning of a replaced font.
RenderWarning font_substitution_warning();

}  // namespace nibbet::svg
