#pragma once
// The SVG failure kinds and the error record shared by the render worker, its
// client and CoreError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nibbet/base/result.hpp"

namespace nibbet {

enum class SvgErrorCode : std::uint8_t {
  InvalidSvg,
  UnsupportedSvg,
  SvgTooLarge,
  SvgRenderTimeout,
  SvgBusy,
  SvgCancelled,
  SvgWorkerUnavailable,
};

// "invalid_svg", "svg_busy", ...: the wire and database form.
std::string_view svg_error_code_text(SvgErrorCode code);
std::optional<SvgErrorCode> svg_error_code_from_text(std::string_view text);
// The member name, for diagnostics ("SvgBusy").
std::string_view svg_error_code_debug(SvgErrorCode code);

struct SvgError {
  SvgErrorCode code{SvgErrorCode::InvalidSvg};
  std::string message;

  static SvgError make(SvgErrorCode code, std::string message) {
    return {code, std::move(message)};
  }
  // The renderer's shorthands.
  static SvgError invalid(std::string message) {
    return {SvgErrorCode::InvalidSvg, std::move(message)};
  }
  static SvgError unsupported(std::string message) {
    return {SvgErrorCode::UnsupportedSvg, std::move(message)};
  }
  static SvgError too_large() {
    return {SvgErrorCode::SvgTooLarge, "SVG exceeds the 5 MiB input limit"};
  }
  bool operator==(const SvgError&) const = default;
};

}  // namespace nibbet

namespace nibbet::svg {

template <class T>
using Expected = BasicResult<T, SvgError>;

}  // namespace nibbet::svg
