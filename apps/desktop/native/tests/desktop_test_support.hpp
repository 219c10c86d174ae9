#pragma once
// The real dispatcher behind a real loopback shell on 127.0.0.1, on a library
// in a temporary folder, and a client that invokes commands as the page does.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "library_fixture.hpp"
#include "nibbet/desktop/blocking_pool.hpp"
#include "nibbet/desktop/dispatcher.hpp"
#include "nibbet/desktop/state.hpp"
#include "nibbet/shell/loopback_shell.hpp"

namespace nibbet::desktop::testing {

inline constexpr std::string_view kToken = "desktop-test-token-0123456789";

struct Answer {
  int status = 0;
  std::string body;
};

// Sends POST /__nibbet/invoke/NAME with the token, as the bridge does.
inline Answer invoke_at(std::uint16_t port, std::string_view command, std::string_view args,
                        std::string_view token = kToken) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-Nibbet-Token", std::string(token));
  auto res = client.Post(std::string("/__nibbet/invoke/") + std::string(command), headers,
                         std::string(args), "application/json");
  if (!res) return {0, "no answer"};
  return {res->status, res->body};
}

// Like the page's encodeURIComponent: everything but the unreserved characters.
inline std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The JSON string of an error text, as the shell answers it.
inline std::string json_text(std::string_view text) {
  return json::dump(json::ordered(std::string(text)));
}

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_unique<NibbetState>(lib_.core());
    pool_ = std::make_unique<BlockingPool>();
    dispatcher_ = std::make_unique<Dispatcher>(*state_, *pool_);
    shell::ShellOptions options;
    options.token = std::string(kToken);
    options.library_root = lib_.root();
    options.invoke = [this](std::string c, std::string a, shell::Reply r) {
      (*dispatcher_)(std::move(c), std::move(a), std::move(r));
    };
    shell_ = std::make_unique<shell::LoopbackShell>(std::move(options));
    ASSERT_TRUE(shell_->start());
  }
  void TearDown() override {
    shell_->stop();
    pool_.reset();
  }

  Answer invoke(std::string_view command, std::string_view args = "{}") {
    return invoke_at(shell_->port(), command, args);
  }
  // The reply of a call that must succeed.
  std::string ok(std::string_view command, std::string_view args = "{}") {
    Answer a = invoke(command, args);
    EXPECT_EQ(a.status, 200) << command << " " << args << ": " << a.body;
    return a.body;
  }
  // The error text of a call that must fail.
  std::string error(std::string_view command, std::string_view args = "{}") {
    Answer a = invoke(command, args);
    EXPECT_EQ(a.status, 400) << command << " " << args << ": " << a.body;
    auto parsed = nlohmann::json::parse(a.body, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : a.body;
  }

  nibbet::testing::Library lib_;
  std::unique_ptr<NibbetState> state_;
  std::unique_ptr<BlockingPool> pool_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<shell::LoopbackShell> shell_;
};

// A folder of stub programs put first on PATH: each records its arguments,
// one per line, in `calls` and exits with the status in its `.status` file.
class StubPrograms {
 public:
  explicit StubPrograms(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const char* path = std::getenv("PATH");
    saved_ = path ? path : "";
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StubPrograms() { ::setenv("PATH", saved_.c_str(), 1); }

  void add(const std::string& name, int status = 0) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                     << "{ echo \"" << name
                     << "\"; for a in \"$@\"; do echo \"$a\"; done; echo --; } >> '"
                     << (dir_ / "calls").string() << "'\n"
                     << "exit " << status << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  std::string calls() const { return nibbet::testing::read_file(dir_ / "calls"); }

 private:
  std::filesystem::path dir_;
  std::string saved_;
};

}  // namespace nibbet::desktop::testing
