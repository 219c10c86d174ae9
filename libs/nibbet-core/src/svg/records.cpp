/*
 * Turns SVG errors, warnings, render results and the worker's request and response into JSON and
 * back. The to_json functions build objects key by key; the read functions describe a record as a
 * list of fields, let json::read_record fill a local object, and return it only if that succeeded.
 * The smaller readers serve as field readers for the larger ones, so an error deep inside a
 * response comes back through each level unchanged. Key names stand once in a writer and once in
 * its reader, and both have to change together.
 */
#include "nibbet/svg/records.hpp"

#include <fmt/format.h>

namespace nibbet {

using json::Expected;
using json::Field;
using json::Value;

namespace {

// Ties a key to the place its value goes and to the function that reads it. The field keeps a
// reference to `out`, so it must not be used after that object is gone; the read function is
// copied. If the read fails, its error is passed on.
template <class T, class F>
Field required(std::string_view key, T& out, F read) {
  return Field{key, true, [&out, read](const Value& v) -> Expected<void> {
                 NIBBET_ASSIGN(out, read(v));
                 return {};
               }};
}

// One bad item fails the whole list, and the items read so far are dropped. Only the type is
// settled here: the allowed tier sizes are tested in check_document, and an empty list is
// accepted.
Expected<std::vector<std::uint32_t>> read_tiers(const Value& v) {
  if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::uint32_t> out;
  for (const auto& item : v.items) {
    auto t = json::read_u32(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(*t);
  }
  return out;
}

// Maps the text to a code through svg_error_code_from_text. An unknown name is an error at the
// value's own position, and the names listed in the message are written out by hand, so a new code
// has to be added there too.
Expected<SvgErrorCode> read_code(const Value& v) {
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  auto code = svg_error_code_from_text(*s);
  if (!code) {
    return std::unexpected(json::error_at(
        v.at, fmt::format("unknown variant `{}`, expected one of `invalid_svg`, `unsupported_svg`, "
                          "`svg_too_large`, `svg_render_timeout`, `svg_busy`, `svg_cancelled`, "
                          "`svg_worker_unavailable`",
                          *s)));
  }
  return *code;
}

Expected<std::filesystem::path> read_path(const Value& v) {
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::filesystem::path(*s);
}

// Starts as an explicit array, so that an empty list is still written as one and read_tiers
// accepts it.
json::ordered tiers_json(const std::vector<std::uint32_t>& tiers) {
  json::ordered out = json::ordered::array();
  for (auto t : tiers) out.push_back(t);
  return out;
}

}  // namespace

json::ordered to_json(const SvgError& e) {
  json::ordered j = json::ordered::object();
  j["code"] = svg_error_code_text(e.code);
  j["message"] = e.message;
  return j;
}

json::ordered to_json(const RenderWarning& w) {
  json::ordered j = json::ordered::object();
  j["code"] = w.code;
  j["message"] = w.message;
  return j;
}

json::ordered to_json(const std::vector<RenderWarning>& warnings) {
  json::ordered out = json::ordered::array();
  for (const auto& w : warnings) out.push_back(to_json(w));
  return out;
}

json::ordered to_json(const SvgRenderOutput& o) {
  json::ordered j = json::ordered::object();
  j["width"] = o.width;
  j["height"] = o.height;
  j["fingerprint"] = o.fingerprint;
  j["warnings"] = to_json(o.warnings);
  j["tiers"] = tiers_json(o.tiers);
  return j;
}

// The fields write straight into `e`, which may be partly filled when a later field fails; in that
// case only the error is returned.
Expected<SvgError> read_svg_error(const Value& v) {
  SvgError e;
  const Field fields[] = {required("code", e.code, read_code),
                          required("message", e.message, json::read_string)};
  if (auto r = json::read_record(v, "SvgError", fields); !r) return std::unexpected(r.error());
  return e;
}

Expected<RenderWarning> read_render_warning(const Value& v) {
  RenderWarning w;
  const Field fields[] = {required("code", w.code, json::read_string),
                          required("message", w.message, json::read_string)};
  if (auto r = json::read_record(v, "RenderWarning", fields); !r) return std::unexpected(r.error());
  return w;
}

// Unlike the records, a list is walked by hand, and the first item that fails ends it with that
// item's error.
Expected<std::vector<RenderWarning>> read_render_warnings(const Value& v) {
  if (v.kind != json::Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<RenderWarning> out;
  for (const auto& item : v.items) {
    auto w = read_render_warning(item);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

// Nests the readers above: the warnings go through read_render_warnings and the tiers through
// read_tiers, while this function checks no ranges of its own.
Expected<SvgRenderOutput> read_svg_render_output(const Value& v) {
  SvgRenderOutput o;
  const Field fields[] = {
      required("width", o.width, json::read_i64),
      required("height", o.height, json::read_i64),
      required("fingerprint", o.fingerprint, json::read_string),
      required("warnings", o.warnings, read_render_warnings),
      required("tiers", o.tiers, read_tiers),
  };
  if (auto r = json::read_record(v, "SvgRenderOutput", fields); !r)
    return std::unexpected(r.error());
  return o;
}

namespace svg_worker {

// Paths are written as their native strings, and read_path builds them again from the text.
json::ordered to_json(const Request& r) {
  json::ordered j = json::ordered::object();
  j["input"] = r.input.native();
  j["output"] = r.output.native();
  j["tiers"] = tiers_json(r.tiers);
  return j;
}

// The outcome is wrapped in an object whose single key names the variant: a failure is written as
// {"result":{"Err":{"code":...,"message":...}}}, a success with "Ok" in its place. read_result
// expects just this shape.
json::ordered to_json(const Response& r) {
  json::ordered inner = json::ordered::object();
  if (const auto* ok = std::get_if<SvgRenderOutput>(&r.result)) {
    inner["Ok"] = nibbet::to_json(*ok);
  } else {
    inner["Err"] = nibbet::to_json(std::get<SvgError>(r.result));
  }
  json::ordered j = json::ordered::object();
  j["result"] = std::move(inner);
  return j;
}

Expected<Request> read_request(const Value& v) {
  Request r;
  const Field fields[] = {required("input", r.input, read_path),
                          required("output", r.output, read_path),
                          required("tiers", r.tiers, read_tiers)};
  if (auto s = json::read_record(v, "Request", fields); !s) return std::unexpected(s.error());
  return r;
}

namespace {
Expected<std::variant<SvgRenderOutput, SvgError>> read_result(const Value& v) {
  // Exactly one of the two variants, as an object with one key.
  if (v.kind != json::Kind::Object) {
    return std::unexpected(json::invalid_type(v, "map with a single key"));
  }
  // An empty object fails here as well as one with both keys, so front() below has a member to
  // return. The error points to the end of the object.
  if (v.members.size() != 1) {
    return std::unexpected(
        json::error_at(v.end, "invalid type: map, expected map with a single key"));
  }
  const auto& [key, inner] = v.members.front();
  if (key == "Ok") {
    auto o = read_svg_render_output(inner);
    if (!o) return std::unexpected(o.error());
    return std::variant<SvgRenderOutput, SvgError>(std::move(*o));
  }
  if (key == "Err") {
    auto e = read_svg_error(inner);
    if (!e) return std::unexpected(e.error());
    return std::variant<SvgRenderOutput, SvgError>(std::move(*e));
  }
  return std::unexpected(
      json::error_at(inner.at, fmt::format("unknown variant `{}`, expected `Ok` or `Err`", key)));
}
}  // namespace

// The variant in r.result is assigned only when read_result succeeds, and the half-built response
// is not returned otherwise.
Expected<Response> read_response(const Value& v) {
  Response r;
  const Field fields[] = {required("result", r.result, read_result)};
  if (auto s = json::read_record(v, "Response", fields); !s) return std::unexpected(s.error());
  return r;
}

// Text that is not JSON and JSON of the wrong shape both come back as the same error type, so a
// caller handles them in one place.
Expected<Request> parse_request(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_request(*v);
}

Expected<Response> parse_response(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_response(*v);
}

}  // namespace svg_worker

}  // namespace nibbet
