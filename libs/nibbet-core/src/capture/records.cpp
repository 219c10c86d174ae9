/*
 * Converts capture messages between JSON and the C++ records. Each reader builds a table that ties
 * a key to a slot and a value reader, and read_fields runs the table over an object or a
 * positional array. Nested records go through readers of the same shape, so a failure anywhere
 * inside ends the whole read. The order of a table is part of the format, because it fixes the
 * positions in the array form.
 */
#include "nibbet/capture/records.hpp"

#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nibbet {

namespace {

using json::Expected;
using json::Kind;
using json::Value;
using Json = json::sorted;

// The closure keeps a reference to slot, so the field must not outlive the record it fills. The
// true marks the key as one that must be present.
template <class T, class F>
json::Field required(std::string_view key, T& slot, F read) {
  return {key, true, [&slot, read](const Value& v) -> Expected<void> {
            NIBBET_ASSIGN(slot, read(v));
            return {};
          }};
}

// An optional key given as null means "not given".
template <class T, class F>
json::Field optional(std::string_view key, std::optional<T>& slot, F read) {
  // The false lets an object leave the key out; slot is held by reference here as well.
  return {key, false, [&slot, read](const Value& v) -> Expected<void> {
            NIBBET_ASSIGN(slot, json::read_optional<T>(v, read));
            return {};
          }};
}

// An object: keys in the sorted order the parsed message keeps them, each
// read at once; then the required keys in declaration order. An array lists
// every value in declaration order, nulls included, and its length is
// checked after the values it has.
Expected<void> read_fields(const Value& v, std::string_view name,
                           std::span<const json::Field> fields) {
  if (v.kind != Kind::Array) return json::read_record(v, name, fields);
  const std::size_t given = v.items.size();
  // Stops at the shorter of the two lengths, so a bad value is reported before a wrong count. For
  // a four-field rect, three good numbers are read first and then give "invalid length 3, expected
  // struct CandidateRect with 4 elements".
  for (std::size_t i = 0; i < fields.size() && i < given; ++i)
    NIBBET_TRY(fields[i].read(v.items[i]));
  // Optional fields count too: in the array form each needs its place, with null for "not given".
  if (given < fields.size()) {
    return std::unexpected(
        json::error_at(v.end, fmt::format("invalid length {}, expected struct {} with {} elements",
                                          given, name, fields.size())));
  }
  if (given > fields.size()) {
    return std::unexpected(json::error_at(
        v.end, fmt::format("invalid length {}, expected fewer elements in array", given)));
  }
  return {};
}

Expected<CandidateRect> read_rect(const Value& v) {
  CandidateRect r;
  // In the array form [1, 2, 30, 40] means x 1, y 2, width 30 and height 40, so reordering these
  // lines would silently swap values.
  const json::Field fields[] = {
      required("x", r.x, json::read_f64),
      required("y", r.y, json::read_f64),
      required("width", r.width, json::read_f64),
      required("height", r.height, json::read_f64),
  };
  NIBBET_TRY(read_fields(v, "CandidateRect", fields));
  return r;
}

Expected<ImageUrlCandidate> read_url_candidate(const Value& v) {
  ImageUrlCandidate c;
  // As an array this takes five values, such as ["...", "srcset", null, 736, null] for a width
  // without a descriptor or density.
  const json::Field fields[] = {
      required("url", c.url, json::read_string),
      required("source", c.source, json::read_string),
      optional("descriptor", c.descriptor, json::read_string),
      optional("width", c.width, json::read_i64),
      optional("density", c.density, json::read_f64),
  };
  NIBBET_TRY(read_fields(v, "ImageUrlCandidate", fields));
  return c;
}

Expected<std::vector<ImageUrlCandidate>> read_url_candidates(const Value& v) {
  // A null list never gets this far, because the optional field that uses this reader handles it.
  // An object is refused here.
  if (v.kind != Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<ImageUrlCandidate> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    // The first bad entry fails the whole list; entries are not skipped.
    NIBBET_ASSIGN(ImageUrlCandidate c, read_url_candidate(item));
    out.push_back(std::move(c));
  }
  return out;
}

Expected<ImageCandidate> read_candidate(const Value& v) {
  ImageCandidate c;
  // The displayed width and height are required while the natural ones may be missing. A new field
  // changes the length expected of the array form, wherever it is placed.
  const json::Field fields[] = {
      required("id", c.id, json::read_string),
      required("src", c.src, json::read_string),
      optional("currentSrc", c.current_src, json::read_string),
      optional("imageUrls", c.image_urls, read_url_candidates),
      required("pageUrl", c.page_url, json::read_string),
      optional("sourceUrl", c.source_url, json::read_string),
      optional("siteName", c.site_name, json::read_string),
      optional("alt", c.alt, json::read_string),
      optional("title", c.title, json::read_string),
      required("width", c.width, json::read_i64),
      required("height", c.height, json::read_i64),
      optional("naturalWidth", c.natural_width, json::read_i64),
      optional("naturalHeight", c.natural_height, json::read_i64),
      required("rect", c.rect, read_rect),
      required("source", c.source, json::read_string),
  };
  NIBBET_TRY(read_fields(v, "ImageCandidate", fields));
  return c;
}

// An absent value becomes null, while an empty string stays an empty string.
Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// An absent list becomes null and an empty one [], so a reader can tell them apart.
Json optional_texts(const std::optional<std::vector<std::string>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

}  // namespace

// Checks shape only. Whether type names a supported message is decided later, by capture_nibbet.
json::Expected<CaptureNibbetRequest> read_capture_request(const json::sorted& message) {
  CaptureNibbetRequest r;
  const json::Field fields[] = {
      required("type", r.type, json::read_string),
      required("requestId", r.request_id, json::read_string),
      optional("frameId", r.frame_id, json::read_string),
      optional("frameIds", r.frame_ids, json::read_string_list),
      required("candidate", r.candidate, read_candidate),
      optional("note", r.note, json::read_string),
      optional("tags", r.tags, json::read_string_list),
      required("requestedAt", r.requested_at, json::read_string),
      required("extensionVersion", r.extension_version, json::read_string),
  };
  NIBBET_TRY(read_fields(json::from_dom(message), "CaptureNibbetRequest", fields));
  return r;
}

// Writes the same keys for success and failure, so a reader can rely on each being there and needs
// only to test for null.
json::sorted to_json(const CaptureNibbetResponse& response) {
  Json out = Json::object();
  out["type"] = response.type;
  out["requestId"] = response.request_id;
  out["ok"] = response.ok;
  out["nibbetId"] = optional_text(response.nibbet_id);
  out["nibbetIds"] = optional_texts(response.nibbet_ids);
  out["duplicateOfNibbetId"] = optional_text(response.duplicate_of_nibbet_id);
  out["duplicateOfNibbetIds"] = optional_texts(response.duplicate_of_nibbet_ids);
  out["thumbnailPath"] = optional_text(response.thumbnail_path);
  // A failure carries an object with code and message; a success carries null under the same key.
  if (response.error) {
    out["error"] =
        Json::object({{"code", response.error->code}, {"message", response.error->message}});
  } else {
    out["error"] = nullptr;
  }
  return out;
}

}  // namespace nibbet
