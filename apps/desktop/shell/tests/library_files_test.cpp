// The asset endpoint: which files of the library the page may load.

#include "nibbet/shell/library_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

namespace fs = std::filesystem;
using testing::encode_component;
using testing::TempDir;

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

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
    fs::create_symlink(outside.path() / "secret.png", root / "originals/escape.png");
    fs::create_symlink(root / "nibbet.db", root / "originals/db.png");
    fs::create_hard_link(root / "nibbet.db-wal", root / "thumbnails/wal.png");
    fs::create_symlink(outside.path(), root / "thumbnails/outside");
    fs::create_symlink(root / "originals/ab/photo.png", root / "previews/inside.png");
    ::mkfifo((root / "originals/pipe.png").c_str(), 0600);
  }

  httplib::Result get(const std::string& raw_path, httplib::Headers headers = {}) {
    for (auto& h : auth()) headers.insert(h);
    return client().Get("/__nibbet/asset/" + raw_path, headers);
  }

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
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    if (c.status == 200) {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type);
      EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                std::string(kLibraryFileContentSecurityPolicy));
    } else {
      EXPECT_TRUE(nlohmann::json::parse(res->body).is_string()) << res->body;
    }
  }
}

TEST_F(LibraryFilesTest, RangeRequestsGetTheirSlice) {
  start();
  auto res = get(encode_component(library.path().string() + "/originals/ab/photo.png"),
                 {{"Range", "bytes=4-8"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "bytes");
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 4-8/9");
}

TEST(LibraryFileScope, AServedFolderLinkedBackToTheRootStillHidesTheDatabaseLogsAndTemp) {
  TempDir library;
  const fs::path& root = library.path();
  write_file(root / "nibbet.db", "database");
  write_file(root / "nibbet.db-shm", "shared memory");
  write_file(root / "logs/desktop.log", "log");
  write_file(root / "temp/import.png", "half written");
  write_file(root / "originals/photo.png", "png bytes");
  fs::create_directory_symlink(root, root / "previews");

  for (const char* refused : {"previews/nibbet.db", "previews/nibbet.db-shm",
                              "previews/logs/desktop.log", "previews/temp/import.png"}) {
    auto file = open_library_file(root, (root / refused).string());
    ASSERT_FALSE(file.has_value()) << refused;
    EXPECT_EQ(file.error().kind(), CoreError::Kind::UnsafePath) << refused;
  }
  auto served = open_library_file(root, (root / "previews/originals/photo.png").string());
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->path(), root / "originals/photo.png");
  EXPECT_EQ(served->size(), 9u);
}

TEST(LibraryFileContentType, FollowsTheExtension) {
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
