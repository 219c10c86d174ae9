// The worker client against fake workers: the `nibbet-host` script beside
// this executable, where the client looks for its worker, behaves as
// NIBBET_FAKE_WORKER_MODE says ("real" hands over to the worker test host).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "nibbet/base/json.hpp"
#include "nibbet/svg/worker.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its 300 by 150 size is what the real worker must report back, and its bytes must turn up
// unchanged in the staged source file.
const std::string kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="150"><rect width="300" height="150" fill="#123"/></svg>)";

// A file that does not exist reads as an empty string, which wait_for_pid relies on while the fake
// has not written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still holds its pid, so ESRCH shows that it was reaped as well.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Gives each test a folder of its own. Staging folders go into base_, while the fake's log lies
// beside it in root_, so the log never disturbs staging_empty. The mode and the log path reach the
// worker through the environment it inherits, so a test sets its mode before it calls render.
class SvgWorkerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nibbet-svg-client-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    base_ = root_ / "temp";
    fs::create_directories(base_);
    log_ = root_ / "fake.log";
    ::setenv("NIBBET_FAKE_LOG", log_.c_str(), 1);
    // The environment outlives a test, so the mode left by the previous one is replaced here.
    mode("real");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void mode(const char* m) { ::setenv("NIBBET_FAKE_WORKER_MODE", m, 1); }

  // Blocks until the rendering ends. The result owns its staging folder, so a caller that wants to
  // look at the files has to keep it alive.
  svg::Expected<svg_worker::RenderedSvg> render(std::vector<std::uint32_t> tiers = {640},
                                                svg_worker::CancelFlag cancel = nullptr) {
    return svg_worker::render_svg(kSvg, tiers, base_, cancel);
  }

  // Holds only after the results of earlier renderings have been released, since a living one
  // keeps its folder.
  bool staging_empty() const { return fs::is_empty(base_); }

  // The pid the sleeping fake wrote, once it is there.
  pid_t wait_for_pid() const {
    // 3000 rounds of 10 ms give a slow machine about 30 seconds before the wait is given up.
    for (int i = 0; i < 3000; ++i) {
      auto text = slurp(log_);
      // The closing newline marks a complete number. Without that check a half-written "12" of
      // "1234\n" could be taken for the pid.
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  fs::path root_, base_, log_;
};

TEST_F(SvgWorkerClient, RendersThroughTheRealWorkerAndRemovesTheStagingFolderOnRelease) {
  fs::path staging;
  {
    // The inner block ends the life of the result, so the path is copied out to check afterwards
    // that the folder has gone.
    auto r = render({640, 1600});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->output.width, 300);
    EXPECT_EQ(r->output.height, 150);
    EXPECT_EQ(r->output.tiers, (std::vector<std::uint32_t>{640, 1600}));
    staging = r->staging_folder();
    EXPECT_EQ(staging.parent_path(), base_);
    EXPECT_TRUE(std::regex_match(staging.filename().native(), std::regex("svg-[A-Za-z0-9]{6}")));
    auto png = r->png(1600);
    ASSERT_TRUE(png);
    EXPECT_TRUE(png->starts_with("\x89PNG"));
    // Tier 3200 was not asked for, so there is no such file, and the system's own error text comes
    // through as the message.
    auto missing = r->png(3200);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              SvgError::make(SvgErrorCode::SvgWorkerUnavailable, "No such file or directory"));
    // Ownership of the folder passes to the new object. The file must survive the move, and the
    // folder goes when the block ends.
    svg_worker::RenderedSvg moved = std::move(*r);
    EXPECT_TRUE(fs::exists(staging / "640.png"));
  }
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(staging_empty());
  EXPECT_EQ(svg_worker::waiters(), 0u);
}

