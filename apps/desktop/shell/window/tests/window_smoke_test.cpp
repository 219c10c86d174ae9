// The real window under Xvfb: the embedded page loads, its theme is applied,
// the bridge makes its round trips, the policy holds, the asset protocol
// keeps to its scope, and the window has its overlay title bar, its minimum
// size and its icons. Skips when no X server or web view can be started; every
// wait is bounded, so a wedged window fails the test instead of hanging it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nibbet/shell/window.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit status, or -1 after killing a child that overran `limit`.
int wait_bounded(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

class Xvfb {
 public:
  // Empty display: it could not start.
  Xvfb() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1600x1100x24", "-nolisten",
                  "tcp", "-noreset"},
                 {"PATH=/usr/bin:/bin"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&p, 1, 15000) > 0) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (wait_bounded(pid_, 10s) < 0) ::waitpid(pid_, nullptr, WNOHANG);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A 1x1 PNG.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
    0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0xda, 0x63, 0xfc, 0xcf, 0xc0, 0x50, 0x0f, 0x00, 0x04, 0x85, 0x01, 0x80, 0x84, 0xa9,
    0x8c, 0x21, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_png(const fs::path& path) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
}

class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("nibbet-window-smoke-" + std::to_string(::getpid()));
    fs::remove_all(base);
    library = base / "library";
    fs::create_directories(library / "originals");
    write_png(library / "originals" / "ok.png");
    write_png(base / "outside.png");
    write_png(library / "nibbet.db");
    fs::create_symlink(base / "outside.png", library / "originals" / "link.png");
  }
  void TearDown() override { fs::remove_all(base); }

  // The exit status of one run; its report and screenshot land in `out`.
  int run_once(const std::string& display, const fs::path& out) {
    fs::create_directories(out);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      env.emplace_back(v);
    }
    env.push_back("DISPLAY=" + display);
    env.push_back("NO_AT_BRIDGE=1");
    env.push_back("GDK_BACKEND=x11");
    env.push_back("LIBGL_ALWAYS_SOFTWARE=1");
    env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
    pid_t pid = spawn({NIBBET_WINDOW_SMOKE, out.string(), library.string(),
                       (base / "outside.png").string(), (base / "webdata").string()},
                      env);
    if (pid < 0) return -2;
    return wait_bounded(pid, 90s);
  }

  static nlohmann::json read_report(const fs::path& out, const char* name = "report.json") {
    std::ifstream in(out / name);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  fs::path base, library;
};

