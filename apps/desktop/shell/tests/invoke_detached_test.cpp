// The asynchronous answer path the window uses: every call gets exactly one
// outcome, whichever thread answers and however the handler ends.
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "nibbet/shell/bridge.hpp"

namespace nibbet::shell {
namespace {

// Blocks in get() until the callback has run, so a handler without an outcome hangs the test
// instead of failing it. The count is raised before set_value, which makes it visible here even
// when another thread answered.
Outcome run(const InvokeHandler& handler) {
  std::promise<Outcome> promise;
  auto future = promise.get_future();
  int calls = 0;
  detail::invoke_detached(handler, "cmd", "{}", [&](Outcome o) {
    ++calls;
    promise.set_value(std::move(o));
  });
  auto outcome = future.get();
  EXPECT_EQ(calls, 1);
  return outcome;
}

TEST(InvokeDetached, EveryWayAHandlerEndsGivesOneOutcome) {
  auto answered = run([](std::string, std::string args, Reply reply) {
    reply.ok(args);
    reply.error("second answers are ignored");
  });
  EXPECT_EQ(answered.kind, Outcome::Kind::Ok);
  EXPECT_EQ(answered.text, "{}");

  auto dropped = run([](std::string, std::string, Reply) {});
  EXPECT_EQ(dropped.kind, Outcome::Kind::Error);
  EXPECT_EQ(dropped.text, "command cmd ended without a reply");

  auto thrown = run([](std::string, std::string, Reply) { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.kind, Outcome::Kind::Error);
  EXPECT_EQ(thrown.text, "command cmd failed: boom");

  // A null handler has a kind of its own, apart from the Error of a handler that ran and failed.
  EXPECT_EQ(run(nullptr).kind, Outcome::Kind::NotACommand);
}

TEST(InvokeDetached, AReplyHandedToAnotherThreadAnswersFromThere) {
  std::thread worker;
  // The handler may return before the worker answers; run() waits for the answer. The worker lives
  // outside the lambda so that it can be joined, since destroying a joinable thread ends the
  // process.
  auto outcome = run([&](std::string, std::string, Reply reply) {
    worker = std::thread([r = std::move(reply)]() mutable { r.ok("42"); });
  });
  worker.join();
  EXPECT_EQ(outcome.kind, Outcome::Kind::Ok);
  EXPECT_EQ(outcome.text, "42");
}

}  // namespace
}  // namespace nibbet::shell