TEST_F(SvgWorkerClient, TurnsEveryBrokenExchangeIntoAnError) {
  // Takes the expected text from the parser itself, so the cases check that the client passes on
  // its message unchanged. The text given must be one that the parser refuses, because error() is
  // read without a check.
  auto reader_message = [](std::string_view text) {
    return svg_worker::parse_response(text).error().message;
  };
  struct Case {
    const char* mode;
    SvgErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"crash", SvgErrorCode::SvgWorkerUnavailable, "SVG worker exited unexpectedly"},
      // A worker that renders a plain document was brought down by this one.
      {"crashdoc", SvgErrorCode::InvalidSvg, "This SVG could not be rendered"},
      {"exit1", SvgErrorCode::SvgWorkerUnavailable, "SVG worker exited unexpectedly"},
      {"unknown", SvgErrorCode::SvgWorkerUnavailable, "SVG worker exited unexpectedly"},
      {"empty", SvgErrorCode::SvgWorkerUnavailable, reader_message("")},
      {"noread", SvgErrorCode::SvgWorkerUnavailable, reader_message("")},
      {"oversized", SvgErrorCode::SvgWorkerUnavailable, "Oversized SVG worker response"},
      {"malformed", SvgErrorCode::SvgWorkerUnavailable, reader_message(R"({"result":"Ok"})")},
      {"fraction", SvgErrorCode::SvgWorkerUnavailable,
       reader_message(
           R"({"result":{"Ok":{"width":12.5,"height":1,"fingerprint":"x","warnings":[],"tiers":[640]}}})")},
      {"upper", SvgErrorCode::SvgWorkerUnavailable,
       reader_message(R"({"result":{"Err":{"code":"SVG_BUSY","message":"x"}}})")},
      {"err", SvgErrorCode::UnsupportedSvg, "No thanks"},
  };
  // The cases share one fixture and run in turn, so each must leave base_ empty and no waiter
  // behind before the next one starts.
  for (const auto& c : cases) {
    mode(c.mode);
    auto r = render();
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error(), SvgError::make(c.code, c.message)) << c.mode;
    // The equality above would also hold for two empty messages, for instance if the parser gave
    // none, so that is ruled out separately.
    EXPECT_FALSE(r.error().message.empty()) << c.mode;
    EXPECT_TRUE(staging_empty()) << c.mode;
    EXPECT_EQ(svg_worker::waiters(), 0u);
  }
  // 16,384 bytes is still a reply.
  mode("exact");
  auto r = render();
  ASSERT_TRUE(r) << r.error().message;
  // The width is 2 and not the 300 of kSvg, which shows that the fake's reply was read.
  EXPECT_EQ(r->output.width, 2);
}

TEST_F(SvgWorkerClient, SendsOneCompactRequestAndOneArgument) {
  mode("request");
  {
    // The source file lies in the staging folder, so it has to be read while the result is still
    // alive.
    auto r = render({640, 1600});
    ASSERT_TRUE(r) << r.error().message;
    const auto staging = r->staging_folder().native();
    // Compared byte for byte, so key order and the absence of spaces count too. The tiers stay in
    // the order they were passed.
    EXPECT_EQ(slurp(log_), R"({"input":")" + staging + R"(/source.svg","output":")" + staging +
                               R"(","tiers":[640,1600]})");
    EXPECT_EQ(slurp(r->staging_folder() / "source.svg"), kSvg);
  }
  mode("argv");
  ASSERT_TRUE(render());
  // The role, and the client the worker is to end with.
  EXPECT_EQ(slurp(log_), "2\n--render-svg\n" + std::to_string(::getpid()) + "\n");
}

