#pragma once
// How the loopback shell's routes read request bodies and answer: JSON
// replies and errors, and bodies sent as they are.

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

namespace nibbet::shell::detail {

// `text` as a JSON string.
std::string json_string(std::string_view text);
// Headers every reply of the bridge's routes carries.
void set_api_headers(httplib::Response& res);
// A reply body sent as it is. httplib compresses a body set with set_content
// for every client that accepts it, with Brotli at its highest quality: most
// of a second for the page's script and tens of milliseconds for a page of
// items, on every request, to save bytes on a loopback connection. A body
// given through a provider of known length goes out untouched.
void set_body(httplib::Response& res, std::string body, const std::string& type);
// Sets a header once, replacing any value it had.
void put_header(httplib::Response& res, const std::string& name, const std::string& value);
void send_json(httplib::Response& res, int status, std::string body);
// The message as a JSON string.
void send_error(httplib::Response& res, int status, std::string_view message);

// Whether the body opens a JSON object. Only its first character is looked
// at: the command that receives the body is the one that reads it.
bool opens_object(std::string_view body);
bool is_blank(std::string_view body);

enum class BodyRead { Ok, TooLarge, Failed };
// Appends the body to `out`, up to `limit` bytes in all.
BodyRead read_body(const httplib::Response& res, const httplib::ContentReader& reader,
                   std::size_t limit, std::string& out);

}  // namespace nibbet::shell::detail
