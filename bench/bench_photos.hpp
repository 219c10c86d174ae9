#pragma once
// Generated photographs for the benchmarks that import real pictures.

#include <vips/vips.h>

#include <filesystem>

namespace nibbet::bench {

// Smooth colour fields with fine grain, like a photograph: noise at a tenth
// of the size, enlarged, plus full-size grain (sigma `grain_sigma`; none compresses
// far better, as smooth pictures do).
inline void write_photo(const std::filesystem::path& path, int w, int h, int seed, bool jpeg,
                        double grain_sigma = 6.0) {
  VipsImage *small = nullptr, *big = nullptr, *grain = nullptr, *sum = nullptr, *out = nullptr;
  VipsImage* bands[3];
  for (int b = 0; b < 3; ++b) {
    vips_gaussnoise(&bands[b], w / 10 + 1, h / 10 + 1, "mean", 128.0 + b * 10 - seed % 7, "sigma",
                    60.0, "seed", seed * 3 + b, nullptr);
  }
  vips_bandjoin(bands, &small, 3, nullptr);
  vips_resize(small, &big, 10.0, "kernel", VIPS_KERNEL_LINEAR, nullptr);
  vips_gaussnoise(&grain, big->Xsize, big->Ysize, "mean", 0.0, "sigma", grain_sigma, "seed", seed,
                  nullptr);
  vips_add(big, grain, &sum, nullptr);
  VipsImage* cropped = nullptr;
  vips_crop(sum, &cropped, 0, 0, w, h, nullptr);
  vips_cast_uchar(cropped, &out, nullptr);
  if (jpeg) {
    vips_jpegsave(out, path.c_str(), "Q", 90, nullptr);
  } else {
    vips_pngsave(out, path.c_str(), nullptr);
  }
  for (VipsImage* i : {bands[0], bands[1], bands[2], small, big, grain, sum, cropped, out}) {
    g_object_unref(i);
  }
}

}  // namespace nibbet::bench
