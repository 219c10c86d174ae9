#pragma once
// Native-messaging frames as the browser speaks them: a 4-byte length in
// little-endian order, then that many bytes of UTF-8 JSON. Reading and
// writing go through small byte-source and byte-sink interfaces, so the same
// code serves the host's standard streams, the tests and the fuzzer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nibbet/base/json.hpp"
#include "nibbet/base/result.hpp"
#include "nibbet/base/unique_fd.hpp"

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

template <class T>
using ProtocolResult = BasicResult<T, ProtocolError>;
// A step of the byte streams; the error is the I/O error's text.
template <class T>
using IoResult = BasicResult<T, std::string>;

// A source of bytes. Errors are the I/O error's text.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `buffer.size()` bytes; 0 means the input has ended.
  virtual IoResult<std::size_t> read(std::span<char> buffer) = 0;
};

// A sink of bytes. Errors are the I/O error's text.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte or fails; part may have been written on failure.
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
  // Hands whatever is buffered to the operating system.
  virtual IoResult<void> flush() = 0;
};

// Reads a file descriptor it does not own; interrupted reads are repeated.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult<std::size_t> read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Writes straight to the file descriptor it owns (no buffer of its own, so
// flushing has nothing left to do). Partial writes are continued, interrupted
// ones repeated.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(UniqueFd fd) : fd_(std::move(fd)) {}

  IoResult<void> write_all(std::string_view bytes) override;
  IoResult<void> flush() override { return {}; }

 private:
  UniqueFd fd_;
};

// Bytes in memory, handed out at most `chunk` at a time so that callers'
// loops over short reads get exercised.
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes, std::size_t chunk = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk == 0 ? 1 : chunk) {}
  IoResult<std::size_t> read(std::span<char> buffer) override;
  std::size_t consumed() const { return position_; }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

// Collects what is written, counting flushes.
class StringWriter final : public Writer {
 public:
  IoResult<void> write_all(std::string_view bytes) override;
  IoResult<void> flush() override;

  std::string bytes;
  std::size_t flushes = 0;
};

// Reads one frame. No value means the input ended cleanly before a complete
// length prefix. After MessageTooLarge the body is left unread and the stream
// is not usable any more.
ProtocolResult<std::optional<json::sorted>> read_message(Reader& input);

// Writes one frame and flushes it. A reply over the size limit is refused
// before anything is written.
ProtocolResult<void> write_message(Writer& output, const json::sorted& value);

// The body as the host writes it: compact, object members in byte-wise key
// order at every depth, only '"', '\\' and control characters escaped.
ProtocolResult<std::string> encode_body(const json::sorted& value);

// Parses one body: exactly one JSON value, at most kMaxDepth deep, a key
// given twice keeping its last value.
ProtocolResult<json::sorted> decode_body(std::string_view body);

}  // namespace nibbet::host::native_messaging
