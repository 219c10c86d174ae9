/*
 * Turns URL paths and bridge messages into things the window can serve or run. Both path functions
 * decode percent escapes first and then try candidates in order: asset keys for the interface,
 * allowed roots for library files. read_page_call checks a message's shape and keeps its arguments
 * in two forms. Nothing here holds state.
 */
#include "nibbet/shell/window_routes.hpp"

#include "nibbet/base/logging.hpp"

namespace nibbet::shell {

namespace {

// Gives -1 for a character that is no hex digit, which percent_decode takes as a broken escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two more characters must follow: "%41" has size 3 and decodes to "A", "%4" has size 2 and is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::optional<EmbeddedAsset> app_asset_for_path(const AssetLookup& assets, std::string_view path) {
  // Calling an empty std::function would throw.
  if (!assets) return std::nullopt;
  auto decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  std::string p = std::move(*decoded);
  std::vector<std::string> keys;
  if (p.empty() || p == "/") {
    keys = {"/index.html"};
  } else {
    // "/a/" becomes "/a" and is then tried as /a, /a.html, /a/index.html and /index.html. At least
    // one character remains, as "/" was handled above.
    if (p.back() == '/') p.pop_back();
    if (!p.starts_with('/')) p.insert(p.begin(), '/');
    keys = {p, p + ".html", p + "/index.html", "/index.html"};
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto asset = assets(keys[i])) return asset;
  }
  return std::nullopt;
}

Result<LibraryFile> open_asset_path(const std::vector<std::filesystem::path>& roots,
                                    std::string_view url_path) {
  if (!url_path.starts_with('/')) return fail(CoreError::invalid_input("malformed asset URL"));
  // Only the separating slash is cut off; the path's own is encoded, so "/%2Fa%20b" names "/a b".
  auto decoded = percent_decode(url_path.substr(1));
  if (!decoded) return fail(CoreError::invalid_input("malformed asset URL"));
  std::optional<CoreError> last;
  for (const auto& root : roots) {
    auto file = open_library_file(root, *decoded);
    if (file) return file;
    // Overwritten for each root that refuses, so the caller sees the last refusal.
    last = std::move(file.error());
  }
  if (last) return fail(std::move(*last));
  return fail(CoreError::invalid_input("no library is open"));
}

std::optional<PageCall> read_page_call(std::string_view message) {
  // The arguments sit one level below the message.
  json::ParseOptions options;
  // Without the extra level, arguments nested to the command layer's limit would already fail
  // here.
  ++options.max_depth;
  auto value = json::parse(message, options);
  if (!value) return std::nullopt;
  PageCall call;
  const json::Value* args = nullptr;
  const json::Field fields[] = {
      {"command", true,
       [&](const json::Value& v) -> json::Expected<void> {
         NIBBET_ASSIGN(call.command, json::read_string(v));
         return {};
       }},
      {"args", true,
       [&](const json::Value& v) -> json::Expected<void> {
         if (!v.is_object()) return std::unexpected(json::invalid_type(v, "an object"));
         args = &v;
         return {};
       }},
  };
  if (!json::read_record(*value, "PageCall", fields)) return std::nullopt;
  // Cut from the message instead of written anew, so the command layer sees the exact text. In
  // {"command":"x","args":{}} the arguments start at offset 22 with length 2. args is set here,
  // because read_record has required the field.
  call.args_json = std::string(message.substr(args->offset, args->length));
  // Copied, since args points into the parsed value, which ends with this function.
  call.args = *args;
  return call;
}

}  // namespace nibbet::shell
