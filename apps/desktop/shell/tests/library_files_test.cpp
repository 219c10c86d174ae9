// The asset endpoint: which files of the library the page may load.

#include "nibbet/shell/library_files.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

namespace fs = std::filesystem;
using testing::encode_component;
using testing::TempDir;

// Creates the parent folders first, because an ofstream does not. The stream is a temporary, so
// the bytes are flushed and the file closed when the statement ends. An existing file is truncated
// in place and keeps its inode, which the rewrite test below depends on.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lays out a library holding both what the endpoint serves and what it must refuse, next to a
// folder outside it. Each test gets a fresh tree, so a test may rename or rewrite files without
// disturbing the others.
class LibraryFilesTest : public testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    const fs::path& root = library.path();
    write_file(root / "originals/ab/photo.png", "png bytes");
    write_file(root / "originals/ab/drawing.SVG", "<svg/>");
    write_file(root / "originals/with space & %25.jpg", "jpeg bytes");
    write_file(root / "originals/empty.gif", "");
    write_file(root / "thumbnails/photo.jpg", "thumb");
    write_file(root / "previews/photo.webp", "preview");
    write_file(root / "originals2/photo.png", "a sibling folder");
    write_file(root / "nibbet.db", "database");
    write_file(root / "nibbet.db-wal", "journal");
    write_file(root / "logs/desktop.log", "log");
    write_file(root / "temp/import.png", "half written");
    write_file(outside.path() / "secret.png", "not the library's");
    fs::create_directories(root / "originals/folder");
    // Two links with innocent picture names: one leads out of the library, the other to the
    // database inside it. Checking the requested name alone would pass both; the target has to be
    // judged.
    fs::create_symlink(outside.path() / "secret.png", root / "originals/escape.png");
    fs::create_symlink(root / "nibbet.db", root / "originals/db.png");
    // A hard link has no target to resolve: its path stays inside thumbnails although its bytes
    // are the journal's. The refusal expected for it therefore cannot come from comparing resolved
    // paths.
    fs::create_hard_link(root / "nibbet.db-wal", root / "thumbnails/wal.png");
    // Here the link is a parent folder and the last component an ordinary file, so a check of the
    // last component alone would miss it.
    fs::create_symlink(outside.path(), root / "thumbnails/outside");
    // The counterpart that must keep working: a link from one served folder into another is
    // expected to give 200.
    fs::create_symlink(root / "originals/ab/photo.png", root / "previews/inside.png");
    ::mkfifo((root / "originals/pipe.png").c_str(), 0600);
  }

  // Appends raw_path as it stands, so callers encode it themselves and can send malformed or
  // doubly encoded paths on purpose. The token headers are added to the caller's own, which lets a
  // test pass If-None-Match as well.
  httplib::Result get(const std::string& raw_path, httplib::Headers headers = {}) {
    for (auto& h : auth()) headers.insert(h);
    return client().Get("/__nibbet/asset/" + raw_path, headers);
  }

  // One case climbs from originals with ../../ and this folder's name, which lands on secret.png
  // when both temporary folders share a parent.
  TempDir outside;
};

