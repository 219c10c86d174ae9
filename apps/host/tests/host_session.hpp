#pragma once
// One running nibbet-host with pipes on its standard streams, spoken to one
// framed message at a time, as the browser does.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nibbet/base/json.hpp"

namespace nibbet::testing {

class HostSession {
 public:
  // `program` is the host to start: the one this build made, unless a test
  // starts the one a manifest names.
  HostSession(const std::filesystem::path& library, std::vector<std::string> extra_env = {},
              std::string program = NIBBET_HOST_EXE) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The host's log goes where the test's own output goes.
    std::vector<std::string> argv_text{program, "chrome-extension://capture-test/"};
    // A clean environment: no proxy variables, nothing of the caller's library.
    std::vector<std::string> env_text{"NIBBET_APP_DATA_DIR=" + library.string(),
                                      "HOME=" + library.parent_path().string(), "NO_COLOR=1"};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      ::close(in[1]);
      ::close(out[0]);
      pid_ = -1;
      return;
    }
    in_ = in[1];
    out_ = out[0];
  }

  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  ~HostSession() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
    }
  }

  // Sends one message and reads its one reply; null when the host said nothing.
  json::sorted send(const json::sorted& message) { return send_text(message.dump()); }

  json::sorted send_text(const std::string& body) {
    if (pid_ < 0) return nullptr;
    std::string frame;
    auto length = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    frame += body;
    if (!write_all(frame)) return nullptr;
    std::string prefix = read_exactly(4);
    if (prefix.size() != 4) return nullptr;
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(prefix[i]);
    std::string reply = read_exactly(n);
    if (reply.size() != n) return nullptr;
    last_reply_text_ = reply;
    return json::sorted::parse(reply);
  }

  // The reply exactly as the host wrote it.
  const std::string& last_reply_text() const { return last_reply_text_; }

 private:
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "write to host: " << std::strerror(errno);
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string read_exactly(std::size_t n) {
    std::string out;
    char buffer[65536];
    while (out.size() < n) {
      pollfd p{out_, POLLIN, 0};
      // Generous: a capture under a loaded machine still answers well inside it.
      if (::poll(&p, 1, 60'000) <= 0) {
        ADD_FAILURE() << "the host did not answer";
        return out;
      }
      ssize_t got = ::read(out_, buffer, std::min(sizeof buffer, n - out.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ADD_FAILURE() << "the host closed its output";
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string last_reply_text_;
};

}  // namespace nibbet::testing
