// The application as the build lays it out: nibbet-desktop, started from the
// build tree on a fresh HOME as `make run` starts it, installs the browser's
// native-messaging manifest, and the host that manifest names is the built
// one, beside the desktop, and answers the browser's ping.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_session.hpp"
#include "nibbet/base/json.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Checks `done` until it holds; the bound only ends a hang.
bool eventually(const std::function<bool()>& done) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// nibbet-desktop in its loopback shell, its output in a log file; ended with
// SIGTERM, as a user's interrupt ends it.
class StartedDesktop {
 public:
  StartedDesktop(const fs::path& home, const fs::path& log) : log_(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> argv_text{NIBBET_DESKTOP_EXE};
    // Only what `make run` sets on a machine without a display; the default
    // library and the browser's folders land in the temporary HOME.
    std::vector<std::string> env_text{"HOME=" + home.string(), "NIBBET_SHELL=loopback",
                                      "NIBBET_SHELL_PORT=0", "NO_COLOR=1"};
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, NIBBET_DESKTOP_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      pid_ = -1;
    }
  }

  StartedDesktop(const StartedDesktop&) = delete;
  StartedDesktop& operator=(const StartedDesktop&) = delete;

  ~StartedDesktop() {
    if (pid_ <= 0) return;
    if (!exited_) {
      ::kill(pid_, SIGTERM);
      reap(0);
    }
    EXPECT_TRUE(WIFEXITED(status_) && WEXITSTATUS(status_) == 0)
        << "desktop status " << status_ << "\n"
        << log();
  }

  // Whether the loopback shell is up (it starts after the manifest is
  // written), or the desktop has ended.
  bool listening_or_ended() {
    if (pid_ <= 0 || exited_ || reap(WNOHANG)) return true;
    return log().find("loopback shell listening") != std::string::npos;
  }
  bool running() const { return pid_ > 0 && !exited_; }
  std::string log() const { return read_text(log_); }

 private:
  bool reap(int flags) {
    pid_t got;
    while ((got = ::waitpid(pid_, &status_, flags)) < 0 && errno == EINTR) {
    }
    if (got == pid_) exited_ = true;
    return exited_;
  }

  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
};

class AppLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nibbet-app-layout-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(AppLayoutTest, DesktopStartInstallsManifestNamingTheBuiltHostWhichAnswersPing) {
  const fs::path home = dir_ / "home";
  const fs::path manifest_file =
      home / ".config/google-chrome/NativeMessagingHosts/com.tamsork.nibbet.json";
  {
    StartedDesktop desktop(home, dir_ / "desktop.log");
    ASSERT_TRUE(eventually([&] { return desktop.listening_or_ended(); }));
    ASSERT_TRUE(desktop.running()) << desktop.log();
    ASSERT_TRUE(fs::is_regular_file(manifest_file)) << desktop.log();
  }

  auto manifest = json::sorted::parse(read_text(manifest_file));
  EXPECT_EQ(manifest.value("name", ""), "com.tamsork.nibbet");
  EXPECT_EQ(manifest.value("type", ""), "stdio");
  const fs::path host = manifest.value("path", "");
  ASSERT_TRUE(host.is_absolute()) << manifest.dump();
  ASSERT_TRUE(fs::exists(host)) << host;
  EXPECT_EQ(fs::canonical(host), fs::canonical(NIBBET_HOST_EXE));
  EXPECT_EQ(host.parent_path(), fs::canonical(NIBBET_DESKTOP_EXE).parent_path());

  // The browser starts what the manifest names; the handshake goes through it.
  testing::HostSession session(home / "Library/Application Support/Nibbet", {}, host.string());
  auto pong = session.send({{"type", "ping"},
                            {"requestId", "layout"},
                            {"protocolVersion", 2},
                            {"minimumProtocolVersion", 1}});
  EXPECT_EQ(pong.value("type", ""), "pong") << session.last_reply_text();
  EXPECT_EQ(pong.value("ok", false), true) << session.last_reply_text();
  EXPECT_EQ(pong.value("compatible", false), true) << session.last_reply_text();
}

}  // namespace
}  // namespace nibbet
