// The media and clipboard commands through a real loopback shell with its
// test hooks on: the clipboard a copy fills is the PNG the hook serves.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "desktop_test_support.hpp"
#include "nibbet/base/logging.hpp"
#include "nibbet/desktop/lib.hpp"
#include "nibbet/desktop/media_commands.hpp"
#include "nibbet/media/processing.hpp"
#include "nibbet/media/thumbnails.hpp"

namespace nibbet::desktop::testing {
namespace {

namespace fs = std::filesystem;
using nibbet::testing::ItemSpec;
using namespace std::chrono_literals;

// Tests how media commands answer callers, from pure helpers (file name to MIME type, base64, PNG
// decoding) up to commands sent through a started shell. PNG input comes from two builders: one
// assembles the bytes by hand, the other uses the library's encoder. The fixture wires state,
// pool, dispatcher and shell together. Its tests write files into the library, run a command, and
// compare the reply text or the picture read back over HTTP. Successful replies are compared as
// JSON text, failures as plain messages.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is mixed in only when the bit shifted out was 1. Together with the all-ones start and the
    // final complement this is the CRC that PNG chunks carry.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Appends the most significant byte first, the order PNG uses for lengths, sizes and checksums.
// For example, 100000 becomes 00 01 86 A0.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A PNG written by hand (stored deflate blocks), for layouts the RGBA
// encoder does not make: colour type 0 (grey) or 2 (RGB), 8 or 16 bits.
std::string hand_png(std::uint32_t width, std::uint32_t height, int colour_type, int bits,
                     const std::vector<std::uint16_t>& samples) {
  // The caller must pass width x height x channels samples, row by row, because the loop below
  // reads them without checking the count.
  const int channels = colour_type == 2 ? 3 : 1;
  std::string raw;
  std::size_t k = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (std::uint32_t x = 0; x < width * channels; ++x) {
      const std::uint16_t v = samples[k++];
      // 16-bit samples go out high byte first. For 8-bit images only the low byte of each sample
      // is kept.
      if (bits == 16) raw += static_cast<char>(v >> 8);
      raw += static_cast<char>(v & 0xFF);
    }
  }
  // The zlib header. Its two bytes read as one big-endian number must be a multiple of 31, and
  // 0x7801 is 31 x 991.
  std::string z = "\x78\x01";
  z += '\x01';  // one final stored block
  // A stored block holds its length in 16 bits, so the rows with their filter bytes must stay
  // within 65535 bytes. The length goes out low byte first, followed by its complement, which
  // inflaters check.
  const auto len = static_cast<std::uint16_t>(raw.size());
  z += static_cast<char>(len & 0xFF);
  z += static_cast<char>(len >> 8);
  z += static_cast<char>(~len & 0xFF);
  z += static_cast<char>((~len >> 8) & 0xFF);
  z += raw;
  // Adler-32 over the uncompressed rows, which ends the zlib stream. Unlike the block length
  // above, it is written high byte first.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(z, b << 16 | a);
  auto chunk = [](std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, while the CRC covers the type and the data. An empty IEND
    // therefore has length 0 but still a CRC over its four letters.
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put32(out, crc32(body));
  };
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += static_cast<char>(bits);
  ihdr += static_cast<char>(colour_type);
  // Compression, filter and interlace method, all zero. The count is given explicitly because a
  // literal of NUL bytes would be read as an empty string.
  ihdr += std::string(3, '\0');
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

// 3 x 2 pixels, each its own colour and opacity.
const std::vector<std::uint8_t> kPixels = {
    255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 255,
};

// An encoding failure is recorded and an empty string returned, so the calling test runs on and
// also fails where it uses the picture.
std::string rgba_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
  auto png = thumbnails::encode_rgba_png(w, h, rgba);
  EXPECT_TRUE(png) << png.error().message();
  return png.value_or("");
}

// Builds a fresh shell for each test. A command goes from the shell to the dispatcher, and the
// state in turn reaches the clipboard through the shell's services.
class MediaCommands : public DesktopFixture {
 protected:
  void SetUp() override {
    // The state and the pool come first because the dispatcher is constructed from references to
    // both.
    state_ = std::make_unique<NibbetState>(lib_.core());
    pool_ = std::make_unique<BlockingPool>();
    dispatcher_ = std::make_unique<Dispatcher>(*state_, *pool_);
    shell::ShellOptions options;
    options.token = std::string(kToken);
    options.test_hooks = true;
    options.library_root = lib_.root();
    options.invoke = [this](std::string c, std::string a, shell::Reply r) {
      (*dispatcher_)(std::move(c), std::move(a), std::move(r));
    };
    shell_ = std::make_unique<shell::LoopbackShell>(std::move(options));
    ASSERT_TRUE(shell_->start());
    // The loop is closed last: the services need a shell object, and that shell's invoke callback
    // needs the dispatcher built on this state. If the start fails, the assertion leaves before
    // this line and the test body does not run.
    state_->shell = make_loopback_services(*shell_);
  }

