// The window's two schemes: the embedded page under the app origin, and the
// library's files under the asset origin, each only for our own view.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "nibbet/config/app_config.hpp"
#include "nibbet/shell/window_routes.hpp"
#include "window_state.hpp"

namespace nibbet::shell::detail {

namespace {

// Wraps the bytes in a memory stream and answers the request with it. The response is finished
// before WebKit need have read the stream, so the body lives on the heap, and the GBytes deletes
// it when its last reference goes. Each unref here gives up only our own reference.
void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes,
                       const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       guint status = SOUP_STATUS_OK) {
  // Taken before the move below, which leaves bytes without its content.
  auto size = static_cast<gint64>(bytes.size());
  auto* heap = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  // Set only for a status other than 200, such as the 304 of serve_asset; the null leaves the
  // reason phrase unset.
  if (status != SOUP_STATUS_OK) webkit_uri_scheme_response_set_status(response, status, nullptr);
  // WebKit takes the bare media type here; with a charset attached a style
  // sheet fails the strict type check that nosniff asks for.
  std::string media_type = content_type.substr(0, content_type.find(';'));
  // "text/html; charset=utf-8" becomes "text/html"; a type without a semicolon stays whole, since
  // find then gives npos. The header added below keeps the full text.
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Ends the request with a G_IO_ERROR instead of a response. The error is created and freed here,
// so callers pass only a code and a literal.
void fail_request(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

bool from_our_view(Window& w, WebKitURISchemeRequest* request) {
  return webkit_uri_scheme_request_get_web_view(request) == w.view;
}

// Reads exactly the size the opened file reported. pread takes its offset from done, so the
// descriptor's own position is neither used nor moved. An empty file gives an empty string without
// a read, and not a failure.
std::optional<std::string> read_whole(const LibraryFile& file) {
  std::string bytes(file.size(), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pread(file.fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    // A signal that interrupts the read has moved no bytes, so the same range is asked for again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file now ends before its reported size. Giving up avoids sending a body whose
    // tail is still the zero bytes it was filled with.
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace

// The view and the URI are checked before the lookup, so a request from elsewhere learns nothing
// about which assets exist.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!from_our_view(w, request) || !uri || !is_app_uri(uri)) {
    return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "not this application's page");
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A missing path counts as the root page.
  auto asset = app_asset_for_path(w.assets, path ? path : "/");
  if (!asset) return fail_request(request, G_IO_ERROR_NOT_FOUND, "not found");
  // Only the headers are moved out here; the bytes and the type are still used below.
  auto headers = std::move(asset->headers);
  headers.emplace_back("X-Frame-Options", "DENY");
  finish_with_bytes(request, std::move(asset->bytes), asset->content_type, headers);
}

// Checks the caller, cuts the path out of the URI, opens the file under one of the roots, and only
// then decides between a 304 and the full body. Caching and reading both work from that one open
// file.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // With the slash in the prefix, a host that merely begins with the asset origin does not match.
  std::string prefix = std::string(config::kAssetOrigin) + "/";
  if (!from_our_view(w, request) || !uri || !std::string_view(uri).starts_with(prefix)) {
    return fail_request(request, G_IO_ERROR_PERMISSION_DENIED, "not a library file");
  }
  // The raw path of the URI, still percent-encoded: WebKit's own path is decoded already.
  std::string_view rest = std::string_view(uri).substr(prefix.size() - 1);
  // The fragment goes first, so a question mark behind a # is not taken for a query.
  // "/a%20b.png?v=1#x" leaves the path "/a%20b.png" and the query "v=1". The leading slash stays,
  // because open_asset_path refuses a path without one.
  rest = rest.substr(0, rest.find('#'));
  bool versioned = false;
  if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    versioned = asset_query_is_versioned(rest.substr(query + 1));
    rest = rest.substr(0, query);
  }
  // The roots are copied under the lock, so no file is opened while the mutex is held.
  std::vector<std::filesystem::path> roots;
  {
    std::lock_guard lock(w.roots_mutex);
    roots = w.roots;
  }
  auto file = open_asset_path(roots, rest);
  if (!file) {
    // Only a missing file is told apart. Other errors, a broken percent escape among them, are
    // answered as permission denied.
    bool missing = file.error().kind() == CoreError::Kind::NotFound;
    return fail_request(request, missing ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                        missing ? "not found" : "outside the library");
  }
  std::optional<std::string> if_none_match;
  if (SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request)) {
    // Repeated headers come back as one comma-separated list; an absent one leaves if_none_match
    // empty.
    if (const char* value = soup_message_headers_get_list(asked, "If-None-Match")) {
      if_none_match = value;
    }
  }
  AssetCaching caching = asset_caching(*file, versioned, if_none_match);
  // Added before the branch below, so a 304 carries the same policy headers as a full answer.
  caching.headers.emplace_back("Content-Security-Policy",
                               std::string(kLibraryFileContentSecurityPolicy));
  caching.headers.emplace_back("X-Content-Type-Options", "nosniff");
  const std::string type(library_file_content_type(file->path()));
  // The page's copy is still good, so the file is not read at all.
  if (caching.not_modified) {
    return finish_with_bytes(request, {}, type, caching.headers, SOUP_STATUS_NOT_MODIFIED);
  }
  auto bytes = read_whole(*file);
  if (!bytes) return fail_request(request, G_IO_ERROR_FAILED, "the file could not be read");
  finish_with_bytes(request, std::move(*bytes), type, caching.headers);
}

}  // namespace nibbet::shell::detail
