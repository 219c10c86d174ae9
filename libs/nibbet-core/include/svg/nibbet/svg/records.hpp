#pragma once
// The records that cross the boundary to the SVG render worker, and the
// render warnings stored with SVG assets. All JSON here is compact, keys in
// declaration order; readers require every key, refuse a key given twice and
// skip keys they do not know.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/base/svg_error.hpp"

namespace nibbet {

struct RenderWarning {
  std::string code;  // free text: readers keep whatever they find
  std::string message;
  bool operator==(const RenderWarning&) const = default;
};

struct SvgRenderOutput {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string fingerprint;
  std::vector<RenderWarning> warnings;
  std::vector<std::uint32_t> tiers;
  bool operator==(const SvgRenderOutput&) const = default;
};

json::ordered to_json(const SvgError& e);
json::ordered to_json(const RenderWarning& w);
json::ordered to_json(const std::vector<RenderWarning>& warnings);
json::ordered to_json(const SvgRenderOutput& o);

json::Expected<SvgError> read_svg_error(const json::Value& v);
json::Expected<RenderWarning> read_render_warning(const json::Value& v);
json::Expected<std::vector<RenderWarning>> read_render_warnings(const json::Value& v);
json::Expected<SvgRenderOutput> read_svg_render_output(const json::Value& v);

namespace svg_worker {

// Limits of one exchange, all inclusive.
inline constexpr std::size_t kMaxRequestBytes = 16'384;
inline constexpr std::size_t kMaxResponseBytes = 16'384;
inline constexpr std::size_t kMaxSvgBytes = 5'242'880;

struct Request {
  std::filesystem::path input;
  std::filesystem::path output;
  std::vector<std::uint32_t> tiers;
  bool operator==(const Request&) const = default;
};

struct Response {
  std::variant<SvgRenderOutput, SvgError> result;
  bool ok() const { return std::holds_alternative<SvgRenderOutput>(result); }
  bool operator==(const Response&) const = default;
};

json::ordered to_json(const Request& r);
json::ordered to_json(const Response& r);

json::Expected<Request> read_request(const json::Value& v);
json::Expected<Response> read_response(const json::Value& v);
// Whole texts: exactly one JSON value, white space allowed after it.
json::Expected<Request> parse_request(std::string_view text);
json::Expected<Response> parse_response(std::string_view text);

}  // namespace svg_worker

}  // namespace nibbet