  // The clipboard's PNG as the test hook serves it; none while it is empty.
  std::optional<std::string> clipboard() {
    // A failed connection or any status other than 200 also gives nullopt, so an empty result
    // alone does not tell these cases apart.
    httplib::Client client("127.0.0.1", shell_->port());
    auto res = client.Get("/__nibbet/test/clipboard", {{"X-Nibbet-Token", std::string(kToken)}});
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }

  // An item whose original is `bytes`.
  Nibbet item_with_original(std::string_view bytes, ItemSpec wanted = {}) {
    Nibbet n = lib_.add(wanted);
    // Opening the stream truncates whatever file was there, and the temporary closes at the end of
    // the statement, so the bytes are written before a command reads them. The item's record is
    // not updated to match.
    std::ofstream(lib_.file(n.original_path), std::ios::binary) << bytes;
    return n;
  }

  // The doubled braces are fmt's escape for literal ones. The id is inserted as it stands, without
  // JSON escaping.
  std::string id_args(const Nibbet& n) { return fmt::format(R"({{"id":"{}"}})", n.id); }

  std::string data_url(const std::string& relative) {
    return ok("asset_data_url", nlohmann::json{{"relativePath", relative}}.dump());
  }
  std::string data_url_error(const std::string& relative) {
    return error("asset_data_url", nlohmann::json{{"relativePath", relative}}.dump());
  }
};

TEST(MediaCommandHelpers, MimeTypesFromTheFileNameAlone) {
  // Only the text after the last dot of the last path component counts, whatever its case: a.b.Svg
  // is an SVG, but folder.png/file has no extension. A name that merely starts with a dot has none
  // either, and invalid UTF-8 falls back to the generic type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"thumbnails/a.png", "image/png"},
      {"a.apng", "image/png"},
      {"PHOTO.JPG", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.BMP", "image/bmp"},
      {"x.webp", "image/webp"},
      {"x.tif", "image/tiff"},
      {"x.tiff", "image/tiff"},
      {"x.avif", "image/avif"},
      {"a.b.Svg", "image/svg+xml"},
      {"x.ico", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"folder.png/file", "application/octet-stream"},
      {"bad.\xff\xfe", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) {
    EXPECT_EQ(media_commands::mime_for_asset_path(name), mime) << name;
  }
}

TEST(MediaCommandHelpers, Base64OfTheStandardVectors) {
  // The lengths cover both paddings and none. The last case splits into the six-bit values 62, 63,
  // 62, 63, which proves the + and / alphabet and that bytes above 0x7F are not sign-extended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(media_commands::base64_encode(in), out) << in;
}

TEST(MediaCommandHelpers, TheClipboardDecoderGivesRgbaOfEveryLayout) {
  auto rgba = media_commands::decode_clipboard_image(rgba_png(kPixels, 3, 2));
  ASSERT_TRUE(rgba) << rgba.error();
  EXPECT_EQ(rgba->width, 3u);
  EXPECT_EQ(rgba->height, 2u);
  EXPECT_EQ(rgba->rgba, kPixels);

  // 16-bit grey is reduced to 8 bits and spread over three channels with full opacity: 0xFFFF
  // gives 255 and 0x8080 gives 128.
  auto grey16 = media_commands::decode_clipboard_image(hand_png(2, 1, 0, 16, {0xFFFF, 0x8080}));
  ASSERT_TRUE(grey16) << grey16.error();
  EXPECT_EQ(grey16->rgba, (std::vector<std::uint8_t>{255, 255, 255, 255, 128, 128, 128, 255}));
  auto rgb = media_commands::decode_clipboard_image(hand_png(1, 2, 2, 8, {1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  // Refusals are the decoder's own texts; a bomb is refused by its header.
  std::string bomb = hand_png(1, 1, 0, 8, {0});
  // Width and height sit at offset 16, after the 8-byte signature, the chunk length and the type.
  // The explicit length of 8 keeps the NUL bytes in the string.
  bomb.replace(16, 8, std::string("\x00\x01\x86\xA0\x00\x01\x86\xA0", 8));  // 100000 x 100000
  // The CRC at offset 29 is recomputed over these 17 bytes, type plus 13 bytes of header data, so
  // that the refusal is about the size and not a bad checksum. As RGBA the claimed picture would
  // need 40 GB.
  const std::string ihdr = bomb.substr(12, 17);
  std::string crc;
  put32(crc, crc32(ihdr));
  bomb.replace(29, 4, crc);
  auto refused = media_commands::decode_clipboard_image(bomb);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("exceeds the 512 MiB decoding limit"), std::string::npos)
      << refused.error();
  auto text = media_commands::decode_clipboard_image("just some text");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "image processing error: the image format is not supported");
}

TEST(MediaCommandHelpers, TheClipboardDecoderWaitsForAHeavyWorkSlot) {
  // Each permit occupies a slot for as long as it lives in this vector. With kMaxHeavyJobs of them
  // held, a decode has to wait.
  std::vector<processing::Permit> held;
  for (std::uint32_t i = 0; i < processing::kMaxHeavyJobs; ++i) {
    held.push_back(processing::acquire());
  }
  const std::string png = rgba_png(kPixels, 3, 2);
  auto decoding =
      std::async(std::launch::async, [&] { return media_commands::decode_clipboard_image(png); });
  // The launch policy above forces a real thread; a deferred task would report deferred here
  // instead of timeout.
  EXPECT_EQ(decoding.wait_for(200ms), std::future_status::timeout);
  // Destroying one permit frees a slot. This must come before get(), which would otherwise wait
  // forever.
  held.pop_back();
  auto done = decoding.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->rgba, kPixels);
}

TEST_F(MediaCommands, AssetDataUrlServesSmallRasterFilesOfTheImageFoldersOnly) {
  const std::string png = rgba_png(kPixels, 3, 2);
  Nibbet item = lib_.add({});
  std::ofstream(lib_.file(item.thumbnail_path), std::ios::binary) << png;
  logging::install(logging::Target::Stdout);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(data_url(item.thumbnail_path),
            json_text("data:image/png;base64," + media_commands::base64_encode(png)));
  // Flushing before the capture ends makes sure the log line has reached stdout when the text is
  // taken.
  logging::flush();
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("WARN falling back to inline asset data; the configured asset protocol "
                        "should handle normal previews relative_path=" +
                        item.thumbnail_path),
            std::string::npos)
      << logged;

  // SVG material never travels inline, and such a refusal logs nothing.
  ::testing::internal::CaptureStdout();
  // Neither file is created here, yet the answer is not the missing-file error, so the refusal
  // depends on the path alone. The second path ends in .png and is refused for its svg-cache
  // folder.
  for (const std::string& svg :
       {std::string("originals/2025/01/x.SVG"), std::string("previews/svg-cache/a-3200-b.png")}) {
    EXPECT_EQ(data_url_error(svg), "SVG previews must use cached PNG file URLs") << svg;
  }
  logging::flush();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("falling back"), std::string::npos);

