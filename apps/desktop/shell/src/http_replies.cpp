#include "http_replies.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "nibbet/base/json.hpp"

namespace nibbet::shell::detail {

std::string json_string(std::string_view text) {
  return json::dump(json::ordered(std::string(text)));
}

void set_api_headers(httplib::Response& res) {
  put_header(res, "Cache-Control", "no-store");
}

void set_body(httplib::Response& res, std::string body, const std::string& type) {
  if (body.empty()) return res.set_content("", type);
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(
      shared->size(), type,
      [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Never a byte from outside the body, whatever the caller asks for.
        if (offset >= shared->size() || length == 0) return false;
        return sink.write(shared->data() + offset, std::min(length, shared->size() - offset));
      });
}

void put_header(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

void send_json(httplib::Response& res, int status, std::string body) {
  res.status = status;
  set_api_headers(res);
  // Refusals keep a plain body: they are short, and the error handler tells
  // httplib's own bodiless refusals apart by an empty body.
  if (status >= 400) return res.set_content(std::move(body), "application/json");
  set_body(res, std::move(body), "application/json");
}

void send_error(httplib::Response& res, int status, std::string_view message) {
  send_json(res, status, json_string(message));
}

bool opens_object(std::string_view body) {
  auto first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '{';
}

bool is_blank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

BodyRead read_body(const httplib::Response& res, const httplib::ContentReader& reader,
                   std::size_t limit, std::string& out) {
  bool too_large = false;
  bool ok = reader([&](const char* data, std::size_t n) {
    if (n > limit - out.size()) {
      too_large = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  // httplib refuses a declared length above the limit itself, with 413.
  if (too_large || res.status == 413) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Failed;
}

}  // namespace nibbet::shell::detail
