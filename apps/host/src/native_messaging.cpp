#include "nibbet/host/native_messaging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace nibbet::host::native_messaging {

namespace {

// The I/O error text of a read that ran out of input inside a body.
constexpr std::string_view kShortRead = "failed to fill whole buffer";

std::string os_error_text(int err) {
  return std::strerror(err);
}

// Fills `buffer` completely. Returns how many bytes arrived before the input
// ended (less than the size only at end of input), or the I/O error.
IoResult<std::size_t> read_full(Reader& input, std::span<char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    NIBBET_ASSIGN(std::size_t n, input.read(buffer.subspan(filled)));
    if (n == 0) break;
    filled += n;
  }
  return filled;
}

}  // namespace

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::MessageTooLarge:
      return "native message was too large";
    case Kind::Io:
      return "io error: " + detail_;
    case Kind::Json:
      return "json error: " + detail_;
  }
  return "native message error";
}

std::optional<std::string> ProtocolError::cause() const {
  if (kind_ == Kind::MessageTooLarge) return std::nullopt;
  return detail_;
}

IoResult<std::size_t> FdReader::read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(os_error_text(errno));
  }
}

IoResult<void> FdWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<std::size_t> MemoryReader::read(std::span<char> buffer) {
  std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - position_});
  std::memcpy(buffer.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

IoResult<void> StringWriter::write_all(std::string_view data) {
  bytes.append(data);
  return {};
}

IoResult<void> StringWriter::flush() {
  ++flushes;
  return {};
}

ProtocolResult<json::sorted> decode_body(std::string_view body) {
  auto value = json::parse(body, json::ParseOptions{.max_depth = kMaxDepth});
  if (!value) return std::unexpected(ProtocolError::json(std::move(value).error().message));
  try {
    return json::to_dom(*value);
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError::json(e.what()));
  }
}

ProtocolResult<std::optional<json::sorted>> read_message(Reader& input) {
  char prefix[4];
  auto got = read_full(input, prefix);
  if (!got) return std::unexpected(ProtocolError::io(std::move(got).error()));
  // An end of input anywhere inside the prefix closes the conversation cleanly.
  if (*got < sizeof prefix) return std::optional<json::sorted>{};

  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(prefix[i]);
  if (length > kMaxMessageBytes) return std::unexpected(ProtocolError::message_too_large());

  std::string body(length, '\0');
  auto filled = read_full(input, body);
  if (!filled) return std::unexpected(ProtocolError::io(std::move(filled).error()));
  if (*filled < body.size()) return std::unexpected(ProtocolError::io(std::string(kShortRead)));

  NIBBET_ASSIGN(json::sorted value, decode_body(body));
  return std::optional<json::sorted>{std::move(value)};
}

ProtocolResult<std::string> encode_body(const json::sorted& value) {
  try {
    // nlohmann's plain json keeps members in a std::map, whose std::string
    // keys compare as unsigned bytes; compact dump escapes just what we need.
    return json::dump(value);
  } catch (const std::exception& e) {
    return std::unexpected(ProtocolError::json(e.what()));
  }
}

ProtocolResult<void> write_message(Writer& output, const json::sorted& value) {
  NIBBET_ASSIGN(std::string body, encode_body(value));
  if (body.size() > kMaxMessageBytes) return std::unexpected(ProtocolError::message_too_large());

  // The prefix and the body leave in one buffer: the reader never sees a
  // prefix without its body because of us.
  auto length = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  frame.append(body);

  if (auto w = output.write_all(frame); !w) {
    return std::unexpected(ProtocolError::io(std::move(w).error()));
  }
  if (auto f = output.flush(); !f) return std::unexpected(ProtocolError::io(std::move(f).error()));
  return {};
}

}  // namespace nibbet::host::native_messaging