  // Upper case SVG-CACHE/ is not that test's business: the file is just missing.
  EXPECT_EQ(data_url_error("previews/SVG-CACHE/x.png"), "No such file or directory");

  // The cap is 20 MiB, inclusive.
  const std::string exact(media_commands::kMaxInlineBytes, 'a');
  std::ofstream(lib_.file("previews/exact.png"), std::ios::binary) << exact;
  // One byte past the limit, to pin the boundary from the other side.
  std::ofstream(lib_.file("previews/over.png"), std::ios::binary) << exact << 'a';
  EXPECT_EQ(data_url("previews/exact.png"),
            json_text("data:image/png;base64," + media_commands::base64_encode(exact)));
  EXPECT_EQ(data_url_error("previews/over.png"), "Vault asset is too large to preview inline");

  std::ofstream(lib_.file("originals/plain"), std::ios::binary) << "abc";
  EXPECT_EQ(data_url("originals/plain"), json_text("data:application/octet-stream;base64,YWJj"));

  // A folder passes the path checks but is not a regular file, so it gets its own message.
  EXPECT_EQ(data_url_error("thumbnails"), "Vault asset is not a file");
  EXPECT_EQ(data_url_error("../outside.png"), "path is outside the Nibbet vault: ../outside.png");
  EXPECT_EQ(data_url_error("/etc/hostname"), "path is outside the Nibbet vault: /etc/hostname");
  // Inside the library but no image folder's, or led out of them by a link.
  const std::string folders = "Vault asset is not in the originals, thumbnails or previews folder";
  // The database and its side files under every name, a hard link in an
  // image folder among them, are refused before they are opened.
  fs::create_symlink(lib_.root() / "nibbet.db", lib_.file("thumbnails/db.png"));
  // A hard link resolves to an ordinary path inside originals, so resolving links cannot expose
  // it; the file has to be recognised by its identity.
  fs::create_hard_link(lib_.root() / "nibbet.db", lib_.file("originals/db-hard.png"));
  fs::create_symlink(lib_.root() / "nibbet.db-wal", lib_.file("previews/wal.png"));
  for (const char* db : {"nibbet.db", "./nibbet.db", "nibbet.db-wal", "nibbet.db-shm",
                         "thumbnails/db.png", "originals/db-hard.png", "previews/wal.png"}) {
    EXPECT_EQ(data_url_error(db), folders) << db;
  }
  fs::create_symlink("/etc/hostname", lib_.file("previews/host.png"));
  // The path as written lies inside the library and only its target leaves it, so the answer is
  // the folder message and not the outside-the-vault one used for ../ and absolute paths.
  EXPECT_EQ(data_url_error("previews/host.png"), folders);
  // A link between the image folders is followed.
  fs::create_symlink(lib_.file(item.thumbnail_path), lib_.file("previews/linked.png"));
  EXPECT_EQ(data_url("previews/linked.png"),
            json_text("data:image/png;base64," + media_commands::base64_encode(png)));
  // A pipe is no file (and is not waited on).
  ASSERT_EQ(::mkfifo(lib_.file("previews/pipe.png").c_str(), 0600), 0);
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test here.
  EXPECT_EQ(data_url_error("previews/pipe.png"), "Vault asset is not a file");
}

