#include "nibbet/capture/records.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nibbet {

namespace {

using json::Error;
using json::Expected;
using Json = json::sorted;

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json::dump(v));
    case Json::value_t::string:
      return fmt::format("string {}", json::dump(v));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
  return std::unexpected(
      Error{fmt::format("invalid type: {}, expected {}", describe(v), expected)});
}

Expected<std::string> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

// Integers only as written without fraction or exponent, within i64.
Expected<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(Error{fmt::format("invalid value: {}, expected i64", describe(v))});
    }
    return static_cast<std::int64_t>(n);
  }
  return invalid_type(v, "i64");
}

Expected<double> read_f64(const Json& v) {
  if (v.is_number_float()) return v.get<double>();
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return invalid_type(v, "f64");
}

Expected<std::vector<std::string>> read_strings(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    NIBBET_ASSIGN(std::string s, read_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// One key of a record. An optional key given as null means "not given" and
// is never handed to `read`.
struct Field {
  std::string_view key;
  bool required;
  std::function<Expected<void>(const Json&)> read;
};

template <class T, class F>
std::function<Expected<void>(const Json&)> into(T& slot, F read) {
  return [&slot, read](const Json& v) -> Expected<void> {
    NIBBET_ASSIGN(slot, read(v));
    return {};
  };
}

// An object: keys in the sorted order the parsed message keeps them, each
// read at once; then the required keys in declaration order. An array (where
// allowed) lists every value in declaration order, nulls included.
Expected<void> read_fields(const Json& v, std::string_view name, std::span<const Field> fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        seen[i] = true;
        if (!fields[i].required && member.is_null()) break;
        if (auto r = fields[i].read(member); !r) return r;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(Error{fmt::format("missing field `{}`", fields[i].key)});
      }
    }
    return {};
  }
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= v.size()) {
        return std::unexpected(Error{fmt::format(
            "invalid length {}, expected struct {} with {} elements", i, name, fields.size())});
      }
      const Json& item = v[i];
      if (!fields[i].required && item.is_null()) continue;
      if (auto r = fields[i].read(item); !r) return r;
    }
    if (v.size() > fields.size()) {
      return std::unexpected(
          Error{fmt::format("invalid length {}, expected fewer elements in array", v.size())});
    }
    return {};
  }
  return invalid_type(v, fmt::format("struct {}", name));
}

Expected<CandidateRect> read_rect(const Json& v) {
  CandidateRect r;
  const Field fields[] = {
      {"x", true, into(r.x, read_f64)},
      {"y", true, into(r.y, read_f64)},
      {"width", true, into(r.width, read_f64)},
      {"height", true, into(r.height, read_f64)},
  };
  if (auto ok = read_fields(v, "CandidateRect", fields); !ok) return std::unexpected(ok.error());
  return r;
}

Expected<ImageUrlCandidate> read_url_candidate(const Json& v) {
  ImageUrlCandidate c;
  const Field fields[] = {
      {"url", true, into(c.url, read_string)},
      {"source", true, into(c.source, read_string)},
      {"descriptor", false, into(c.descriptor, read_string)},
      {"width", false, into(c.width, read_i64)},
      {"density", false, into(c.density, read_f64)},
  };
  if (auto ok = read_fields(v, "ImageUrlCandidate", fields); !ok)
    return std::unexpected(ok.error());
  return c;
}

Expected<std::vector<ImageUrlCandidate>> read_url_candidates(const Json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<ImageUrlCandidate> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    NIBBET_ASSIGN(ImageUrlCandidate c, read_url_candidate(item));
    out.push_back(std::move(c));
  }
  return out;
}

Expected<ImageCandidate> read_candidate(const Json& v) {
  ImageCandidate c;
  const Field fields[] = {
      {"id", true, into(c.id, read_string)},
      {"src", true, into(c.src, read_string)},
      {"currentSrc", false, into(c.current_src, read_string)},
      {"imageUrls", false, into(c.image_urls, read_url_candidates)},
      {"pageUrl", true, into(c.page_url, read_string)},
      {"sourceUrl", false, into(c.source_url, read_string)},
      {"siteName", false, into(c.site_name, read_string)},
      {"alt", false, into(c.alt, read_string)},
      {"title", false, into(c.title, read_string)},
      {"width", true, into(c.width, read_i64)},
      {"height", true, into(c.height, read_i64)},
      {"naturalWidth", false, into(c.natural_width, read_i64)},
      {"naturalHeight", false, into(c.natural_height, read_i64)},
      {"rect", true, into(c.rect, read_rect)},
      {"source", true, into(c.source, read_string)},
  };
  if (auto ok = read_fields(v, "ImageCandidate", fields); !ok) return std::unexpected(ok.error());
  return c;
}

Json optional_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Json optional_texts(const std::optional<std::vector<std::string>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

}  // namespace

json::Expected<CaptureNibbetRequest> read_capture_request(const json::sorted& message) {
  CaptureNibbetRequest r;
  const Field fields[] = {
      {"type", true, into(r.type, read_string)},
      {"requestId", true, into(r.request_id, read_string)},
      {"frameId", false, into(r.frame_id, read_string)},
      {"frameIds", false, into(r.frame_ids, read_strings)},
      {"candidate", true, into(r.candidate, read_candidate)},
      {"note", false, into(r.note, read_string)},
      {"tags", false, into(r.tags, read_strings)},
      {"requestedAt", true, into(r.requested_at, read_string)},
      {"extensionVersion", true, into(r.extension_version, read_string)},
  };
  if (auto ok = read_fields(message, "CaptureNibbetRequest", fields); !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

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
  if (response.error) {
    out["error"] =
        Json::object({{"code", response.error->code}, {"message", response.error->message}});
  } else {
    out["error"] = nullptr;
  }
  return out;
}

}  // namespace nibbet
