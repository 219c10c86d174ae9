// The records of the library store: JSON forms, the filter reader, the colour
// check and the row readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "nibbet/media/palette.hpp"
#include "nibbet/store/models.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// The exact text of a filter with nothing set: 20 keys, null for an unset option and [] for an
// empty list. It serves both as expected output and as reader input, so a new filter field has to
// be added here at its written position.
constexpr std::string_view kEmptyFilterJson =
    R"({"color":null,"query":null,"tags":[],"mimeTypes":[],"sourceDomain":null,)"
    R"("sourceKind":null,"capturedAfter":null,"capturedBefore":null,"minWidth":null,)"
    R"("maxWidth":null,"minHeight":null,"maxHeight":null,"orientation":null,)"
    R"("minFileSize":null,"maxFileSize":null,"hasNotes":null,"noteContains":null,)"
    R"("titleContains":null,"siteContains":null,"creatorContains":null})";

// --- JSON writers ---------------------------------------------------------------

TEST(RecordJsonTest, NibbetWritesAll25KeysInOrderWithNulls) {
  // Only 8 of the 25 fields are set at first, so the full comparison below fixes both the key
  // order and the null written for each unset one. Leaving a key out when it has no value would
  // fail here.
  Nibbet n;
  n.id = "n1";
  n.frame_id = "f1";
  n.original_path = "originals/a.png";
  n.thumbnail_path = "thumbnails/a.png";
  n.width = 640;
  n.captured_at = "2024-05-01T10:00:00+00:00";
  n.created_at = "2024-05-01T10:00:00.5+00:00";
  n.updated_at = "2024-05-01T10:00:01+00:00";
  EXPECT_EQ(json::dump(to_json(n)),
            R"({"id":"n1","assetId":null,"frameId":"f1","title":null,"description":null,)"
            R"("note":null,"sourceUrl":null,"pageUrl":null,"siteName":null,"creatorName":null,)"
            R"("originalPath":"originals/a.png","thumbnailPath":"thumbnails/a.png",)"
            R"("previewPath":null,"mimeType":null,"width":640,"height":null,"fileSize":null,)"
            R"("sha256":null,"perceptualHash":null,"capturedFrom":null,)"
            R"("capturedAt":"2024-05-01T10:00:00+00:00","createdAt":"2024-05-01T10:00:00.5+00:00",)"
            R"("updatedAt":"2024-05-01T10:00:01+00:00","deletedAt":null,"deleteAfter":null})");

  // The other 17 fields are filled on the same object, after which no key is null any more.
  n.asset_id = "a1";
  // The title holds a quote, a backslash and a line feed, which must come out as escapes, and a
  // letter outside ASCII, which must come out as its own UTF-8 bytes.
  n.title = "T \"q\" \\ \n é";
  n.description = "d";
  n.note = "no";
  n.source_url = "https://x.test/a.png";
  n.page_url = "https://x.test/";
  n.site_name = "X";
  n.creator_name = "C";
  n.preview_path = "previews/a.png";
  n.mime_type = "image/png";
  n.height = -1;
  n.file_size = 9'007'199'254'740'993;  // beyond a double's exact range
  n.sha256 = std::string(64, 'a');
  n.perceptual_hash = "ph";
  n.captured_from = "local_import";
  n.deleted_at = "2024-06-01T00:00:00+00:00";
  n.delete_after = "2024-07-01T00:00:00+00:00";
  std::string full = json::dump(to_json(n));
  EXPECT_THAT(full, HasSubstr(R"("title":"T \"q\" \\ \n é")"));
  // The number is 2^53 + 1. A writer that went through a double would print 9007199254740992, so
  // this fragment shows that integers are written as integers.
  EXPECT_THAT(full, HasSubstr(R"("height":-1,"fileSize":9007199254740993,)"));
  // The closing brace is part of the fragment, which proves that deleteAfter is still the last
  // key.
  EXPECT_THAT(full, HasSubstr(R"("deletedAt":"2024-06-01T00:00:00+00:00",)"
                              R"("deleteAfter":"2024-07-01T00:00:00+00:00"})"));
}

TEST(RecordJsonTest, FrameSmartFrameAndReports) {
  // The values are given by position, so this depends on the order in which Frame declares its
  // members. The dates are plain "c" and "u" because the writer copies stored text and does not
  // parse it.
  Frame top{"f1", std::nullopt, "Top", std::nullopt, std::nullopt, 3, "c", "u"};
  EXPECT_EQ(json::dump(to_json(top)),
            R"({"id":"f1","parentId":null,"name":"Top","description":null,"icon":null,)"
            R"("sortOrder":3,"createdAt":"c","updatedAt":"u"})");
  Frame child{"f2", "f1", "Child", "desc", "star", -2, "c", "u"};
  EXPECT_EQ(json::dump(to_json(child)),
            R"({"id":"f2","parentId":"f1","name":"Child","description":"desc","icon":"star",)"
            R"("sortOrder":-2,"createdAt":"c","updatedAt":"u"})");

  SmartFrame smart{"s1", "Reds", NibbetFilter{}, 1, "c", "u"};
  // Only the colour and the tags are set. The nested filter must still write its other 18 keys, in
  // the same order as a filter written on its own.
  smart.filter.color = ColorFilter{"#FF0000", 20};
  smart.filter.tags = {"a", "b"};
  EXPECT_EQ(json::dump(to_json(smart)),
            R"({"id":"s1","name":"Reds","filter":{"color":{"hex":"#FF0000","tolerance":20},)"
            R"("query":null,"tags":["a","b"],"mimeTypes":[],"sourceDomain":null,)"
            R"("sourceKind":null,"capturedAfter":null,"capturedBefore":null,"minWidth":null,)"
            R"("maxWidth":null,"minHeight":null,"maxHeight":null,"orientation":null,)"
            R"("minFileSize":null,"maxFileSize":null,"hasNotes":null,"noteContains":null,)"
            R"("titleContains":null,"siteContains":null,"creatorContains":null},)"
            R"("sortOrder":1,"createdAt":"c","updatedAt":"u"})");

  EXPECT_EQ(json::dump(to_json(PurgeReport{})),
            R"({"nibbets":0,"frames":0,"assets":0,"cleanup":{"removed":0,"deferred":0}})");
  // The last count is the largest unsigned 64-bit value. If it passed through a signed integer it
  // would be written as -1.
  EXPECT_EQ(json::dump(to_json(PurgeReport{1, 2, 3, {4, 18446744073709551615u}})),
            R"({"nibbets":1,"frames":2,"assets":3,)"
            R"("cleanup":{"removed":4,"deferred":18446744073709551615}})");
}

TEST(RecordJsonTest, InvalidUtf8InStoredTextNeverBreaksTheWriter) {
  // The byte 0xFF cannot occur in UTF-8, so the writer has to put U+FFFD, the bytes EF BF BD, in
  // its place. The output then stays valid JSON text even when the stored name is damaged.
  Frame f{"f1", std::nullopt, "bad\xff", std::nullopt, std::nullopt, 0, "c", "u"};
  EXPECT_THAT(json::dump(to_json(f)), HasSubstr("\"name\":\"bad\xEF\xBF\xBD\""));
}

// --- NibbetFilter reader --------------------------------------------------------

TEST(NibbetFilterTest, EmptyObjectReadsAsEmptyFilterAndWritesEveryKey) {
  ASSERT_OK_AND_ASSIGN(NibbetFilter f, parse_nibbet_filter("{}"));
  EXPECT_EQ(f, NibbetFilter{});
  EXPECT_EQ(json::dump(to_json(f)), kEmptyFilterJson);
  // The written form reads back to the same filter.
  ASSERT_OK_AND_ASSIGN(NibbetFilter again, parse_nibbet_filter(kEmptyFilterJson));
  EXPECT_EQ(again, f);
}

TEST(NibbetFilterTest, FullFilterRoundTrips) {
  // All 20 fields are set, so a key that the writer and the reader spell differently would lose
  // its value on the way. The range limits include both ends of int64, and has_notes is false
  // rather than absent because the two must stay distinct.
  NibbetFilter f;
  f.color = ColorFilter{"#00AAFF", 65535};
  f.query = "cat";
  f.tags = {"x", "y"};
  f.mime_types = {"image/png"};
  f.source_domain = "example.test";
  f.source_kind = "source";
  f.captured_after = "2024-01-01T00:00:00+00:00";
  f.captured_before = "2025-01-01T00:00:00+00:00";
  f.min_width = 1;
  f.max_width = INT64_MAX;
  f.min_height = INT64_MIN;
  f.max_height = 0;
  f.orientation = "portrait";
  f.min_file_size = 10;
  f.max_file_size = 20;
  f.has_notes = false;
  f.note_contains = "n";
  f.title_contains = "t";
  f.site_contains = "s";
  f.creator_contains = "c";
  std::string text = json::dump(to_json(f));
  ASSERT_OK_AND_ASSIGN(NibbetFilter back, parse_nibbet_filter(text));
  EXPECT_EQ(back, f);
  // The text is compared as well as the struct, so a second trip through the reader and the writer
  // changes nothing.
  EXPECT_EQ(json::dump(to_json(back)), text);
}

TEST(NibbetFilterTest, ReadingRules) {
  // A case without an error must be read successfully. The number cases go by how the number is
  // written: 1.0 and 1e2 are whole in value but are refused for their fraction or exponent, while
  // 9223372036854775808 is refused for being one above the largest int64.
  struct Case {
    std::string text;
    std::optional<std::string> error;  // a fragment of the error, or absent when read
  };
  // Keys match by exact case, so "Query" is an unknown key and not a second "query". Unknown keys
  // are skipped with whatever value they hold, nested ones included, but a repeated known key is
  // an error. Null stands for an absent option, yet it is refused for the lists, which have only
  // an empty form. A colour needs both its keys, and its tolerance must fit 16 bits, so 70000 is
  // refused here while values from 201 to 65535 are left to lab(). Orientation and source kind are
  // read as free text.
  const Case cases[] = {
      {R"({"minWidth":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"minWidth":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"minWidth":1e2})", "invalid type: floating point `1e2`, expected i64"},
      {R"({"minWidth":9223372036854775808})", "expected i64"},
      {R"({"minWidth":-5})", std::nullopt},
      {R"({"minWidth":null})", std::nullopt},
      {R"({"minWidth":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"query":"a","query":"b"})", "duplicate field `query`"},
      {R"({"Query":"a"})", std::nullopt},
      {R"({"query":"a","Query":{"x":[1,2]},"unknown":null})", std::nullopt},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"mimeTypes":"image/png"})", "expected a sequence"},
      {R"({"tags":[]})", std::nullopt},
      {R"({"color":null})", std::nullopt},
      {R"({"color":{"hex":"#FF0000"}})", "missing field `tolerance`"},
      {R"({"color":{"tolerance":3}})", "missing field `hex`"},
      {R"({"color":{"hex":"#ff0000","tolerance":10}})", std::nullopt},
      {R"({"color":{"hex":"#FF0000","tolerance":70000}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"color":{"hex":"#FF0000","tolerance":-1}})", "expected u16"},
      {R"({"color":{"hex":"#FF0000","tolerance":1.0}})", "expected u16"},
      {R"({"color":{"hex":"#FF0000","tolerance":1,"hex":"#000000"}})", "duplicate field `hex`"},
      {R"({"color":{"hex":"#FF0000","tolerance":1,"alpha":0.5}})", std::nullopt},
      {R"({"color":"#FF0000"})", "expected struct ColorFilter"},
      {R"({"hasNotes":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"hasNotes":true})", std::nullopt},
      {R"({"orientation":"sideways","sourceKind":"elsewhere"})", std::nullopt},
      {R"("query")", "invalid type: string \"query\", expected struct NibbetFilter"},
      {R"([])", "expected struct NibbetFilter"},
      {R"(null)", "invalid type: null, expected struct NibbetFilter"},
      {R"({"query":"a"} x)", "expected end of input"},
      {"{\n\"query\": 5}", "at line 2 column 10"},
  };
  // Error positions count from 1. In the last case the second line is `"query": 5}`: the key takes
  // columns 1 to 7, the colon 8 and the space 9, which puts the offending 5 at column 10.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = parse_nibbet_filter(c.text);
    if (c.error) {
      // The assertion comes first because an error can be read only from a failed result.
      ASSERT_FALSE(f);
      EXPECT_THAT(f.error().message, HasSubstr(*c.error));
    } else {
      EXPECT_OK(f);
    }
  }
}

TEST(NibbetFilterTest, ReadValuesLandInTheirFields) {
  ASSERT_OK_AND_ASSIGN(NibbetFilter f,
                       parse_nibbet_filter(R"({"Query":"ignored","minWidth":-5,"color":null,)"
                                           R"("tags":["a"],"hasNotes":false,"maxFileSize":7})"));
  // The text "ignored" sat under the unknown key "Query" and must not reach this field.
  EXPECT_EQ(f.query, std::nullopt);
  EXPECT_EQ(f.min_width, -5);
  EXPECT_EQ(f.color, std::nullopt);
  EXPECT_EQ(f.tags, std::vector<std::string>{"a"});
  EXPECT_TRUE(f.mime_types.empty());
  // The field is optional, so this passes only when it holds false; an absent value would compare
  // unequal.
  EXPECT_EQ(f.has_notes, false);
  EXPECT_EQ(f.max_file_size, 7);

  ASSERT_OK_AND_ASSIGN(NibbetFilter lower,
                       parse_nibbet_filter(R"({"color":{"hex":"#ff0000","tolerance":10}})"));
  ASSERT_TRUE(lower.color);
  EXPECT_EQ(lower.color->hex, "#ff0000");  // read unchecked; lab() refuses it
  EXPECT_EQ(lower.color->tolerance, 10);
}

// --- ColorFilter::lab and rgb_lab -------------------------------------------------

TEST(ColorFilterTest, LabChecksTheColourAndTolerance) {
  // One message covers both faults, a bad hex text and a tolerance out of range, so a caller
  // cannot tell from it which of the two was wrong.
  const std::string kRefusal =
      "invalid input: Color requires uppercase #RRGGBB and an integer tolerance from 0 to 200";
  struct Case {
    std::string hex;
    std::uint16_t tolerance;
    bool ok;
  };
  // The tolerance limit is inclusive: 200 passes and 201 does not. The hex text must be exactly 7
  // bytes with no trimming. The last entry is 7 bytes long too, one for the hash, two for the
  // accented letter and four zeros, so only a check of the digits themselves can refuse it. Its
  // literal is split because a hex escape runs on through following hex digits and would otherwise
  // swallow the zeros.
  const Case cases[] = {
      {"#FF0000", 10, true},
      {"#0A1B2C", 0, true},
      {"#FFFFFF", 200, true},
      {"#ff0000", 10, false},
      {"#FF0000", 201, false},
      {"#FF0000", 65535, false},
      {"FF0000", 10, false},
      {"#FF000", 10, false},
      {"#FF00000", 10, false},
      {"#GG0000", 10, false},
      {" #FF0000", 10, false},
      {"#FF00 0", 10, false},
      {"", 0, false},
      {"#\xc3\xa9"
       "0000",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex + " " + std::to_string(c.tolerance));
    auto lab = ColorFilter{c.hex, c.tolerance}.lab();
    if (c.ok) {
      EXPECT_OK(lab);
    } else {
      ASSERT_FALSE(lab);
      EXPECT_EQ(lab.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(lab.error().message(), kRefusal);
    }
  }
}

TEST(ColorFilterTest, LabIsTheOklabOfTheThreeBytes) {
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split the macro's arguments.
  ASSERT_OK_AND_ASSIGN(ColorFilter::Lab red, (ColorFilter{"#FF0000", 10}.lab()));
  EXPECT_NEAR(red.l, 0.627955, 1e-6);
  EXPECT_NEAR(red.a, 0.224863, 1e-6);
  EXPECT_NEAR(red.b, 0.125846, 1e-6);

  ASSERT_OK_AND_ASSIGN(ColorFilter::Lab mixed, (ColorFilter{"#0A1B2C", 0}.lab()));
  palette::Oklab direct = palette::rgb_lab(0x0A, 0x1B, 0x2C);
  // Exact equality is intended. The hex pairs are the bytes 10, 27 and 44, and lab() must hand
  // back what rgb_lab gives for them with no rounding of its own.
  EXPECT_EQ(mixed.l, direct.l);
  EXPECT_EQ(mixed.a, direct.a);
  EXPECT_EQ(mixed.b, direct.b);
}

TEST(ColorFilterTest, RgbLabKnownValues) {
  palette::Oklab black = palette::rgb_lab(0, 0, 0);
  // Black is compared exactly, since zero input must leave no residue in any of the three values.
  EXPECT_EQ(black.l, 0.0);
  EXPECT_EQ(black.a, 0.0);
  EXPECT_EQ(black.b, 0.0);
  palette::Oklab white = palette::rgb_lab(255, 255, 255);
  EXPECT_NEAR(white.l, 1.0, 1e-8);
  // White may fall short of 1 by rounding but must not exceed it; the near check alone would
  // accept a value slightly above.
  EXPECT_LE(white.l, 1.0);
  EXPECT_NEAR(white.a, 0.0, 1e-7);
  EXPECT_NEAR(white.b, 0.0, 1e-7);
  palette::Oklab red = palette::rgb_lab(255, 0, 0);
  EXPECT_NEAR(red.l, 0.627955, 1e-6);
  EXPECT_NEAR(red.a, 0.224863, 1e-6);
  EXPECT_NEAR(red.b, 0.125846, 1e-6);
  // Both branches of the transfer: 10/255 lies below the linear threshold.
  EXPECT_NEAR(palette::srgb_to_linear(10 / 255.0), 10 / 255.0 / 12.92, 1e-15);
  // The input 0.5 lies above the threshold and takes the power branch: (0.555 / 1.055) to the
  // power 2.4 is about 0.214.
  EXPECT_NEAR(palette::srgb_to_linear(0.5), std::pow((0.5 + 0.055) / 1.055, 2.4), 1e-12);
}

// --- row readers --------------------------------------------------------------------

class RowReaderTest : public ::testing::Test {
 protected:
  // Opens a new library in the temporary folder and notes its default frame, which the items
  // inserted later need for their foreign key. A fatal failure here makes GoogleTest skip the test
  // body, so the tests can use core_ without checking it.
  void SetUp() override {
    paths_.emplace(testing::make_paths(tmp_ / "vault"));
    auto core = NibbetCore::from_paths(*paths_);
    ASSERT_OK(core);
    core_.emplace(std::move(*core));
    ASSERT_OK_AND_ASSIGN(frame_id_, core_->default_frame_id());
  }

  db::Connection& conn() { return *guard(); }
  // The guard is taken on first use and then kept to the end of the test, so all statements of a
  // test run on the same connection. SetUp asks for the default frame before any guard exists.
  ConnGuard& guard() {
    if (!guard_) guard_.emplace(std::move(*core_->conn()));
    return *guard_;
  }

  // Appends its own condition to the shared select, so that text must not end in a WHERE clause of
  // its own. The id is the primary key, which makes one step enough. Each failing stage returns
  // its error early, and a missing row becomes a not-found error instead of an empty record.
  Result<Nibbet> read_nibbet(const std::string& id) {
    auto stmt = conn().prepare(std::string(kNibbetSelect) + " WHERE nibbets.id = ?1");
    if (!stmt) return fail(stmt.error());
    NIBBET_TRY(stmt->bind(1, id));
    NIBBET_ASSIGN(bool row, stmt->step());
    if (!row) return fail(CoreError::not_found("Nibbet"));
    return map_nibbet(*stmt);
  }

  // Members are destroyed from last to first, so the declaration order matters: the guard is given
  // up before the library closes, and the folder is removed after both.
  TempDir tmp_;
  std::optional<AppPaths> paths_;
  std::optional<NibbetCore> core_;
  std::optional<ConnGuard> guard_;
  std::string frame_id_;
};

// Takes twelve parameters. The title is fixed to NULL, and the three dates are fixed but
// different, so a reader that mixed up two date columns would be caught.
constexpr std::string_view kInsertItem =
    "INSERT INTO nibbets (id, asset_id, frame_id, title, original_path, thumbnail_path, "
    "preview_path, mime_type, width, height, file_size, sha256, perceptual_hash, captured_at, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "'2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00', '2024-01-03T00:00:00+00:00')";

TEST_F(RowReaderTest, AssetValuesWinWhereTheyAreNotNull) {
  // The asset must exist before the item that refers to it. Its preview, height and perceptual
  // hash are NULL on purpose; those are the columns where the item's own value has to show
  // through.
  ASSERT_OK(conn().run(
      "INSERT INTO assets (id, original_path, thumbnail_path, preview_path, mime_type, width, "
      "height, file_size, sha256, perceptual_hash, created_at, updated_at) VALUES ('a1', "
      "'originals/a1.png', 'thumbnails/a1.png', NULL, 'image/png', 100, NULL, 5000, ?1, NULL, "
      "'c', 'u')",
      std::string(64, 'a')));
  // Wherever the asset has a value, the item's own differs from it, so each check below tells
  // which side was read.
  ASSERT_OK(conn().run(kInsertItem, "n1", "a1", frame_id_, "originals/own.png",
                       "thumbnails/own.png", "previews/own.png", "image/jpeg", 1, 2, 3,
                       std::string(64, 'b'), "own-phash"));
  ASSERT_OK_AND_ASSIGN(Nibbet n, read_nibbet("n1"));
  EXPECT_EQ(n.asset_id, "a1");
  EXPECT_EQ(n.original_path, "originals/a1.png");
  EXPECT_EQ(n.thumbnail_path, "thumbnails/a1.png");
  EXPECT_EQ(n.preview_path, "previews/own.png");  // the asset has none
  EXPECT_EQ(n.mime_type, "image/png");
  // The width is COALESCE(100, 1), which gives the asset's 100. The height two lines on is
  // COALESCE(NULL, 2), which gives the item's 2. The choice is made per column and not per row.
  EXPECT_EQ(n.width, 100);
  EXPECT_EQ(n.height, 2);  // the asset has none
  EXPECT_EQ(n.file_size, 5000);
  EXPECT_EQ(n.sha256, std::string(64, 'a'));
  EXPECT_EQ(n.perceptual_hash, "own-phash");
  EXPECT_EQ(n.title, std::nullopt);
  EXPECT_EQ(n.captured_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(n.created_at, "2024-01-02T00:00:00+00:00");
  EXPECT_EQ(n.updated_at, "2024-01-03T00:00:00+00:00");
  EXPECT_THAT(json::dump(to_json(n)), HasSubstr(R"("title":null,)"));
}

TEST_F(RowReaderTest, MembershipWithoutAssetRowReportsItsOwnCopies) {
  // With a NULL asset_id no asset matches. The select must still return the item, so it cannot use
  // a join that drops unmatched rows.
  ASSERT_OK(conn().run(kInsertItem, "n2", db::Null{}, frame_id_, "originals/own.png",
                       "thumbnails/own.png", db::Null{}, "image/gif", 7, 8, 9, db::Null{},
                       db::Null{}));
  ASSERT_OK_AND_ASSIGN(Nibbet n, read_nibbet("n2"));
  EXPECT_EQ(n.asset_id, std::nullopt);
  EXPECT_EQ(n.original_path, "originals/own.png");
  EXPECT_EQ(n.thumbnail_path, "thumbnails/own.png");
  EXPECT_EQ(n.preview_path, std::nullopt);
  EXPECT_EQ(n.mime_type, "image/gif");
  EXPECT_EQ(n.width, 7);
  EXPECT_EQ(n.height, 8);
  EXPECT_EQ(n.file_size, 9);
  EXPECT_EQ(n.sha256, std::nullopt);
}

TEST_F(RowReaderTest, MissingColumnsNullsAndWrongTypesFailWithDatabase) {
  // This is the only item in the library, so the selects below need no condition: their first step
  // lands on it.
  ASSERT_OK(conn().run(kInsertItem, "n3", db::Null{}, frame_id_, "o", "t", db::Null{}, db::Null{},
                       db::Null{}, db::Null{}, db::Null{}, db::Null{}, db::Null{}));
  // Two cases start from a copy of the real select and change one column, which leaves every other
  // column readable and ties the error to that one change.
  std::string select(kNibbetSelect);
  struct Case {
    std::string sql;
    std::string fragment;
  };
  const Case cases[] = {
      // A reader needs every column by name, not by position.
      {"SELECT nibbets.id AS id FROM nibbets", "Invalid column name: asset_id"},
      {[&] {
         // The searched text must match the select exactly. If it is reworded, find returns npos
         // and replace throws std::out_of_range, so the test stops instead of running an unchanged
         // query.
         std::string s = select;
         s.replace(s.find("nibbets.captured_at AS captured_at"),
                   std::string_view("nibbets.captured_at AS captured_at").size(),
                   "NULL AS captured_at");
         return s;
       }(),
       "Invalid column type Null"},
      {[&] {
         std::string s = select;
         s.replace(s.find("COALESCE(assets.width, nibbets.width) AS width"),
                   std::string_view("COALESCE(assets.width, nibbets.width) AS width").size(),
                   "'wide' AS width");
         return s;
       }(),
       "Invalid column type Text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    // Preparing and stepping succeed in all three cases, since the SQL itself is valid. The
    // failure has to come from map_nibbet when it looks at the columns.
    ASSERT_OK_AND_ASSIGN(db::Statement stmt, conn().prepare(c.sql));
    ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
    ASSERT_TRUE(row);
    auto n = map_nibbet(stmt);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), CoreError::Kind::Database);
    EXPECT_THAT(n.error().message(), HasSubstr(c.fragment));
  }
}

TEST_F(RowReaderTest, MapFrameReadsByNameAndIgnoresFurtherColumns) {
  // The extra first column moves each column of the table one place to the right, so a reader that
  // went by position would take 'extra' for the id.
  ASSERT_OK_AND_ASSIGN(db::Statement stmt,
                       conn().prepare("SELECT 'extra' AS first, * FROM frames WHERE id = ?1"));
  ASSERT_OK(stmt.bind(1, frame_id_));
  ASSERT_OK_AND_ASSIGN(bool row, stmt.step());
  ASSERT_TRUE(row);
  ASSERT_OK_AND_ASSIGN(Frame f, map_frame(stmt));
  EXPECT_EQ(f.id, frame_id_);
  EXPECT_EQ(f.name, "Inbox");
  EXPECT_EQ(f.parent_id, std::nullopt);
  EXPECT_EQ(f.sort_order, 0);

  // This row is wrong in two ways: it lacks parent_id among others, and its sort_order is text.
  // Which one is met first depends on the reading order, so only the kind of error is checked.
  ASSERT_OK_AND_ASSIGN(db::Statement bad,
                       conn().prepare("SELECT id, name, 'x' AS sort_order FROM frames"));
  ASSERT_OK_AND_ASSIGN(bool bad_row, bad.step());
  ASSERT_TRUE(bad_row);
  auto refused = map_frame(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::Database);
}

}  // namespace
}  // namespace nibbet