TEST_F(MediaCommands, CopyPutsTheItemsPictureOnTheClipboard) {
  EXPECT_FALSE(clipboard());
  Nibbet raster = item_with_original(rgba_png(kPixels, 3, 2));
  ASSERT_TRUE(lib_.core().delete_nibbet_with_policy(raster.id, 30));  // the trash copies too
  EXPECT_EQ(ok("copy_nibbet_image", id_args(raster)), "null");
  auto copied = clipboard();
  ASSERT_TRUE(copied);
  // The copied PNG is decoded and not compared byte by byte, so it may be encoded differently as
  // long as the pixels agree. Half-transparent ones such as 10, 20, 30, 40 must keep their exact
  // colour values.
  auto pixels = media_commands::decode_clipboard_image(*copied);
  ASSERT_TRUE(pixels) << pixels.error();
  EXPECT_EQ(pixels->width, 3u);
  EXPECT_EQ(pixels->rgba, kPixels);

  // An SVG item: its stored 1600 preview, never the SVG text.
  ItemSpec svg_spec;
  svg_spec.mime_type = "image/svg+xml";
  Nibbet svg = item_with_original("<svg xmlns=\"http://www.w3.org/2000/svg\"/>", svg_spec);
  // The size and colours differ from the raster picture copied before, so a clipboard left
  // unchanged could not pass.
  const std::vector<std::uint8_t> preview = {1, 2, 3, 255, 4, 5, 6, 7};
  std::ofstream(lib_.file(*svg.preview_path), std::ios::binary) << rgba_png(preview, 2, 1);
  EXPECT_EQ(ok("copy_nibbet_image", id_args(svg)), "null");
  auto svg_pixels = media_commands::decode_clipboard_image(clipboard().value_or(""));
  ASSERT_TRUE(svg_pixels) << svg_pixels.error();
  EXPECT_EQ(svg_pixels->rgba, preview);

  // Failures arrive as their own texts and leave the clipboard alone.
  EXPECT_EQ(error("copy_nibbet_image", R"({"id":"no-such-item"})"), "Nibbet was not found");
  Nibbet broken = item_with_original("no picture here");
  EXPECT_EQ(error("copy_nibbet_image", id_args(broken)),
            "image processing error: the image format is not supported");
  Nibbet missing = lib_.add({});
  // The record stays while its file is gone, which separates this error from the unknown id above.
  fs::remove(lib_.file(missing.original_path));
  EXPECT_EQ(error("copy_nibbet_image", id_args(missing)), "No such file or directory");
  EXPECT_EQ(error("copy_nibbet_image", "{}"),
            "invalid args `id` for command `copy_nibbet_image`: command copy_nibbet_image missing "
            "required key id");
  // After the four failed copies the clipboard still holds the SVG item's preview, the last
  // picture copied successfully.
  EXPECT_EQ(media_commands::decode_clipboard_image(clipboard().value_or(""))->rgba, preview);
}

