// The free-text search through its trigram index: every answer the same as
// the search's defined form, on tricky text, through edits, trash and other
// writers, and without the index.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nibbet/base/text.hpp"
#include "nibbet/store/page_query.hpp"
#include "nibbet/testing/library_fixture.hpp"

namespace nibbet {
namespace {

using testing::ItemSpec;
using testing::Library;
using Strings = std::vector<std::string>;

// The search as defined: the scope's own condition, the frame row joined.
Strings defined_ids(const Library& lib, const std::string& query, bool trashed = false) {
  NibbetFilter filter;
  filter.query = query;
  return testing::defined_ids(lib, {.trashed = trashed, .filter = filter});
}

// Both reads of the search, held to the defined form; the ids found.
Strings expect_defined(const NibbetCore& core, const Library& lib, const std::string& query,
                       bool trashed = false) {
  NibbetFilter filter;
  filter.query = query;
  const PageScope scope{.trashed = trashed, .filter = filter};
  Strings expected = defined_ids(lib, query, trashed);
  // A failed read is recorded with EXPECT and ends in an empty list: gtest's ASSERT macros return
  // without a value, so they do not compile in a function that returns Strings. Comparing the
  // lists as vectors holds the order of the ids as well as which ones are there.
  auto ids = core.list_nibbet_ids_at_revision(scope, {});
  EXPECT_TRUE(ids) << ids.error().message();
  if (!ids) return {};
  EXPECT_EQ(*ids, expected) << "query [" << query << "]";
  // Offset 1 and limit 2 skip a row and may stop short of the end, so the total cannot be the
  // number of rows returned. For five matches the page holds the second and third, and total stays
  // 5.
  auto page = core.list_nibbet_page_snapshot(scope, {.offset = 1, .limit = 2});
  EXPECT_TRUE(page) << page.error().message();
  if (page) {
    EXPECT_EQ(page->total, expected.size()) << "query [" << query << "]";
    // Both ends are clamped to the size, since an iterator past end() is undefined. With one match
    // the window runs from 1 to 1 and is empty; with two it runs from 1 to 2 and holds the second
    // id.
    Strings window(expected.begin() + std::min<std::size_t>(1, expected.size()),
                   expected.begin() + std::min<std::size_t>(3, expected.size()));
    Strings got;
    for (const auto& n : page->items) got.push_back(n.id);
    EXPECT_EQ(got, window) << "query [" << query << "]";
  }
  return *ids;
}

// The length is given because the constructor that takes a plain C string stops at the zero byte
// and would leave the constant empty.
const std::string kNul("\0", 1);

// Items on the edges of lower-casing, the tokenizer and the query syntax.
std::map<std::string, std::string> add_tricky(Library& lib) {
  struct Item {
    const char* key;
    ItemSpec spec;
  };
  // A field left out is passed as nullopt, which is not the empty string: the item keyed nulls is
  // given no title, the one keyed empty a title and a note of no characters.
  auto spec = [](std::optional<std::string> title, std::optional<std::string> note = {},
                 std::optional<std::string> source = {}) {
    ItemSpec s;
    s.title = std::move(title);
    s.note = std::move(note);
    s.source_url = std::move(source);
    return s;
  };
  // Some items are near twins: eszett and ss, combining and composed (e with U+0301 against the
  // single U+00E9), nonchar and replacement (U+FFFF against U+FFFD). The one keyed boundary ends
  // its title in abc and starts its note with def, and separator has the control character 0x1F
  // inside its title, so a match that runs over the edge of a field shows up.
  std::vector<Item> items = {
      {"eszett", spec("Stra\u00dfe am Hafen")},
      {"ss", spec("STRASSE")},
      {"dotted", spec("\u0130stanbul")},  // lower-cases to i + U+0307
      {"sigma", spec("\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3")},
      {"sigma-end", spec("\u039f\u0394\u039f\u03a3", "\u03a3\u039f\u03a6")},
      {"combining", spec("Cafe\u0301 noir")},
      {"composed", spec("Caf\u00e9 noir")},
      {"emoji", spec("party \U0001F600\U0001F389 time")},
      {"cjk", spec("\u6771\u4eac\u30bf\u30ef\u30fc")},
      {"syntax", spec("a \"quoted\" NEAR(x y) AND -minus col:val ^caret (paren) star*")},
      {"boundary", spec("ends with abc", "def starts")},
      {"nul", spec("before" + kNul + "after harbor")},
      {"nonchar", spec("x\xef\xbf\xbfyz")},
      {"replacement", spec("x\xef\xbf\xbdyz")},
      {"empty", spec("", "")},
      {"nulls", spec(std::nullopt)},
      {"spaces", spec("  harbor lights  ")},
      {"url", spec(std::nullopt, std::nullopt, "https://cdn.Example.com/HARBOR.jpg")},
      {"separator", spec("in\x1fside", "x")},
  };
  std::map<std::string, std::string> ids;
  // Kept under short keys because the tests edit and expect particular items. Looking one up with
  // operator[] gives an empty id for a misspelt key, not an error.
  for (Item& item : items) ids[item.key] = lib.add(item.spec).id;
  return ids;
}

// Queries of one or two code points, such as h and ab, are too short to hold a trigram, so their
// answers must be found another way. The literals with 0x1F before a d are split in two, since the
// compiler would otherwise read the letters after it as more hex digits of the escape.
const Strings kTrickyQueries = {"stra\u00dfe",
                                "STRASSE",
                                "strasse",
                                "sse am",
                                "\u0130stanbul",
                                "i\u0307st",
                                "istanbul",
                                "\u03bf\u03b4\u03bf\u03c2",
                                "\u03bf\u03b4\u03bf\u03c3",
                                "\u03c2 \u03bf",
                                "\u03c3\u03bf\u03c6",
                                "fe\u0301 n",
                                "caf\u00e9",
                                "e\u0301 noir",
                                "\U0001F600\U0001F389",
                                "\U0001F389 t",
                                "\u4eac\u30bf\u30ef",
                                "\u6771\u4eac",
                                "\"quoted\"",
                                "\" near(x",
                                "near(x y) and",
                                "and -minus",
                                "col:val",
                                "^caret",
                                "(paren)",
                                "star*",
                                "r*",
                                "\"",
                                "abc",
                                "abcdef",
                                "abc\x1f"
                                "def",
                                "c\x1f"
                                "de",
                                "after",
                                "harbor",
                                "before",
                                "e" + kNul + "a",
                                "\xef\xbf\xbfyz",
                                "\xef\xbf\xbdyz",
                                "x\xef\xbf\xbey",
                                "  harbor  ",
                                " harbor lights ",
                                "example.com/harbor",
                                "a much longer query than any field of any of these items holds",
                                "in\x1fside",
                                "n\x1fs",
                                "xyz",
                                "ab",
                                "h",
                                "inbox"};

// Nothing is edited between the two rounds of queries, so an answer that changes from the first to
// the second can be laid to the index alone.
TEST(SearchIndex, AnswersAsTheDefinedFormOnTrickyText) {
  Library lib;
  auto id = add_tricky(lib);
  // Written, the items are stale and tested one by one; the next opening
  // indexes all but the one with U+0000.
  for (const std::string& query : kTrickyQueries) expect_defined(lib.core(), lib, query);
  lib.reopen();
  // The one row left is the item with U+0000. It stays stale after opening, so the search goes on
  // testing its text directly.
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search_stale"), 1);
  for (const std::string& query : kTrickyQueries) expect_defined(lib.core(), lib, query);
  // A few answers spelled out, beside the agreement with the defined form.
  auto found = [&](const std::string& query) {
    // The order was already compared in expect_defined, so a set is enough here and the
    // expectations need not know how the ids sort.
    Strings ids = expect_defined(lib.core(), lib, query);
    return std::set<std::string>(ids.begin(), ids.end());
  };
  // Lower-casing does not turn ß into ss, so the title with Straße is not part of this answer.
  EXPECT_EQ(found("strasse"), std::set<std::string>{id["ss"]});
  // The query ends in the final sigma U+03C2 while the titles hold the capital U+03A3, so the
  // capital at the end of a word has to meet the final form.
  EXPECT_EQ(found("\u03bf\u03b4\u03bf\u03c2"),
            (std::set<std::string>{id["sigma"], id["sigma-end"]}));
  // The two halves stand in the title and the note of one item; fields must not run together into
  // a match.
  EXPECT_EQ(found("abcdef"), std::set<std::string>{});
  // Cutting the title at its zero byte would lose this word.
  EXPECT_EQ(found("after"), std::set<std::string>{id["nul"]});
  EXPECT_EQ(found("\xef\xbf\xbfyz"), std::set<std::string>{id["nonchar"]});
  EXPECT_EQ(found("(paren)"), std::set<std::string>{id["syntax"]});
}

// Random text over an alphabet of the awkward cases: for every query of
// three or more code points the index's answer is the defined one.
TEST(SearchIndex, PhraseMatchIsTheSubstringMatch) {
  Library lib;
  // The seed is fixed and the numbers are taken with a plain remainder, because the standard fixes
  // the output of mt19937 but not that of its distributions. A failing query therefore comes back
  // on the next run.
  std::mt19937 rng(11);
  const Strings alphabet = {
      "a",      "B", "\u00df", "\u0130", "i",      "\u0307",       "\u03a3",       "\u03c3",
      "\u03c2", " ", "\u0301", "e",      "\u00c9", "\U0001F600",   "\u4eac",       "\"",
      "*",      "(", "\x1f",   "-",      ":",      "\xef\xbf\xbf", "\xef\xbf\xbd", "\xef\xbf\xbe"};
  // Each entry of the alphabet is one code point, so n is also the length in code points, though
  // the bytes may be more.
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  Strings texts;
  for (int i = 0; i < 120; ++i) {
    ItemSpec s;
    s.title = word(1 + static_cast<int>(rng() % 8));
    if (rng() % 2) s.description = word(static_cast<int>(rng() % 6));
    if (rng() % 3 == 0) s.creator_name = word(3);
    lib.add(s);
    texts.push_back(*s.title);
  }
  for (int i = 0; i < 150; ++i) {
    // Half from the items' own text, so that many queries find something.
    std::string query;
    if (i % 2 == 0) {
      // The cut counts bytes of the lower-cased title. It may start at size(), where substr gives
      // an empty string instead of throwing, and asks for 2 to 11 bytes, so some queries fall
      // below three code points.
      std::string lowered = text::to_lower(texts[rng() % texts.size()]);
      std::size_t at = rng() % (lowered.size() + 1);
      query = lowered.substr(at, 2 + rng() % 10);
    } else {
      query = word(3 + static_cast<int>(rng() % 3));
    }
    // A cut by bytes can split a character: é is C3 A9, and starting at the second byte leaves A9
    // alone, which is not valid UTF-8.
    if (!text::is_valid_utf8(query)) continue;
    expect_defined(lib.core(), lib, query);
  }
}

TEST(SearchIndex, StaysRightThroughEditsTrashAndOtherWriters) {
  Library lib;
  auto id = add_tricky(lib);
  lib.reopen();
  // Some of these match from the start, others only once a later step has written their text, so
  // both gaining and losing a match are seen.
  const Strings queries = {"harbor",      "stra\u00dfe", "strasse",  "lights",        "renamed",
                           "edited note", "example.net", "\u0130st", "from the host", "raw writer"};
  // Both views are asked after each step, since trashing or restoring an item must take it out of
  // one and put it in the other.
  auto check = [&](const NibbetCore& core, const char* step) {
    SCOPED_TRACE(step);
    for (const std::string& q : queries) {
      expect_defined(core, lib, q);
      expect_defined(core, lib, q, true);
    }
  };
  const NibbetCore& core = lib.core();
  check(core, "as added");

  ASSERT_TRUE(core.update_nibbet(id["spaces"], std::string("Renamed"), std::string("Edited note")));
  // From here the query straße has to lose this item and İst has to gain it; an index still
  // holding the old title would fail on both.
  ASSERT_TRUE(core.update_nibbet(id["eszett"], std::string("\u0130stanbul"), std::nullopt));
  lib.exec(
      "UPDATE nibbets SET source_url = 'https://example.net/x', page_url = NULL WHERE "
      "source_url IS NOT NULL");
  check(core, "edited");

  ASSERT_TRUE(core.delete_nibbets_with_policy({id["url"], id["dotted"]}, 10));
  check(core, "trashed");
  // Only one of the two trashed items comes back, so the other is still in the trash for
  // empty_trash below to remove.
  ASSERT_TRUE(core.restore_nibbet(id["dotted"]));
  check(core, "restored");
  // This item goes straight from the active view, without a stay in the trash, which is a
  // different way out than empty_trash.
  ASSERT_TRUE(core.delete_nibbet_everywhere(id["cjk"]));
  ASSERT_TRUE(core.empty_trash());
  check(core, "deleted for good");

  // Another process's core on the same folder writes between our reads.
  auto host = NibbetCore::from_paths(AppPaths(lib.root()));
  ASSERT_TRUE(host) << host.error().message();
  ASSERT_TRUE(host->update_nibbet(id["composed"], std::string("From the host"), std::nullopt));
  {
    auto conn = host->conn();
    ASSERT_TRUE(conn);
    // Plain SQL on the host's connection goes round update_nibbet, so the change reaches the index
    // only if the database itself notes it.
    ASSERT_TRUE((*conn)->execute("UPDATE nibbets SET note = 'harbor from the host' WHERE id = '" +
                                 id["combining"] + "'"));
  }
  {
    // Enough new items for the other core to index them as it writes.
    auto conn = host->conn();
    ASSERT_TRUE(conn);
    // Seventy is chosen against the 64 asserted below: if none of these rows were indexed while
    // writing, at least 70 would be stale. The INSERT takes just frame_id from an existing row.
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE((*conn)->execute(
          "INSERT INTO nibbets (id, frame_id, title, original_path, thumbnail_path, captured_at, "
          "created_at, updated_at) SELECT 'host-" +
          std::to_string(i) + "', frame_id, 'Lights from the host " + std::to_string(i) +
          "', 'o', 't', 'x', 'x', 'x' FROM nibbets LIMIT 1"));
    }
  }
  EXPECT_LT(lib.count("SELECT count(*) FROM nibbet_search_stale"), 64);
  check(core, "written by another core");
  check(*host, "read by the other core");

