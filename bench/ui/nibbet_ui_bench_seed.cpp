// Fills a library with many items quickly, for the browser benchmark of the
// gallery: a few dozen generated photographs go through the real import
// (files, thumbnails, previews, palettes), then every further item gets its
// own asset row whose files are hard links to one of those pictures' files
// under the new asset's names, with its own id and content key, the copied
// palette, and its own capture time. The rows go in through the core's own
// record inserts in one transaction, so the native side serves them exactly
// as imported ones, and every card fetches a thumbnail URL of its own.
//
//   nibbet-ui-bench-seed [ITEMS]   (the library: NIBBET_APP_DATA_DIR; 20000)
//
// Prints one JSON object: {"items":N,"frames":N,"imported":N,"seconds":S}.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "bench_photos.hpp"
#include "nibbet/base/clock.hpp"
#include "nibbet/base/hashing.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/import.hpp"
#include "nibbet/store/nibbets.hpp"
#include "nibbet/store/palette_jobs.hpp"

namespace fs = std::filesystem;
using namespace nibbet;

namespace {

constexpr int kDefaultItems = 20'000;
constexpr int kPictures = 32;
constexpr int kFrames = 12;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "nibbet-ui-bench-seed: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
void must(Status s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().message()));
}

struct Picture {
  Nibbet item;
  std::vector<PaletteColor> palette;
};

// The path of `rel` with its file name's stem replaced by `id`.
std::string renamed(const std::string& rel, const std::string& id) {
  fs::path p(rel);
  return (p.parent_path() / (id + p.extension().string())).generic_string();
}

void link_file(const AppPaths& paths, const std::string& from, const std::string& to) {
  fs::path src = must(paths.resolve_relative_path(from), "source path");
  fs::path dst = paths.root() / to;
  std::error_code ec;
  fs::create_hard_link(src, dst, ec);
  if (ec) fs::copy_file(src, dst, ec);
  if (ec) die(fmt::format("{}: {}", dst.string(), ec.message()));
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : kDefaultItems;
  if (items < kPictures) die(fmt::format("at least {} items", kPictures));
  const auto t0 = std::chrono::steady_clock::now();
  if (!thumbnails::ensure_vips()) die("libvips did not start");
  NibbetCore core = must(NibbetCore::open(), "open the library");
  const AppPaths& paths = core.paths();

  std::vector<std::string> frames;
  frames.push_back(must(core.default_frame_id(), "default frame"));
  for (int i = 1; i <= kFrames; ++i) {
    frames.push_back(must(core.create_frame(std::nullopt, fmt::format("Board {}", i)), "frame").id);
  }

  // Landscape, portrait and square pictures, mostly JPEG, without grain so
  // that their PNG thumbnails stay the size of ordinary photographs' ones.
  const fs::path scratch = paths.temp() / ("ui-bench-" + ids::random_alnum(8));
  fs::create_directories(scratch);
  std::vector<Picture> pictures;
  for (int i = 0; i < kPictures; ++i) {
    const int shape = i % 3;
    const int w = shape == 0 ? 960 : shape == 1 ? 640 : 800;
    const int h = shape == 0 ? 640 : shape == 1 ? 960 : 800;
    const bool jpeg = i % 4 != 3;
    const fs::path file = scratch / fmt::format("picture-{}.{}", i, jpeg ? "jpg" : "png");
    bench::write_photo(file, w, h, 1000 + i, jpeg, 0.0);
    Nibbet item = must(core.import_image(frames[i % frames.size()], file, std::nullopt), "import");
    auto palette = must(core.get_nibbet_palette(item.id), "palette");
    pictures.push_back({std::move(item), std::move(palette.colors)});
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);

  // The files first, then every row in one transaction.
  struct Planned {
    StoredAsset asset;
    const Picture* from;
  };
  std::vector<Planned> planned;
  planned.reserve(static_cast<std::size_t>(items - kPictures));
  for (int k = kPictures; k < items; ++k) {
    const Picture& from = pictures[static_cast<std::size_t>(k % kPictures)];
    const Nibbet& src = from.item;
    StoredAsset a;
    a.id = ids::new_uuid_v4();
    a.original_path = renamed(src.original_path, a.id);
    a.thumbnail_path = renamed(src.thumbnail_path, a.id);
    if (src.preview_path) a.preview_path = renamed(*src.preview_path, a.id);
    link_file(paths, src.original_path, a.original_path);
    link_file(paths, src.thumbnail_path, a.thumbnail_path);
    if (src.preview_path) link_file(paths, *src.preview_path, *a.preview_path);
    a.mime_type = src.mime_type;
    a.width = src.width;
    a.height = src.height;
    a.file_size = src.file_size;
    // The content key must be unique per asset; these share bytes on purpose.
    a.sha256 = hashing::sha256_hex(fmt::format("{}:{}", src.sha256.value_or(""), k));
    a.perceptual_hash = src.perceptual_hash;
    a.palette = from.palette;
    planned.push_back({std::move(a), &from});
  }

  {
    ConnGuard conn = must(core.conn(), "lock");
    db::Transaction tx = must(db::Transaction::begin(*conn), "begin");
    // Capture times a few minutes apart, older than the imported pictures,
    // so the newest-first order is stable and pages never overlap.
    const auto start = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(1));
    int k = kPictures;
    for (const Planned& p : planned) {
      must(nibbets::insert_asset_record(*conn, p.asset), "asset row");
      NewNibbetAsset in;
      in.title = fmt::format("Picture {:05}", k);
      in.captured_from = "local_import";
      const std::string& frame = frames[static_cast<std::size_t>(k) % frames.size()];
      Nibbet n = nibbets::nibbet_from_asset(frame, in, p.asset);
      n.captured_at = clock::rfc3339(start - std::chrono::minutes(7) * k);
      n.created_at = n.captured_at;
      n.updated_at = n.captured_at;
      must(nibbets::insert_nibbet_record(*conn, n), "item row");
      ++k;
    }
    must(tx.commit(), "commit");
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"items\":%d,\"frames\":%zu,\"imported\":%d,\"seconds\":%.1f}\n", items,
              frames.size(), kPictures, seconds);
  return 0;
}
