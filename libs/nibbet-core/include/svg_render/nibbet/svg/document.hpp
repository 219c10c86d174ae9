#pragma once
// A light model of a document that has passed the preflight: its elements,
// their references to one another and the embedded images, and the font
// families its text asks for. The renderer offers no walk over what it
// parsed, so the image budget and the font check read the text themselves.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nibbet/base/svg_error.hpp"

namespace nibbet::svg {

// One family list of a font request, in order. A named family keeps its
// spelling; generic families are left out.
struct FontRequest {
  std::vector<std::string> named;
  bool operator==(const FontRequest&) const = default;
};

struct DocumentModel {
  struct Reference {
    std::uint32_t target = 0;
    std::uint64_t times = 1;
  };
  struct Node {
    std::uint64_t own_pixels = 0;
    std::vector<Reference> uses;  // what drawing this element also draws
  };
  std::vector<Node> nodes;  // nodes[0] is the root
  std::vector<FontRequest> fonts;
};

// Builds the model; the text must have passed `preflight`.
svg::Expected<DocumentModel> model_document(std::string_view text);

// The pixels drawn when the root is drawn, saturating.
std::uint64_t drawn_pixels(const DocumentModel& model);
// The longest chain of elements the renderer descends through, children and
// references alike (the renderer descends them on its own stack).
std::uint64_t reference_depth(const DocumentModel& model);

// The families of a CSS font-family value, generic ones left out; "inherit"
// and friends give nothing.
std::vector<std::string> font_families(std::string_view value);

// Whether some request names a family that no installed face carries.
// `installed` holds ASCII-lower-cased family names.
bool needs_substitution(const std::vector<FontRequest>& requests,
                        const std::vector<std::string>& installed);

// Every family name of every installed face, ASCII-lower-cased and sorted.
std::vector<std::string> installed_families();

}  // namespace nibbet::svg

namespace nibbet::render {

// Sums the pixels of every embedded image the renderer will draw, counting an
// image each time the document uses it (through use elements, patterns,
// masks, clips, markers and filters). The walk is over the document's own
// elements; the text must have passed the preflight.
svg::Expected<void> image_budget(std::string_view text);

}  // namespace nibbet::render
