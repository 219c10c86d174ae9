/*
 * Pins down what callers can see of a CoreError: its kind, the message for users, the debug form,
 * the cause and the payload. A table with examples of each kind feeds one common check, and the
 * tests after it take up what a table shows badly, such as the numeric order of the kinds, bytes
 * that are not UTF-8, escaping, and errors that come from the operating system. The last tests
 * follow an error through copies, moves and the early-return macros, where it has to arrive
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "nibbet/base/errors.hpp"

namespace nibbet {
namespace {

using Kind = CoreError::Kind;

// One error with everything it is expected to show. An empty cause means that cause() has to
// return nothing.
struct KindCase {
  CoreError error;
  Kind kind;
  std::string message;
  std::string debug;
  std::optional<std::string> cause;
};

// Payload structs such as DatabaseError turn into a CoreError by themselves, while the other kinds
// come from named factories. Only the Database, Io, Image, Http and Url kinds have a cause: the
// bare text that their message repeats after a prefix. The two schema rows show that the wording
// depends on the number: 6 is above the supported 5 and called newer, while -1 is outside 0 to 5
// and called unknown.
std::vector<KindCase> every_kind() {
  return {
      {SvgError::make(SvgErrorCode::SvgBusy, "the SVG renderer is busy"), Kind::Svg,
       "the SVG renderer is busy",
       R"(Svg(SvgError { code: SvgBusy, message: "the SVG renderer is busy" }))", std::nullopt},
      {DatabaseError{1, "no such table: x"}, Kind::Database, "database error: no such table: x",
       R"(Database("no such table: x"))", "no such table: x"},
      {IoError{ENOENT, "No such file or directory"}, Kind::Io,
       "file system error: No such file or directory", R"(Io("No such file or directory"))",
       "No such file or directory"},
      {ImageError{"bad header"}, Kind::Image, "image processing error: bad header",
       R"(Image("bad header"))", "bad header"},
      {HttpError{"timed out"}, Kind::Http, "network request failed: timed out",
       R"(Http("timed out"))", "timed out"},
      {UrlError{"empty host"}, Kind::Url, "url parse failed: empty host", R"(Url("empty host"))",
       "empty host"},
      {CoreError::not_found("Smart Frame"), Kind::NotFound, "Smart Frame was not found",
       R"(NotFound("Smart Frame"))", std::nullopt},
      {CoreError::invalid_input("Frame name is required"), Kind::InvalidInput,
       "invalid input: Frame name is required", R"(InvalidInput("Frame name is required"))",
       std::nullopt},
      {CoreError::duplicate_nibbet("same \"file\""), Kind::DuplicateNibbet,
       R"(duplicate nibbet: same "file")", R"(DuplicateNibbet("same \"file\""))", std::nullopt},
      {CoreError::duplicate_membership("F", "N", true), Kind::DuplicateMembership,
       "asset already belongs to Frame F as Nibbet N (trashed: true)",
       R"(DuplicateMembership { frame_id: "F", nibbet_id: "N", trashed: true })", std::nullopt},
      {CoreError::existing_asset("F", "N", true), Kind::ExistingAsset,
       "asset already exists as Nibbet N in Frame F (trashed: true)",
       R"(ExistingAsset { frame_id: "F", nibbet_id: "N", trashed: true })", std::nullopt},
      {CoreError::existing_asset("F", "N", false), Kind::ExistingAsset,
       "asset already exists as Nibbet N in Frame F (trashed: false)",
       R"(ExistingAsset { frame_id: "F", nibbet_id: "N", trashed: false })", std::nullopt},
      {CoreError::restore_conflict("N1", "N2"), Kind::RestoreConflict,
       "Nibbet N1 cannot be restored because Nibbet N2 already belongs to the same Frame",
       R"(RestoreConflict { nibbet_id: "N1", existing_nibbet_id: "N2" })", std::nullopt},
      {CoreError::unsupported_schema_version(6, 5), Kind::UnsupportedSchemaVersion,
       "database schema version 6 is newer than supported version 5",
       "UnsupportedSchemaVersion { found: 6, supported: 5 }", std::nullopt},
      {CoreError::unsupported_schema_version(-1, 5), Kind::UnsupportedSchemaVersion,
       "database schema version -1 is not a version Nibbet knows (0 to 5)",
       "UnsupportedSchemaVersion { found: -1, supported: 5 }", std::nullopt},
      {CoreError::download_too_large(), Kind::DownloadTooLarge, "download is too large",
       "DownloadTooLarge", std::nullopt},
      {CoreError::unsupported_image_source(), Kind::UnsupportedImageSource,
       "unsupported image source", "UnsupportedImageSource", std::nullopt},
      {CoreError::unsafe_path("/etc/x"), Kind::UnsafePath,
       "path is outside the Nibbet vault: /etc/x", R"(UnsafePath("/etc/x"))", std::nullopt},
  };
}

TEST(CoreErrorTest, EveryKindHasItsTextDebugFormAndCause) {
  for (const auto& c : every_kind()) {
    // Several rows share a kind, so the debug form, which differs in each row, names the failing
    // one.
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
}

// The numeric value of each kind is part of its contract: NotFound, for one, has to be 6. A kind
// put in the middle shifts those after it and fails here, whereas one added at the end goes
// unnoticed until it is listed too.
TEST(CoreErrorTest, KindsAreDeclaredInTheirFixedOrder) {
  const Kind order[] = {
      Kind::Svg,
      Kind::Database,
      Kind::Io,
      Kind::Image,
      Kind::Http,
      Kind::Url,
      Kind::NotFound,
      Kind::InvalidInput,
      Kind::DuplicateNibbet,
      Kind::DuplicateMembership,
      Kind::ExistingAsset,
      Kind::RestoreConflict,
      Kind::UnsupportedSchemaVersion,
      Kind::DownloadTooLarge,
      Kind::UnsupportedImageSource,
      Kind::UnsafePath,
  };
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(order[i]), i);
  }
}

// Other wrapped errors get a prefix in their message, but the SVG text is passed on bare. The code
// therefore never shows in the message, and callers have to read it from svg().
TEST(CoreErrorTest, SvgKindShowsOnlyTheSvgMessageWhateverTheCode) {
  for (auto code : {SvgErrorCode::InvalidSvg, SvgErrorCode::SvgRenderTimeout,
                    SvgErrorCode::SvgWorkerUnavailable}) {
    CoreError e = SvgError::make(code, "SVG exceeds the 5 MiB input limit");
    EXPECT_EQ(e.message(), "SVG exceeds the 5 MiB input limit");
    EXPECT_EQ(e.svg().code, code);
  }
}

TEST(CoreErrorTest, PathsAreShownWithInvalidBytesReplaced) {
  CoreError e = CoreError::unsafe_path(std::string("/tmp/bad\xff/x.png"));
  // The byte FF occurs in no valid UTF-8 text, so the message shows U+FFFD in its place, the three
  // bytes EF BF BD. The message can then be handled as UTF-8 anywhere.
  EXPECT_EQ(e.message(), "path is outside the Nibbet vault: /tmp/bad\xEF\xBF\xBD/x.png");
  EXPECT_EQ(e.path().native(), "/tmp/bad\xff/x.png");  // the payload keeps the real bytes
}

TEST(CoreErrorTest, DebugFormEscapesQuotesAndControlCharacters) {
  CoreError e = CoreError::not_found("a\"b\\c\nd");
  // In the raw string the backslashes are literal: the quote and the backslash each gain one, and
  // the line break becomes a backslash followed by n, so the form stays on one line.
  EXPECT_EQ(e.debug(), R"(NotFound("a\"b\\c\nd"))");
}

TEST(CoreErrorTest, IoErrorsFromTheSystemCarryItsTextAndPath) {
  CoreError plain = IoError::from_errno(ENOENT);
  EXPECT_EQ(plain.message(), "file system error: No such file or directory");
  EXPECT_EQ(plain.io().os_errno, ENOENT);

  // With a path given, it is added in quotes after the system's text; without one, as above, the
  // text stands alone.
  CoreError at = IoError::from_errno(ENOSPC, "/lib/.nibbet-abc123");
  EXPECT_EQ(at.message(),
            "file system error: No space left on device at path \"/lib/.nibbet-abc123\"");

  // Codes of the generic category carry errno values, so file_exists has to arrive as EEXIST.
  CoreError from_code = IoError::from_error_code(std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(from_code.message(), "file system error: File exists");
  EXPECT_EQ(from_code.io().os_errno, EEXIST);
}

TEST(CoreErrorTest, MovesBetweenThreadsAndCopiesKeepPayloads) {
  // Checked at compile time. A std::vector moves its elements when it grows only if moving cannot
  // throw, and otherwise copies those that can be copied.
  static_assert(std::is_nothrow_move_constructible_v<CoreError>);
  CoreError original = CoreError::duplicate_membership("F", "N", false);
  // Copied before the move, so that each of the two must own a full payload; original is not read
  // afterwards.
  CoreError copy = original;
  CoreError moved = std::move(original);
  EXPECT_EQ(copy.membership().frame_id, "F");
  EXPECT_EQ(moved.membership().nibbet_id, "N");
  EXPECT_FALSE(moved.membership().trashed);
}

TEST(CoreErrorTest, ResultMacrosPassTheFirstErrorOnUnchanged) {
  auto failing = []() -> Result<int> { return fail(CoreError::not_found("Frame")); };
  auto chain = [&]() -> Result<int> {
    // On failure the macro returns from the lambda at once, so v is never set and the addition is
    // not reached.
    NIBBET_ASSIGN(int v, failing());
    return v + 1;
  };
  auto status = [&]() -> Status {
    // The error crosses from a Result<int> to a Status here: the value type changes, the error
    // must not.
    NIBBET_TRY(chain());
    return {};
  };
  Status s = status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Frame was not found");
}

}  // namespace
}  // namespace nibbet
