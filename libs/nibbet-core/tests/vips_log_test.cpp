// libvips' GLib messages reach our log instead of standard error.

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "nibbet/base/logging.hpp"
#include "nibbet/media/thumbnails.hpp"

namespace nibbet {
namespace {

// Sends messages through `g_log` under the VIPS domain, so no real image failure is needed. The
// library and our log are set up before any message is sent.
TEST(VipsLog, WarningsAndErrorsOfTheImageLibraryGoToOurLog) {
  ASSERT_TRUE(thumbnails::ensure_vips());
  logging::install(logging::Target::Stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  g_log("VIPS", G_LOG_LEVEL_WARNING, "%s", "tile cache ran dry");
  g_log("VIPS", G_LOG_LEVEL_CRITICAL, "%s", "vips_image_get: assertion failed");
  g_log("VIPS", G_LOG_LEVEL_INFO, "%s", "chatter");
  g_log("VIPS", G_LOG_LEVEL_DEBUG, "%s", "chatter");
  // Lines still waiting in the log must be written out before the captured text is taken.
  logging::flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(R"(WARN image library warning domain=VIPS message="tile cache ran dry")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(ERROR image library error domain=VIPS message="vips_image_get: )"),
            std::string::npos)
      << out;
  // Info and debug share one text, so a single search shows that both were dropped.
  EXPECT_EQ(out.find("chatter"), std::string::npos);
  // GLib's default handler would have written the warnings here.
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace nibbet