TEST_F(SvgWorkerClient, StartsTheWorkerWithOnlyItsStandardStreamsAndDefaultSignals) {
  // A descriptor opened without close-on-exec, and a blocked signal, must
  // not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 must already be taken. Otherwise this one would be a standard stream, which
  // the worker is meant to have, and the check would prove nothing.
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  // A blocked signal mask is inherited across fork and exec unless it is reset on the way. The
  // same goes for an ignored signal, while a handler falls back to the default on exec.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ::signal(SIGPIPE, SIG_IGN);

  mode("fds");
  ASSERT_TRUE(render());
  EXPECT_EQ(slurp(log_), "0\n1\n2\n3\n");  // 3 is ls reading the folder
  mode("signals");
  ASSERT_TRUE(render());
  // glibc's posix_spawn leaves its own two internal signals (32 and 33)
  // ignored across the exec; every glibc program installs their handlers
  // again at start. Every other signal must be at its default.
  auto status = slurp(log_);
  // Two lines of 25 bytes each: an eight-byte label with its tab, 16 hex digits and a newline. The
  // digits of the second line therefore start at 25 + 8 = 33.
  ASSERT_EQ(status.size(), 50u) << status;
  EXPECT_EQ(status.substr(0, 25), "SigBlk:\t0000000000000000\n");
  const auto ignored = std::stoull(status.substr(33, 16), nullptr, 16);
  // Signal n is bit n - 1, so the mask 0x180000000 covers bits 31 and 32, that is signals 32 and
  // 33. An ignored SIGPIPE, signal 13, would leave 0x1000 and fail.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << status;

  // The mask belongs to the test's own thread, so it is put back for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
}

TEST_F(SvgWorkerClient, StartsTheWorkerUnderAMemoryCeiling) {
  mode("limits");
  ASSERT_TRUE(render());
  // "Max data size   <soft>   <hard>   bytes"
  std::istringstream line(slurp(log_));
  std::string max, data, size, soft, hard;
  // Reading by whitespace skips the three words of the label and the column padding. The hard
  // limit is checked too, since a soft limit alone could be raised again by the worker.
  line >> max >> data >> size >> soft >> hard;
  EXPECT_EQ(soft, std::to_string(svg_worker::kWorkerMemoryCeiling)) << line.str();
  EXPECT_EQ(hard, std::to_string(svg_worker::kWorkerMemoryCeiling)) << line.str();
}

// No cancel flag is given, so only the client's own time limit can end the call. By then the pid
// is in the log, and process_gone shows that the worker was both killed and waited for.
TEST_F(SvgWorkerClient, KillsAndReapsAWorkerThatRunsTooLong) {
  mode("sleep");
  auto r = render();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            SvgError::make(SvgErrorCode::SvgRenderTimeout, "SVG rendering exceeded five seconds"));
  pid_t pid = wait_for_pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(staging_empty());
}

TEST_F(SvgWorkerClient, CancelsBeforeStartingAndWhileRendering) {
  mode("sleep");
  // The flag is raised before the call, so the client has to notice it before it starts anything.
  // The missing log file is the evidence.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto r = render({640}, cancel);
  EXPECT_EQ(r.error(), SvgError::make(SvgErrorCode::SvgCancelled, "SVG rendering was cancelled"));
  EXPECT_FALSE(fs::exists(log_)) << "no worker was started";

  cancel->store(false);
  // Waiting for the pid first makes the cancellation arrive while a worker is running, and not
  // before the start as in the first half.
  std::thread stopper([&] {
    (void)wait_for_pid();
    cancel->store(true);
  });
  r = render({640}, cancel);
  stopper.join();
  EXPECT_EQ(r.error(), SvgError::make(SvgErrorCode::SvgCancelled, "SVG rendering was cancelled"));
  EXPECT_TRUE(process_gone(wait_for_pid()));
  EXPECT_TRUE(staging_empty());
}

