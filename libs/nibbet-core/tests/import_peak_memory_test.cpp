// The peak memory of importing one file, measured from outside: a process of
// its own imports each kind of decoder bomb (and a large picture that is
// accepted), and the whole process must stay under the bound whatever the
// file holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include <string>
#include <vector>

#include "nibbet/base/spawn.hpp"
#include "nibbet/testing/files.hpp"
#include "nibbet/testing/media_pictures.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;

// 600 MiB for the whole process: the importer's own decoding limit is 512 MiB, which leaves 88 MiB
// for the program, its libraries and the database.
constexpr long kBoundKib = 600 * 1024;

// The peak starts at -1, so a child that never started or printed no peak line fails the check for
// a positive peak instead of passing as a very small one.
struct ProbeRun {
  long peak_kib = -1;
  std::string outcome;
};

// The peak of a process only ever rises, so each import gets a fresh process; otherwise one case's
// peak would be carried into the next.
ProbeRun import_in_own_process(const fs::path& library, const fs::path& file) {
  spawn::Options o;
  o.program = NIBBET_IMPORT_PROBE;
  o.args = {library.native(), file.native()};
  o.out = spawn::Stdio::pipe();
  o.err = spawn::Stdio::inherit();
  auto child = spawn::start(o);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  std::string out;
  char buf[4096];
  // The pipe is drained to its end before the wait: a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  EXPECT_TRUE(child->wait().value().success()) << out;
  ProbeRun r;
  const auto peak = out.find("peak_kib=");
  // Nine is the length of "peak_kib="; std::stol stops at the line break after the number.
  if (peak != std::string::npos) r.peak_kib = std::stol(out.substr(peak + 9));
  // If the peak line is missing, this search starts at npos, finds nothing, and the outcome stays
  // empty.
  const auto line = out.find('\n', peak);
  // The outcome is what follows the first line: "peak_kib=1234\nok\n" leaves "ok\n", and the loop
  // below trims it to "ok".
  if (line != std::string::npos) r.outcome = out.substr(line + 1);
  while (!r.outcome.empty() && r.outcome.back() == '\n') r.outcome.pop_back();
  return r;
}

// Saves an all-black picture as a progressive file: 5000 x 5000 x 3 is 75 MB of samples once
// decoded, within the limit, while the file itself stays small.
std::string large_progressive_jpeg() {
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, 5000, 5000, "bands", 3, nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(vips_jpegsave_buffer(black, &buf, &len, "interlace", TRUE, nullptr), 0);
  g_object_unref(black);
  // The bytes are copied out because the buffer belongs to GLib and must be released with g_free.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

TEST(ImportPeakMemory, EveryKindOfDecoderBombStaysUnderTheBound) {
  testing::TempDir dir("nibbet-peak");
  ASSERT_TRUE(thumbnails::ensure_vips());
  // The table below encodes a picture with vips in this process, so vips must be running first.
  struct Case {
    std::string name;
    std::string bytes;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"progressive jpeg coefficients", testing::jpeg_claiming(13000, 13000, true), false},
      {"lossless webp frames", testing::webp_claiming(11000, 11000), false},
      {"interlaced png frame", testing::png_claiming(9000, 9000, true), false},
      {"png claiming 10 gigapixels", testing::png_claiming(100000, 100000), false},
      {"gif screen", std::string("GIF89a\xFF\xFF\xFF\xFF\x00\x00\x00", 13), false},
      {"large progressive jpeg", large_progressive_jpeg(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "picture";
    testing::write_file(file, c.bytes);
    const auto run = import_in_own_process(dir.path() / "library", file);
    EXPECT_GT(run.peak_kib, 0);
    EXPECT_LT(run.peak_kib, kBoundKib);
    if (c.accepted) {
      EXPECT_EQ(run.outcome, "ok");
    } else {
      EXPECT_NE(run.outcome.find("exceeds the 512 MiB decoding limit"), std::string::npos)
          << run.outcome;
    }
  }
  // A 3 GB file (sparse: it takes no disk) behind a valid 10 x 10 header is
  // judged before it is read.
  const fs::path sparse = dir.path() / "sparse.png";
  testing::write_file(sparse, testing::png_claiming(10, 10));
  // Growing the file with truncate adds a hole, not data. The shift is done in off_t because 3 <<
  // 30 overflows a 32-bit int; it gives 3221225472 bytes, the 3072 MiB of the expected message.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{3} << 30), 0);
  const auto run = import_in_own_process(dir.path() / "library", sparse);
  // A far tighter bound than for the bombs: reading even a small part of the 3 GB into memory
  // would break it.
  EXPECT_LT(run.peak_kib, 64 * 1024);
  EXPECT_NE(run.outcome.find("image file of 3072 MiB exceeds the 512 MiB decoding limit"),
            std::string::npos)
      << run.outcome;
}

}  // namespace
}  // namespace nibbet