  // A plain connection, without our SQL functions, writes too.
  {
    auto raw = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(raw);
    // SQLite then waits up to five seconds for a lock held by one of the open cores instead of
    // failing at once as busy.
    ASSERT_TRUE(raw->execute("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(
        raw->execute("INSERT INTO nibbets (id, frame_id, title, original_path, "
                     "thumbnail_path, captured_at, created_at, updated_at) SELECT "
                     "'raw-1', frame_id, 'Raw writer harbor', 'o', 't', 'x', 'x', 'x' "
                     "FROM nibbets LIMIT 1"));
    // The title was STRASSE, so the query strasse must lose this item although the writer could
    // not index the new text.
    ASSERT_TRUE(
        raw->execute("UPDATE nibbets SET title = 'raw writer' WHERE id = '" + id["ss"] + "'"));
  }
  check(core, "written without our functions");

  // The next opening indexes what the plain connection left.
  lib.reopen();
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search_stale"), 1) << "the item with U+0000";
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search"),
            lib.count("SELECT count(*) FROM nibbets") - 1);
  check(lib.core(), "reopened");
}

TEST(SearchIndex, OpeningBuildsWhatIsMissingAndWritesNothingWhenWhole) {
  Library lib;
  auto id = add_tricky(lib);
  // A library of a build without the index.
  lib.exec(
      "DROP TRIGGER nibbet_search_insert; DROP TRIGGER nibbet_search_update; DROP TRIGGER "
      "nibbet_search_delete; DROP TABLE nibbet_search; DROP TABLE nibbet_search_stale");
  // With the triggers gone nothing records this edit. The index built at opening must read the
  // current title, so that harbor and after find this item.
  lib.exec("UPDATE nibbets SET title = 'harbor after' WHERE id = '" + id["cjk"] + "'");
  lib.reopen();
  EXPECT_EQ(lib.count("SELECT count(*) FROM nibbet_search"),
            lib.count("SELECT count(*) FROM nibbets") - 1);
  for (const std::string& query : kTrickyQueries) expect_defined(lib.core(), lib, query);

  auto watcher = db::Connection::open(lib.root() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(watcher);
  // SQLite changes data_version on a connection when another one has committed to the file, and
  // the numbers compare only within one connection. So the watcher is separate from the library
  // and stays open across the reopening.
  auto version = [&] { return watcher->query_int64("PRAGMA data_version")->value_or(-1); };
  std::int64_t before = version();
  lib.reopen();
  EXPECT_EQ(version(), before) << "an opening that finds the index whole writes nothing";
}

// Covers a library that has to live without its index: opening must still succeed, and both reads
// and writes must work. SQLite keeps tables and views in one namespace, so the view blocks the
// table of that name.
TEST(SearchIndex, WithoutTheIndexTheSearchStaysRight) {
  Library lib;
  add_tricky(lib);
  // Something else under the index's name: it cannot be made at opening.
  lib.exec(
      "DROP TRIGGER nibbet_search_insert; DROP TRIGGER nibbet_search_update; DROP TRIGGER "
      "nibbet_search_delete; DROP TABLE nibbet_search; DROP TABLE nibbet_search_stale; CREATE "
      "VIEW nibbet_search_stale AS SELECT 1 AS id");
  lib.reopen();
  // The index table is not made on its own either, so the searches below cannot be answered from a
  // half-built index.
  EXPECT_EQ(lib.count("SELECT count(*) FROM main.sqlite_master WHERE name = 'nibbet_search'"), 0);
  // An insert must go through with no index to keep, and the new title has to turn up under
  // harbor.
  lib.add_titled(lib.inbox(), "Harbor added later");
  for (const std::string& query : kTrickyQueries) expect_defined(lib.core(), lib, query);
}

}  // namespace
}  // namespace nibbet
