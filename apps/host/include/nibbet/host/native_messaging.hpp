#pragma once
// Native-messaging frames as the browser speaks them: a 4-byte length in
// little-endian order, then that many bytes of UTF-8 JSON. Reading and
// writing go through small byte-source and byte-sink interfaces, so the same
// code serves the host's standard streams, the tests and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/json.hpp"

namespace nibbet::host::native_messaging {

// Largest body, inclusive, in either direction.
inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
// Deepest nesting of arrays and objects a body may have.
inline constexpr std::size_t kMaxDepth = 128;

class ProtocolError {
 public:
  enum class Kind : std::uint8_t { MessageTooLarge, Io, Json };

  static ProtocolError message_too_large() { return {Kind::MessageTooLarge, {}}; }
  static ProtocolError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ProtocolError json(std::string text) { return {Kind::Json, std::move(text)}; }

  Kind kind() const { return kind_; }
  // "native message was too large", "io error: ..." or "json error: ...".
  std::string message() const;
  // The carried I/O or JSON error's own text; none for MessageTooLarge.
  std::optional<std::string> cause() const;

 private:
  ProtocolError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// A source of bytes. Errors are the I/O error's text.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `buffer.size()` bytes; 0 means the input has ended.
  virtual std::expected<std::size_t, std::string> read(std::span<char> buffer) = 0;
};

// A sink of bytes. Errors are the I/O error's text.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte or fails; part may have been written on failure.
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // Hands whatever is buffered to the operating system.
  virtual std::expected<void, std::string> flush() = 0;
};

// Reads a file descriptor it does not own; interrupted reads are repeated.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Writes straight to a file descriptor (no buffer of its own, so flushing has
// nothing left to do). Partial writes are continued, interrupted ones repeated.
// Closes the descriptor when it owns it.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;
  ~FdWriter() override;

  std::expected<void, std::string> write_all(std::string_view bytes) override;
  std::expected<void, std::string> flush() override { return {}; }

 private:
  int fd_;
  bool owned_;
};

// Bytes in memory, handed out at most `chunk` at a time so that callers'
// loops over short reads get exercised.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
  std::size_t consumed() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

// Collects what is written, counting flushes.
class StringWriter final : public Writer {
 public:
  std::expected<void, std::string> write_all(std::string_view bytes) override;
  std::expected<void, std::string> flush() override;

  std::string bytes;
  std::size_t flushes = 0;
};

// Reads one frame. No value means the input ended cleanly before a complete
// length prefix. After MessageTooLarge the body is left unread and the stream
// is not usable any more.
std::expected<std::optional<json::sorted>, ProtocolError> read_message(Reader& input);

// Writes one frame and flushes it. A reply over the size limit is refused
// before anything is written.
std::expected<void, ProtocolError> write_message(Writer& output, const json::sorted& value);

// The body as the host writes it: compact, object members in byte-wise key
// order at every depth, only '"', '\\' and control characters escaped.
std::expected<std::string, ProtocolError> encode_body(const json::sorted& value);

// Parses one body: exactly one JSON value, at most kMaxDepth deep, a key
// given twice keeping its last value.
std::expected<json::sorted, ProtocolError> decode_body(std::string_view body);

}  // namespace nibbet::host::native_messaging