TEST_F(LibraryFilesTest, ServesOnlyRegularFilesOfTheImageFolders) {
  start();
  const std::string root = library.path().string();
  const std::string enc = encode_component(root);
  struct Case {
    std::string what;
    std::string raw_path;  // as it appears in the URL
    int status;
    std::string body;
    std::string type;
  };
  // The statuses follow one rule. A path that leads outside the served folders gives 403 whether
  // or not it exists, so the answer does not tell which files are there. Inside them, a missing
  // name or something that is not a regular file gives 404. A relative path or one with a NUL byte
  // gives 400. Decoding happens once: %252e%252e becomes the literal name %2e%2e, which does not
  // exist, hence 404 and not 403.
  const std::vector<Case> cases = {
      {"original", encode_component(root + "/originals/ab/photo.png"), 200, "png bytes",
       "image/png"},
      {"thumbnail", encode_component(root + "/thumbnails/photo.jpg"), 200, "thumb", "image/jpeg"},
      {"preview", encode_component(root + "/previews/photo.webp"), 200, "preview", "image/webp"},
      {"upper-case extension", encode_component(root + "/originals/ab/drawing.SVG"), 200, "<svg/>",
       "image/svg+xml"},
      {"reserved characters in the name",
       encode_component(root + "/originals/with space & %25.jpg"), 200, "jpeg bytes", "image/jpeg"},
      {"empty file", encode_component(root + "/originals/empty.gif"), 200, "", "image/gif"},
      {"slashes left unencoded", root + "/originals/ab/photo.png", 200, "png bytes", "image/png"},
      {"query ignored", encode_component(root + "/originals/ab/photo.png") + "?render=2", 200,
       "png bytes", "image/png"},
      {"link within the library", encode_component(root + "/previews/inside.png"), 200, "png bytes",
       "image/png"},
      {"database", encode_component(root + "/nibbet.db"), 403, "", ""},
      {"database journal", encode_component(root + "/nibbet.db-wal"), 403, "", ""},
      {"hard link to the journal in a served folder",
       encode_component(root + "/thumbnails/wal.png"), 403, "", ""},
      {"logs", encode_component(root + "/logs/desktop.log"), 403, "", ""},
      {"temp", encode_component(root + "/temp/import.png"), 403, "", ""},
      {"sibling folder with the same prefix", encode_component(root + "/originals2/photo.png"), 403,
       "", ""},
      {"outside the library", encode_component(outside.path().string() + "/secret.png"), 403, "",
       ""},
      {"missing outside the library", encode_component("/no/such/file.png"), 403, "", ""},
      {"dot-dot escape", encode_component(root + "/originals/../nibbet.db"), 403, "", ""},
      {"dot-dot escape with raw slashes", root + "/originals/%2e%2e/nibbet.db", 403, "", ""},
      {"dot-dot out of the library",
       encode_component(root + "/originals/../../" + outside.path().filename().string() +
                        "/secret.png"),
       403, "", ""},
      {"link out of the library", encode_component(root + "/originals/escape.png"), 403, "", ""},
      {"link to the database", encode_component(root + "/originals/db.png"), 403, "", ""},
      {"folder link out of the library", encode_component(root + "/thumbnails/outside/secret.png"),
       403, "", ""},
      {"double encoding is a name, not a traversal", enc + "%2Foriginals%2F%252e%252e%2Fnibbet.db",
       404, "", ""},
      {"folder", encode_component(root + "/originals/folder"), 404, "", ""},
      {"served folder itself", encode_component(root + "/originals"), 403, "", ""},
      {"fifo", encode_component(root + "/originals/pipe.png"), 404, "", ""},
      {"missing", encode_component(root + "/originals/ab/none.png"), 404, "", ""},
      {"relative path", "originals%2Fab%2Fphoto.png", 400, "", ""},
      {"nul byte", encode_component(root + "/originals/ab/photo.png") + "%00.txt", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.raw_path);
    auto res = get(c.raw_path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // These two headers are checked before the status is looked at, because refusals must carry
    // them too.
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
      // An SVG opened by itself is a document that can hold script, so the file's own reply has to
      // bring a policy; the page's policy does not cover it.
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                std::string(kLibraryFileContentSecurityPolicy));
    } else {
      // Refusals carry their message as a JSON string. A body that is not JSON makes parse throw,
      // which fails the test as well.
      EXPECT_TRUE(nlohmann::json::parse(res->body).is_string()) << res->body;
    }
  }
}

