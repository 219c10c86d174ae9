// The page's calls as the window reads them from its script messages, and the
// same calls through both shells: the loopback shell's request body and the
// window's message hand the command the arguments as the page wrote them.

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nibbet/shell/loopback_shell.hpp"
#include "nibbet/shell/window_routes.hpp"
#include "nibbet/testing/http_invoke.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet::shell {
namespace {

constexpr std::string_view kToken = "page-calls-token-0123456789";

std::string envelope(std::string_view command_json, std::string_view args_json) {
  return std::string(R"({"command":)") + std::string(command_json) + R"(,"args":)" +
         std::string(args_json) + "}";
}

TEST(PageCalls, OnlyAWellFormedCallIsRead) {
  struct Case {
    const char* what;
    std::string message;
    bool read;
  };
  const Case cases[] = {
      {"a call", envelope(R"("echo")", "{}"), true},
      {"keys in either order, others skipped", R"({"extra":[1],"args":{"a":1},"command":"echo"})",
       true},
      {"not JSON", R"({"command":"echo","args":{})", false},
      {"text after the call", envelope(R"("echo")", "{}") + " {}", false},
      {"not an object", R"(["echo",{}])", false},
      {"no arguments", R"({"command":"echo"})", false},
      {"no command", R"({"args":{}})", false},
      {"a command that is no string", envelope("1", "{}"), false},
      {"arguments that are no object", envelope(R"("echo")", "[1]"), false},
      {"the command twice", R"({"command":"echo","command":"fail","args":{}})", false},
      {"the arguments twice", R"({"command":"echo","args":{},"args":{"a":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = read_page_call(c.message);
    EXPECT_EQ(call.has_value(), c.read);
    if (call) {
      EXPECT_EQ(call->command, "echo");
    }
  }
}

TEST(PageCalls, BothShellsHandTheCommandTheArgumentsAsThePageWroteThem) {
  nibbet::testing::TempDir library("nibbet-page-calls");
  std::mutex mutex;
  std::vector<std::string> received;
  ShellOptions options;
  options.token = std::string(kToken);
  options.library_root = library.path();
  options.invoke = [&](std::string, std::string args, Reply reply) {
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(args));
    }
    reply.ok("null");
  };
  LoopbackShell loopback(std::move(options));
  auto started = loopback.start();
  ASSERT_TRUE(started) << started.error().message();

  // As deep as the command layer reads: the window's message is one deeper.
  std::string deepest = "{}";
  for (int i = 1; i < 128; ++i) deepest = R"({"a":)" + deepest + "}";
  const std::string cases[] = {
      R"({"id":"a","id":"b"})",                       // a key twice stays twice
      R"({"b":1,"a":{"d":[],"c":null}})",             // keys keep their order
      "{ \"n\" : 1.50e1 ,\n \"s\":\"\\u00e9\\/\" }",  // spacing, numbers and escapes as written
      deepest,
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.substr(0, 40));
    auto answer = nibbet::testing::invoke_at(loopback.port(), "echo", args, kToken);
    EXPECT_EQ(answer.status, 200) << answer.body;
    {
      std::lock_guard lock(mutex);
      ASSERT_FALSE(received.empty());
      EXPECT_EQ(received.back(), args) << "through the loopback shell";
    }
    auto call = read_page_call(envelope(R"("echo")", args));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->args_json, args) << "through the window";
  }
  loopback.stop();
}

}  // namespace
}  // namespace nibbet::shell