TEST_F(MediaCommands, PreviewAndMediaInformationCommandsAnswerTheirRecords) {
  ItemSpec svg_spec;
  svg_spec.mime_type = "image/svg+xml";
  svg_spec.width = 30;
  svg_spec.height = 20;
  Nibbet svg = lib_.add(svg_spec);
  std::ofstream(lib_.file(*svg.preview_path), std::ios::binary) << rgba_png(kPixels, 3, 2);
  // The request below asks for an edge of 1200 and is answered with the 1600 tier, whose file was
  // stored above.
  const std::string expected =
      fmt::format(R"({{"relativePath":"{}","tier":1600}})", *svg.preview_path);
  // Leaving repair out, null and false must all give the same answer. The length of the fragment
  // makes each request id distinct: r-0, r-14 and r-15.
  for (const char* repair : {"", R"(,"repair":null)", R"(,"repair":false)"}) {
    EXPECT_EQ(
        ok("ensure_svg_preview", fmt::format(R"({{"id":"{}","maxEdge":1200,"requestId":"r-{}"{}}})",
                                             svg.id, std::strlen(repair), repair)),
        expected)
        << repair;
  }
  // A negative number and a quoted one fail while the arguments are parsed, so the message names
  // maxEdge. Zero parses and is refused later by the command itself, with a different text.
  for (const char* edge : {"-1", R"("1200")"}) {
    const std::string text =
        error("ensure_svg_preview",
              fmt::format(R"({{"id":"{}","maxEdge":{},"requestId":"e"}})", svg.id, edge));
    EXPECT_TRUE(text.starts_with("invalid args `maxEdge` for command `ensure_svg_preview`: "))
        << text;
  }
  EXPECT_EQ(error("ensure_svg_preview",
                  fmt::format(R"({{"id":"{}","maxEdge":0,"requestId":"e"}})", svg.id)),
            "invalid input: Invalid SVG preview request");
  Nibbet raster = lib_.add({});
  EXPECT_EQ(error("ensure_svg_preview",
                  fmt::format(R"({{"id":"{}","maxEdge":10,"requestId":"e"}})", raster.id)),
            "invalid input: Nibbet is not an SVG");

  // The size is the 30 x 20 given in the item's spec, not the 3 x 2 of the picture written as its
  // preview. The comparison is exact, so it also fixes the order of the keys.
  EXPECT_EQ(ok("get_nibbet_media_info", id_args(svg)),
            R"({"kind":"vector","width":30,"height":20,"warnings":[]})");
  EXPECT_EQ(ok("get_nibbet_media_info", id_args(raster)),
            R"({"kind":"raster","width":100,"height":100,"warnings":[]})");
  EXPECT_EQ(error("get_nibbet_media_info", R"({"id":"gone"})"), "Nibbet was not found");
}

}  // namespace
}  // namespace nibbet::desktop::testing