TEST_F(LibraryFilesTest, AVersionedUrlMayBeKeptAndAnyOtherIsAskedForEachTime) {
  start();
  const std::string root = library.path().string();
  const std::string photo = encode_component(root + "/originals/ab/photo.png");
  const std::string kept(kVersionedAssetCacheControl);
  struct Case {
    std::string what;
    std::string raw_path;
    int status;
    std::string cache_control;
  };
  // A version is a parameter named exactly v with a value, anywhere in the query. Searching for
  // "v=" would wrongly accept rev=3. The last two rows hold the other half of the rule: an error
  // stays no-store even under a version, or the browser could go on showing it after the file has
  // appeared.
  const std::vector<Case> cases = {
      {"no query", photo, 200, "no-store"},
      {"version", photo + "?v=k3x9", 200, kept},
      {"version before a render attempt", photo + "?v=k3x9&render=1", 200, kept},
      {"version after a repair mark", photo + "?repair=1&v=k3x9", 200, kept},
      {"render attempt alone", photo + "?render=2", 200, "no-store"},
      {"repair mark alone", photo + "?repair=1", 200, "no-store"},
      {"empty version", photo + "?v=", 200, "no-store"},
      {"another name ending in v", photo + "?rev=3", 200, "no-store"},
      {"missing file under a version", encode_component(root + "/originals/none.png") + "?v=1", 404,
       "no-store"},
      {"refused file under a version", encode_component(root + "/nibbet.db") + "?v=1", 403,
       "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.raw_path);
    auto res = get(c.raw_path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Cache-Control"), c.cache_control);
    // A validator only where the reply may be kept.
    EXPECT_EQ(res->has_header("ETag"), c.status == 200 && c.cache_control == kept);
    if (c.status == 200) {
      EXPECT_EQ(res->body, "png bytes");
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                std::string(kLibraryFileContentSecurityPolicy));
    }
  }
}

// A repair renders the picture again and renames the new file over the old;
// the page may still ask under the token it had. The browser's copy is
// confirmed only while it is the file's present state.
TEST_F(LibraryFilesTest, ARewrittenFileIsSentAgainUnderTheOldVersion) {
  start();
  const fs::path thumb = library.path() / "thumbnails/photo.jpg";
  const std::string url = encode_component(thumb.string()) + "?v=first";
  auto first = get(url);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string etag = first->get_header_value("ETag");
  ASSERT_FALSE(etag.empty());

  // The browser's copy is still current, so the answer is 304 without a body. It repeats the
  // validator and the caching header, which the browser uses to refresh its stored entry.
  auto same = get(url, {{"If-None-Match", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  EXPECT_EQ(same->get_header_value("ETag"), etag);
  EXPECT_EQ(same->get_header_value("Cache-Control"), std::string(kVersionedAssetCacheControl));
  // Without a version nothing is ever confirmed.
  auto unversioned = get(encode_component(thumb.string()), {{"If-None-Match", etag}});
  ASSERT_TRUE(unversioned);
  EXPECT_EQ(unversioned->status, 200);
  EXPECT_EQ(unversioned->body, "thumb");

  // The new bytes have the old length of 5, so size alone cannot tell the files apart. Writing
  // under another name and renaming puts a different inode behind the same path.
  write_file(thumb.string() + ".new", "tHuMb");  // same size, another file
  fs::rename(thumb.string() + ".new", thumb);
  auto renamed = get(url, {{"If-None-Match", etag}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 200);
  EXPECT_EQ(renamed->body, "tHuMb");
  const std::string renamed_etag = renamed->get_header_value("ETag");
  EXPECT_NE(renamed_etag, etag);

  // This time the inode stays and the size goes from 5 to 18 bytes. The request then offers both
  // earlier validators in one list, and neither may match.
  write_file(thumb, "a longer thumbnail");  // written in place
  auto rewritten = get(url, {{"If-None-Match", renamed_etag + ", " + etag}});
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->status, 200);
  EXPECT_EQ(rewritten->body, "a longer thumbnail");
  EXPECT_NE(rewritten->get_header_value("ETag"), renamed_etag);
}

// Descriptors of this process that lead to `file`'s inode.
std::size_t descriptors_of(const fs::path& file) {
  // Compares device and inode rather than names, so a descriptor opened through any hard link of
  // the file counts. A file that cannot be examined counts as zero.
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return 0;
  std::size_t n = 0;
  // Entries of /proc/self/fd are links to what each descriptor has open, and stat follows them. A
  // descriptor may close between the listing and the stat; the failed call then just skips that
  // entry.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev &&
        st.st_ino == want.st_ino) {
      ++n;
    }
  }
  return n;
}

// A name swapped between a picture and a hard link of the database while it
// is asked for: whichever the shell finds, a refusal keeps no descriptor.
TEST_F(LibraryFilesTest, ARefusedFileCostsNoDescriptor) {
  // Calls open_library_file directly, without starting the server, so that thousands of attempts
  // are quick and no connection adds descriptors of its own.
  const fs::path root = library.path();
  const fs::path database = root / "nibbet.db";
  const fs::path name = root / "originals/swapped.png";
  write_file(root / "originals/picture.png", "a picture");
  // Taken before the first attempt and compared with the count at the end, so descriptors that
  // were already open do not matter.
  const std::size_t before = descriptors_of(database);

  std::atomic<bool> done{false};
  // Each round links a file under a spare name and renames it over the real one. The rename
  // replaces the name in one step, so once the first has succeeded the name leads to either the
  // picture or the database, with no gap between. Errors go to ec, because an exception leaving
  // this thread would end the process.
  std::thread swapper([&] {
    std::error_code ec;
    while (!done) {
      fs::create_hard_link(root / "originals/picture.png", root / "originals/next", ec);
      fs::rename(root / "originals/next", name, ec);
      fs::create_hard_link(database, root / "originals/next", ec);
      fs::rename(root / "originals/next", name, ec);
    }
  });
  std::size_t served = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    // The result is destroyed at the end of each pass, which releases a served file. What could
    // add up over 20000 passes is a descriptor left behind by a refusal.
    auto file = open_library_file(root, name.string());
    if (file) {
      ++served;
    } else {
      ++refused;
    }
  }
  // The flag has to be set before the join, or the swapper would loop forever. For the same reason
  // the loop above has no ASSERT, which would return while the thread is still joinable.
  done = true;
  swapper.join();
  // Without a single refusal the descriptor comparison would prove nothing. The number served
  // depends on timing and is only reported.
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(descriptors_of(database), before) << served << " served, " << refused << " refused";
}

TEST(AssetCaching, VersionsAndValidators) {
  // Covers the parameter's place in the query and its near misses: no equals sign, an empty value,
  // a longer name, and an empty v between other parameters.
  const std::vector<std::pair<std::string_view, bool>> queries = {
      {"v=1", true},   {"render=0&v=ab", true}, {"v=ab&repair=1", true},
      {"", false},     {"v=", false},           {"v", false},
      {"vv=1", false}, {"x&v=&y", false},       {"render=1", false},
  };
  for (const auto& [query, versioned] : queries) {
    EXPECT_EQ(asset_query_is_versioned(query), versioned) << query;
  }

  const std::string etag =
      library_file_etag({.device = 2, .inode = 255, .size = 9, .modified_ns = 16});
  ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  const std::string bare = etag.substr(1, etag.size() - 2);
  // If-None-Match compares weakly, so a W/ prefix does not prevent a match, and a list may hold
  // blanks and tabs around its commas. The quotes belong to the validator, so the bare text does
  // not match. The last row drops the final character inside the quotes, as "abc" would become
  // "ab", to show that a prefix is not enough.
  const std::vector<std::pair<std::string, bool>> asked = {
      {etag, true},
      {"W/" + etag, true},
      {"\"other\", " + etag, true},
      {" \"other\" ,\t" + etag + " ", true},
      {"*", true},
      {"\"other\"", false},
      {"", false},
      {bare, false},
      {etag.substr(0, etag.size() - 2) + "\"", false},
  };
  for (const auto& [header, matches] : asked) {
    EXPECT_EQ(etag_matches(header, etag), matches) << header;
  }

  // The validator names no part of the identity it was made from.
  const FileIdentity telling{
      .device = 0xdead01, .inode = 0xbeef02, .size = 0xcafe03, .modified_ns = 0xf00d04};
  const std::string keyed = library_file_etag(telling);
  EXPECT_EQ(keyed, library_file_etag(telling));
  // The fields were chosen to be recognisable in hexadecimal: a validator that merely printed them
  // that way would contain one of these strings.
  for (const char* part : {"dead01", "beef02", "cafe03", "f00d04"}) {
    EXPECT_EQ(keyed.find(part), std::string::npos) << keyed;
  }

  // Identities that differ in any part give different validators.
  const FileIdentity base{.device = 1, .inode = 7, .size = 5, .modified_ns = 100};
  // Each variant changes a single field of base by one, so a field left out of the validator would
  // show up as an equal pair.
  for (FileIdentity other : {FileIdentity{2, 7, 5, 100}, FileIdentity{1, 8, 5, 100},
                             FileIdentity{1, 7, 6, 100}, FileIdentity{1, 7, 5, 101}}) {
    EXPECT_NE(library_file_etag(other), library_file_etag(base));
  }
}

TEST(LibraryFileScope, AServedFolderLinkedBackToTheRootStillHidesTheDatabaseLogsAndTemp) {
  TempDir library;
  const fs::path& root = library.path();
  write_file(root / "nibbet.db", "database");
  write_file(root / "nibbet.db-shm", "shared memory");
  write_file(root / "logs/desktop.log", "log");
  write_file(root / "temp/import.png", "half written");
  write_file(root / "originals/photo.png", "png bytes");
  // With previews leading to the root, previews/logs/desktop.log really is logs/desktop.log. A
  // check that trusted the served folder's name, or resolved that folder and accepted everything
  // below it, would hand out the whole library.
  fs::create_directory_symlink(root, root / "previews");

  for (const char* refused : {"previews/nibbet.db", "previews/nibbet.db-shm",
                              "previews/logs/desktop.log", "previews/temp/import.png"}) {
    auto file = open_library_file(root, (root / refused).string());
    ASSERT_FALSE(file.has_value()) << refused;
    EXPECT_EQ(file.error().kind(), CoreError::Kind::UnsafePath) << refused;
  }
  // The same link is fine when the target lies in originals. The path reported is the resolved
  // one, without previews, and the size is the 9 bytes of "png bytes".
  auto served = open_library_file(root, (root / "previews/originals/photo.png").string());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path(), root / "originals/photo.png");
  EXPECT_EQ(served->size(), 9u);
}

TEST(LibraryFileContentType, FollowsTheExtension) {
  // Letter case does not matter. An extension outside the list, or a name without a dot such as
  // "png", falls back to plain bytes, so an HTML file in the library is not labelled as a page.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.svg", "image/svg+xml"},
      {"a.tif", "image/tiff"},
      {"a.TIFF", "image/tiff"},
      {"a.bmp", "image/bmp"},
      {"a.ico", "image/x-icon"},
      {"a.html", "application/octet-stream"},
      {"png", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(library_file_content_type(name), type) << name;
  }
}

}  // namespace
}  // namespace nibbet::shell