TEST_F(WindowSmoke, PageLoadsThemedAndTheBridgeAndPolicyHold) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not start";

  fs::path first = base / "run1";
  int status = run_once(xvfb.display(), first);
  if (status == 77) GTEST_SKIP() << "no window or web view could be started";
  ASSERT_EQ(status, 0) << "the window did not finish its run (-1: killed after the time limit)";
  auto report = read_report(first);
  ASSERT_TRUE(report.is_object()) << "no report";

  EXPECT_EQ(report["bridge"], true);
  EXPECT_EQ(report["frame"], true) << "the page rendered its frame";
  EXPECT_EQ(report["size"], nlohmann::json({1360, 920}));
  EXPECT_EQ(report["preference"], "system");
  EXPECT_TRUE(report["theme"] == "light" || report["theme"] == "dark") << report["theme"];
  // The style sheet keys its colours on the theme the boot script set.
  EXPECT_EQ(report["background"],
            report["theme"] == "dark" ? "rgb(8, 10, 10)" : "rgb(244, 247, 242)");

  EXPECT_EQ(report["reply"], nlohmann::json({{"pong", 1}}));
  EXPECT_EQ(report["failure"], "it failed");
  EXPECT_EQ(report["refused"], "plugin:window|set_size not allowed");
  EXPECT_EQ(report["unlisten"], "function");
  EXPECT_EQ(report["events"], nlohmann::json::parse(R"([{"assets":["a"]}])"));
  EXPECT_EQ(report["messages"], nlohmann::json::parse(R"([{"step":0},{"step":1,"z":0,"a":0}])"));
  // Messages reach the page as their text was, keys in its order; the page's
  // arguments reach the command the same way.
  EXPECT_EQ(report["messageTexts"],
            nlohmann::json::parse(R"(["{\"step\":0}","{\"step\":1,\"z\":0,\"a\":0}"])"));
  EXPECT_EQ(report["verbatim"], R"({"b":1,"a":2,"b":3})");

  EXPECT_EQ(report["inlineRan"], false) << "an injected inline script ran";
  // Refused by the policy itself, not merely unreachable.
  auto violations = report["violations"].dump();
  EXPECT_NE(violations.find("script-src"), std::string::npos) << violations;
  EXPECT_NE(violations.find("img-src"), std::string::npos) << violations;
  auto images = report["images"];
  EXPECT_EQ(images["data"], true);
  EXPECT_EQ(images["blob"], true);
  EXPECT_EQ(images["library"], true);
  EXPECT_EQ(images["versioned"], true) << "a library file under a versioned URL";
  for (const char* refused : {"remote", "outside", "traversal", "symlink", "database"}) {
    EXPECT_EQ(images[refused], false) << refused;
  }
  EXPECT_TRUE(report["origin"].get<std::string>().starts_with("nibbet://localhost/"))
      << "the view navigated away: " << report["origin"];
  EXPECT_TRUE(fs::exists(first / "window.png"));
  EXPECT_EQ(report["shrunk"], nlohmann::json({960, 680})) << "smaller than the minimum size";

  // The overlay title bar: GTK draws the frame, no title bar takes room, and
  // the page's own window bar is what the screen shows at the top edge.
  auto native = read_report(first, "native.json");
  ASSERT_TRUE(native.is_object() && native.contains("controls")) << native;
  EXPECT_EQ(native["decorated"], true);
  EXPECT_TRUE(native["frame"].get<std::string>().starts_with("client-side")) << native["frame"];
  EXPECT_EQ(native["titleBar"], "hidden");
  EXPECT_EQ(native["size"], nlohmann::json({1360, 920}));
  EXPECT_EQ(native["view"], native["size"]) << "the page runs up to the window's top edge";
  EXPECT_EQ(native["topOnScreen"], native["topOfPage"]);
  // Close, minimize and maximize sit over the page's window bar, in the room
  // it keeps free for them at its left end, and are drawn on the screen.
  std::vector<std::string> names;
  for (const auto& control : native["controls"]) {
    names.push_back(control["name"]);
    auto box = control["box"];
    EXPECT_GE(box[0].get<int>(), 0) << control;
    EXPECT_LE(box[0].get<int>() + box[2].get<int>(), nibbet::shell::kWindowControlsWidth)
        << control;
    EXPECT_GE(box[1].get<int>(), 0) << control;
    EXPECT_LE(box[1].get<int>() + box[3].get<int>(), nibbet::shell::kWindowControlsBarHeight)
        << control;
    EXPECT_NE(control["onScreen"], control["page"]) << control << " is not drawn";
  }
  EXPECT_EQ(names, (std::vector<std::string>{"close", "minimize", "maximize"}));
  // The icons are the bundle's: the first the 32 x 32 default icon, with the
  // mark's transparent corner and light centre.
  EXPECT_EQ(native["icons"], nlohmann::json::parse("[[32,32],[128,128],[256,256]]"));
  EXPECT_EQ(native["iconCornerAlpha"], 0);
  EXPECT_EQ(native["iconCentre"], nlohmann::json({242, 247, 243}));
  // The run ended by the close button (the program clicks it), through the exit path.
  EXPECT_TRUE(fs::exists(first / "exit-requested"));

  fs::path artefacts = NIBBET_WINDOW_ARTEFACTS;
  fs::create_directories(artefacts);
  std::error_code ec;
  fs::copy_file(first / "window.png", artefacts / "window-smoke.png",
                fs::copy_options::overwrite_existing, ec);
  fs::copy_file(first / "frame.png", artefacts / "window-smoke-frame.png",
                fs::copy_options::overwrite_existing, ec);

  // The page stored a theme on its first run; local storage keeps it.
  fs::path second = base / "run2";
  ASSERT_EQ(run_once(xvfb.display(), second), 0);
  auto again = read_report(second);
  ASSERT_TRUE(again.is_object());
  EXPECT_EQ(again["preference"], "dark");
  EXPECT_EQ(again["theme"], "dark");
  EXPECT_EQ(again["background"], "rgb(8, 10, 10)");
}

}  // namespace