TEST_F(SvgWorkerClient, RefusesATenthCallerAndLetsWaitingCallersCancel) {
  mode("sleep");
  std::vector<svg_worker::CancelFlag> flags;
  std::vector<std::thread> callers;
  // Sized before the threads start, so each caller writes to a slot of its own and the vector is
  // never moved under them.
  std::vector<SvgError> errors(9);
  for (int i = 0; i < 9; ++i) {
    flags.push_back(std::make_shared<std::atomic<bool>>(false));
    callers.emplace_back([&, i] {
      auto r = render({640}, flags[static_cast<std::size_t>(i)]);
      if (!r) errors[static_cast<std::size_t>(i)] = r.error();
    });
  }
  // All nine must be counted before the tenth call, or that one could still find a place and
  // block.
  for (int i = 0; i < 3000 && svg_worker::waiters() < 9; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(svg_worker::waiters(), 9u);
  pid_t pid = wait_for_pid();

  auto tenth = render();
  EXPECT_EQ(tenth.error(),
            SvgError::make(SvgErrorCode::SvgBusy, "SVG render queue is full. Try again shortly."));
  EXPECT_EQ(svg_worker::waiters(), 9u);
  // The size is judged before the queue.
  std::string huge(svg_worker::kMaxSvgBytes + 1, ' ');
  const std::uint32_t tiers[] = {640};
  // The text is one byte over the limit and the queue is still full, so SvgBusy here would mean
  // that the order of the checks had changed.
  EXPECT_EQ(svg_worker::render_svg(huge, tiers, base_, nullptr).error().code,
            SvgErrorCode::SvgTooLarge);

  // Every flag is raised before the first join, and the errors are read only after the last one,
  // when no thread writes to them any more.
  for (auto& f : flags) f->store(true);
  for (auto& t : callers) t.join();
  for (const auto& e : errors) {
    EXPECT_EQ(e, SvgError::make(SvgErrorCode::SvgCancelled, "SVG rendering was cancelled"));
  }
  EXPECT_EQ(svg_worker::waiters(), 0u);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(staging_empty());
}

// Shutting down and configuring the worker change the whole process for
// good, so those cases run in a child of their own.
class SvgWorkerClientProcessWide : public SvgWorkerClient {
 protected:
  void SetUp() override {
    // In this style the child starts the test program afresh and runs the case from its beginning,
    // including SetUp. It thus has its own root_ and inherits no threads from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SvgWorkerClient::SetUp();
  }
};

TEST_F(SvgWorkerClientProcessWide, ShutdownStopsTheRenderingAndEveryLaterOne) {
  mode("sleep");
  // The checks run in the child, where a failed expectation would not reach the parent, so they
  // are gathered in one bool and reported as exit code 0 or 1.
  EXPECT_EXIT(
      {
        std::optional<SvgError> error;
        std::thread caller([&] {
          // Runs in a second thread because render blocks, while the shutdown has to come from
          // outside once the worker has written its pid.
          auto r = render();
          if (!r) error = r.error();
        });
        pid_t pid = wait_for_pid();
        svg_worker::shutdown_worker();
        caller.join();
        const SvgError cancelled =
            SvgError::make(SvgErrorCode::SvgCancelled, "SVG rendering was cancelled");
        bool ok = error == cancelled && process_gone(pid) && staging_empty() &&
                  svg_worker::waiters() == 0;
        mode("real");
        auto later = render();
        ok = ok && !later && later.error() == cancelled;
        fs::remove_all(root_);  // the child's own fixture, which no TearDown sees
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SvgWorkerClientProcessWide, AConfiguredWorkerIsSetOnceAndStartedAsItIs) {
  // configure_worker returns nothing when it takes the path and hands the path back when one is
  // already set, so the second call gets /elsewhere returned and the first path stays. A path that
  // does not exist is accepted at this point and fails only when a rendering tries to start it.
  EXPECT_EXIT(
      {
        const fs::path gone = root_ / "missing" / "nibbet-host";
        bool ok = !svg_worker::configure_worker(gone).has_value();
        ok = ok && svg_worker::configure_worker("/elsewhere") == fs::path("/elsewhere");
        ok = ok && svg_worker::worker_path() == gone;
        auto r = render();
        ok = ok && !r && r.error().code == SvgErrorCode::SvgWorkerUnavailable &&
             r.error().message.starts_with("No such file or directory") && staging_empty();
        fs::remove_all(root_);  // the child's own fixture, which no TearDown sees
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SvgWorkerClient, FindsTheWorkerBesideTheExecutable) {
  auto p = svg_worker::worker_path();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->filename(), "nibbet-host");
  // Both sides are made canonical, so a symbolic link on the way to the build folder cannot make
  // equal folders look different.
  EXPECT_EQ(fs::canonical(p->parent_path()), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace nibbet
