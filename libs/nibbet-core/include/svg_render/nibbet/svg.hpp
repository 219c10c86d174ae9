#pragma once
// The SVG side of the render worker: the safety checks a document passes
// before the renderer sees it, the embedded-image budgets, the rendering to
// PNG tiers and the font fingerprint that keys rendered previews. Each has
// its own header; this one gathers them for callers that use several.
//
// Everything that parses or draws runs only inside the worker process; the
// font fingerprint is also computed by the processes that cache renderings.

#include "nibbet/svg/checks.hpp"
#include "nibbet/svg/document.hpp"
#include "nibbet/svg/fonts.hpp"
#include "nibbet/svg/render.hpp"
