/*
 * Turns the JSON text a command is invoked with into typed values, and turns any failure into a
 * text naming the argument and the command. Args::parse accepts a JSON object; the typed accessors
 * then go through required or optional, which look the key up with find, hand the member to a
 * reader and wrap the reader's error with invalid. Filters, colours and import items first pass
 * through as_record_object, so they may arrive as an array of positional values as well as an
 * object.
 */
#include "nibbet/desktop/args.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

namespace nibbet::desktop {

namespace {
using json::Expected;
using json::Kind;
using json::Value;

// The order is part of the array form: element i is bound to key i, so reordering a key list
// changes what an array argument means.
constexpr std::array<std::string_view, 2> kColorKeys = {"hex", "tolerance"};
// An array may stop early here: one with two elements sets color and query and leaves the other
// keys absent.
constexpr std::array<std::string_view, 20> kFilterKeys = {
    "color",      "query",         "tags",           "mimeTypes",    "sourceDomain",
    "sourceKind", "capturedAfter", "capturedBefore", "minWidth",     "maxWidth",
    "minHeight",  "maxHeight",     "orientation",    "minFileSize",  "maxFileSize",
    "hasNotes",   "noteContains",  "titleContains",  "siteContains", "creatorContains"};
constexpr std::array<std::string_view, 4> kImportItemKeys = {"requestId", "frameId", "filePath",
                                                             "titleOverride"};

// Whether an array has to give a value for all the keys or may leave out trailing ones.
enum class Length { Exact, AtMost };

// Brings an argument record to the object form the record readers take: an
// array becomes an object with the declared keys, and the members of an
// object are ordered by key so that the first failing member in byte order is
// the one reported. Anything else passes unchanged to the reader's type check.
Expected<Value> as_record_object(const Value& v, std::string_view record,
                                 std::span<const std::string_view> keys, Length length) {
  if (v.kind == Kind::Object) {
    Value out = v;
    // Stable, so that two members with the same key keep the order in which they were sent.
    std::stable_sort(out.members.begin(), out.members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }
  if (v.kind != Kind::Array) return v;
  std::size_t n = v.items.size();
  // A colour needs exactly 2 elements, while a filter takes 0 to 20. An empty filter array
  // therefore becomes an object without members.
  bool fits = length == Length::Exact ? n == keys.size() : n <= keys.size();
  if (!fits) {
    return std::unexpected(json::error_at(
        v.at, length == Length::Exact
                  ? fmt::format("invalid length {}, expected struct {} with {} elements", n, record,
                                keys.size())
                  : fmt::format("invalid length {}, expected struct {} with at most {} elements", n,
                                record, keys.size())));
  }
  // The new object takes over the array's positions in the text, so that an error found later by a
  // record reader still points at the argument as it was sent.
  Value out;
  out.kind = Kind::Object;
  out.at = v.at;
  out.end = v.end;
  // The length check keeps i inside the key list. A colour sent as ["#ff0000", 10] becomes {"hex":
  // "#ff0000", "tolerance": 10}.
  for (std::size_t i = 0; i < n; ++i) out.members.emplace_back(std::string(keys[i]), v.items[i]);
  return out;
}

}  // namespace

json::Expected<ColorFilter> read_color_filter_argument(const Value& v) {
  NIBBET_ASSIGN(Value object, as_record_object(v, "ColorFilter", kColorKeys, Length::Exact));
  return read_color_filter(object);
}

json::Expected<NibbetFilter> read_filter_argument(const Value& v) {
  NIBBET_ASSIGN(Value object, as_record_object(v, "NibbetFilter", kFilterKeys, Length::AtMost));
  // The colour takes the array form too; the library's own reader does the rest.
  for (auto& [key, member] : object.members) {
    // Keys are compared after the conversion, so this finds the colour in both forms of the
    // filter. A null colour is left for read_nibbet_filter.
    if (key != "color" || member.is_null()) continue;
    // member refers into object, so the converted colour replaces the old one in place before the
    // filter is read.
    NIBBET_ASSIGN(member, as_record_object(member, "ColorFilter", kColorKeys, Length::Exact));
  }
  return read_nibbet_filter(object);
}

json::Expected<ImportBatchItem> read_import_batch_item(const Value& v) {
  NIBBET_ASSIGN(Value object,
                as_record_object(v, "ImportBatchItem", kImportItemKeys, Length::Exact));
  ImportBatchItem item;
  // Makes the setter of one field. It writes its target after a successful read, and it holds a
  // reference into item, so item must stay where it is until read_record has returned.
  auto text = [](std::string& out) {
    return [&out](const Value& x) -> Expected<void> {
      auto s = json::read_string(x);
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
  };
  auto optional_text = [](std::optional<std::string>& out) {
    return [&out](const Value& x) -> Expected<void> {
      auto s =
          json::read_optional<std::string>(x, [](const Value& y) { return json::read_string(y); });
      if (!s) return std::unexpected(s.error());
      out = std::move(*s);
      return {};
    };
  };
  // Declared order, so a missing requestId is reported before a missing filePath.
  const json::Field fields[] = {
      {"requestId", true, text(item.request_id)},
      {"frameId", false, optional_text(item.frame_id)},
      {"filePath", true, text(item.file_path)},
      {"titleOverride", false, optional_text(item.title_override)},
  };
  if (auto r = json::read_record(object, "ImportBatchItem", fields); !r) {
    return std::unexpected(r.error());
  }
  return item;
}

// --- Args ------------------------------------------------------------------

Answer<Args> Args::parse(std::string_view command, std::string_view text) {
  // Empty text counts as an empty object, so a command without arguments can be invoked with no
  // text at all.
  auto v = json::parse(text.empty() ? std::string_view("{}") : text);
  if (!v) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: {}", command, v.error().message));
  }
  // Valid JSON of another kind, such as an array or null, is refused here, because find looks
  // values up by member name.
  if (!v->is_object()) {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: the arguments must be a JSON object", command));
  }
  return Args(std::string(command), std::move(*v));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

// Gives a null pointer for an absent key, which required and optional treat differently, and
// otherwise a pointer into object_.
Answer<const Value*> Args::find(std::string_view key) const {
  const Value* found = nullptr;
  // The scan goes on after a match, since a second member with the same key is an error. A
  // duplicate is noticed when its key is asked for, not in parse.
  for (const auto& [k, member] : object_.members) {
    if (k != key) continue;
    if (found)
      return std::unexpected(invalid(
          key, json::error_at(member.at, fmt::format("duplicate field `{}`", key)).message));
    found = &member;
  }
  return found;
}

// A member that is present but null goes to the reader, which decides whether null is acceptable.
// An absent "id" of move_frame gives: invalid args `id` for command `move_frame`: command
// move_frame missing required key id.
template <class T, class F>
Answer<T> Args::required(std::string_view key, F&& read) const {
  NIBBET_ASSIGN(const Value* found, find(key));
  if (!found) {
    return std::unexpected(
        invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  auto value = read(*found);
  if (!value) return std::unexpected(invalid(key, value.error().message));
  return std::move(*value);
}

// Absent and null both give an empty value, so callers cannot tell them apart. A value of the
// wrong type is still an error and does not count as absent.
template <class T, class F>
Answer<std::optional<T>> Args::optional(std::string_view key, F&& read) const {
  NIBBET_ASSIGN(const Value* found, find(key));
  if (!found || found->is_null()) return std::optional<T>{};
  auto value = read(*found);
  if (!value) return std::unexpected(invalid(key, value.error().message));
  return std::optional<T>{std::move(*value)};
}

Answer<std::string> Args::string(std::string_view key) const {
  return required<std::string>(key, json::read_string);
}
Answer<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  return optional<std::string>(key, json::read_string);
}
Answer<std::uint32_t> Args::u32(std::string_view key) const {
  return required<std::uint32_t>(key, json::read_u32);
}
Answer<std::optional<std::uint32_t>> Args::optional_u32(std::string_view key) const {
  return optional<std::uint32_t>(key, json::read_u32);
}
Answer<std::optional<bool>> Args::optional_bool(std::string_view key) const {
  return optional<bool>(key, json::read_bool);
}
Answer<std::vector<std::string>> Args::string_list(std::string_view key) const {
  return required<std::vector<std::string>>(key, json::read_string_list);
}
Answer<NibbetFilter> Args::filter(std::string_view key) const {
  return required<NibbetFilter>(key, read_filter_argument);
}
Answer<std::optional<NibbetFilter>> Args::optional_filter(std::string_view key) const {
  return optional<NibbetFilter>(key, read_filter_argument);
}
// The first element that cannot be read fails the whole argument, so a caller never gets a
// shortened list.
Answer<std::vector<ImportBatchItem>> Args::import_items(std::string_view key) const {
  return required<std::vector<ImportBatchItem>>(
      key, [](const Value& v) -> Expected<std::vector<ImportBatchItem>> {
        if (v.kind != Kind::Array) return std::unexpected(json::invalid_type(v, "a sequence"));
        std::vector<ImportBatchItem> items;
        for (const auto& element : v.items) {
          NIBBET_ASSIGN(ImportBatchItem item, read_import_batch_item(element));
          items.push_back(std::move(item));
        }
        return items;
      });
}

namespace {

Expected<shell::ChannelId> read_channel(const Value& v) {
  // The shell reads channels from the other JSON representation, hence the conversion. Whatever
  // its reason for refusing, the page is told that a streaming channel was expected.
  auto id = shell::channel_from_json(json::to_dom(v));
  if (!id) return std::unexpected(json::invalid_type(v, "a streaming channel"));
  return *id;
}

}  // namespace

Answer<shell::ChannelId> Args::channel(std::string_view key) const {
  return required<shell::ChannelId>(key, read_channel);
}

Answer<std::optional<shell::ChannelId>> Args::optional_channel(std::string_view key) const {
  return optional<shell::ChannelId>(key, read_channel);
}

}  // namespace nibbet::desktop
