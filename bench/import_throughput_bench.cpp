// The whole import (hash, copy, thumbnail, preview, palette, records) of a set
// of generated photographs, beside vipsthumbnail writing the same 640 and
// 1600 PNGs from the same files in the same run; the peak memory of two
// 8000 x 8000 JPEGs imported at once; palette extraction on a 640 thumbnail.
//
// NIBBET_BENCH_IMPORT_COUNT sets the number of files of each kind (24).

#include <sys/resource.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_harness.hpp"
#include "bench_photos.hpp"
#include "nibbet/base/ids.hpp"
#include "nibbet/core.hpp"
#include "nibbet/media/palette.hpp"
#include "nibbet/media/thumbnails.hpp"
#include "nibbet/store/import.hpp"

namespace fs = std::filesystem;
using namespace nibbet;

namespace {

// Generates photographs in a new temporary folder, then measures time, memory and palette
// extraction in turn. Both timed sides clear their own output folder before each run and read the
// same input files. The memory figure comes from a second process: main starts its own executable
// with --memory-child, which imports two files and prints its peak, and main reads that number
// back from a file. Targets and limits are printed beside the figures and do not change the exit
// code.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The batch import's shape: two workers, each taking the next file.
double import_all(const std::vector<fs::path>& files, const fs::path& root) {
  // Each run starts from an empty library, so no run meets the records of the one before. Creating
  // and opening the library come before t0 and are not timed.
  fs::remove_all(root);
  AppPaths paths(root);
  if (!paths.create_all()) std::abort();
  auto core = NibbetCore::from_paths(paths);
  if (!core) std::abort();
  std::atomic<std::size_t> next{0};
  const auto t0 = std::chrono::steady_clock::now();
  auto work = [&] {
    // The atomic increment hands each index to one worker, so no file is imported twice. With 48
    // files, indexes 48 and 49 are the ones that end the two workers.
    for (std::size_t i; (i = next++) < files.size();) {
      auto r = core->import_image({}, files[i], {});
      if (!r) {
        std::fprintf(stderr, "import failed: %s\n", r.error().message().c_str());
        std::abort();
      }
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  return seconds_since(t0);
}

double vipsthumbnail_all(const std::vector<fs::path>& files, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  std::string list;
  for (const auto& f : files) list += " '" + f.string() + "'";
  const auto t0 = std::chrono::steady_clock::now();
  // One process per size, so every file is opened twice on this side. vipsthumbnail puts the
  // file's base name in place of %s, and the size in the name (photo0_640.png, photo0_1600.png)
  // keeps the second pass from overwriting the first.
  for (const char* size : {"640", "1600"}) {
    const std::string cmd = std::string("vipsthumbnail -s ") + size + " -o '" + out.string() +
                            "/%s_" + size + ".png'" + list;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  return seconds_since(t0);
}

// The figure is a high-water mark that never falls, in KiB on Linux. For RUSAGE_CHILDREN it is the
// largest single child waited for, not the sum of them.
long peak_rss_kib(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// In a fresh process: two large JPEGs imported at once.
int memory_child(const fs::path& a, const fs::path& b, const fs::path& root) {
  AppPaths paths(root);
  if (!paths.create_all()) return 1;
  auto core = NibbetCore::from_paths(paths);
  if (!core) return 1;
  bool ok = true;
  std::thread t1([&] { ok &= core->import_image({}, a, {}).has_value(); });
  std::thread t2([&] { ok &= core->import_image({}, b, {}).has_value(); });
  t1.join();
  t2.join();
  // The parent reads this line as a bare number, so this function prints nothing else to stdout.
  std::printf("%ld\n", peak_rss_kib(RUSAGE_SELF));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before any photograph is generated, so the child's peak holds none of the benchmark's
  // other work.
  if (argc == 5 && std::string(argv[1]) == "--memory-child") {
    return memory_child(argv[2], argv[3], argv[4]);
  }
  if (!thumbnails::ensure_vips()) return 1;
  const char* env = std::getenv("NIBBET_BENCH_IMPORT_COUNT");
  // Unset gives 24; zero, a negative number or text that is no number is raised to 1.
  const int count = env ? std::max(1, std::atoi(env)) : 24;
  const fs::path dir = fs::temp_directory_path() / ("nibbet-import-bench-" + ids::random_alnum(8));
  fs::create_directories(dir / "in");

  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    files.push_back(dir / "in" / ("photo" + std::to_string(i) + ".jpg"));
    bench::write_photo(files.back(), 6000, 4000, i, true);
    files.push_back(dir / "in" / ("scan" + std::to_string(i) + ".png"));
    bench::write_photo(files.back(), 3000, 2000, 100 + i, false);
  }
  std::printf("import: %d JPEGs of 6000x4000 and %d PNGs of 3000x2000\n", count, count);

  // Warm the page cache for both sides, then alternate.
  vipsthumbnail_all(files, dir / "vt");
  std::vector<double> ours, theirs;
  for (int run = 0; run < 3; ++run) {
    // Comparison holds microseconds, hence the factor: 2.5 s becomes 2,500,000. The median of
    // three runs leaves out one slow run.
    ours.push_back(import_all(files, dir / "lib") * 1e6);
    theirs.push_back(vipsthumbnail_all(files, dir / "vt") * 1e6);
  }
  const bench::Comparison c{bench::median(ours), bench::median(theirs)};
  bench::report("whole import vs vipsthumbnail 640+1600", c, "vipsthumbnail");
  std::printf("  import / vipsthumbnail time: %.2f (target at most 1.30)\n",
              c.ours_us / c.baseline_us);

  // Memory: two 8000 x 8000 JPEGs at once.
  const fs::path big_a = dir / "in" / "big_a.jpg", big_b = dir / "in" / "big_b.jpg";
  bench::write_photo(big_a, 8000, 8000, 7, true);
  bench::write_photo(big_b, 8000, 8000, 8, true);
  const std::string vt = "vipsthumbnail -s 1600 -o '" + (dir / "vt").string() + "/%s_m.png' '" +
                         big_a.string() + "' '" + big_b.string() + "'";
  if (std::system(vt.c_str()) != 0) return 1;
  // Read before our own child is started below, as that child would then count among the children
  // too.
  const long vt_peak = peak_rss_kib(RUSAGE_CHILDREN);
  // The link is resolved here because the command runs through a shell, where /proc/self would
  // mean another process.
  const std::string child = "'" + fs::read_symlink("/proc/self/exe").string() +
                            "' --memory-child '" + big_a.string() + "' '" + big_b.string() + "' '" +
                            (dir / "memlib").string() + "' > '" + (dir / "peak").string() + "'";
  if (std::system(child.c_str()) != 0) return 1;
  long ours_peak = 0;
  std::ifstream(dir / "peak") >> ours_peak;
  // KiB to MiB: 524288 is printed as 512.0.
  std::printf("%-40s ours %10.1f MiB   vipsthumbnail %6.1f MiB   limit 1024 MiB\n",
              "peak memory, two 8000x8000 JPEGs", ours_peak / 1024.0, vt_peak / 1024.0);

  // Palette extraction on a 640 x 640 thumbnail, beside decoding that PNG.
  const fs::path thumb = dir / "thumb.png";
  bench::write_photo(thumb, 640, 640, 3, false);
  std::string png;
  {
    // The PNG is read into memory first, so the baseline below times decoding without the disk.
    std::ifstream in(thumb, std::ios::binary);
    png.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto image = thumbnails::decode_image(png);
  auto pixels = thumbnails::to_pixels(image.value()).value();
  const auto p = bench::compare([&] { (void)palette::extract(pixels.view()); },
                                [&] { (void)thumbnails::decode_image(png); }, 31);
  bench::report("palette of a 640x640 thumbnail", p, "PNG decode");
  std::printf("  palette median: %.2f ms\n", p.ours_us / 1000.0);
  fs::remove_all(dir);
  return 0;
}
