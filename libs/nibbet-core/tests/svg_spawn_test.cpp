#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "nibbet/base/spawn.hpp"

namespace nibbet {
namespace {

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

TEST(Spawn, KillsTheWholeGroupOfAChildThatLeadsOne) {
  spawn::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "sleep 30 & echo $!; wait"};
  o.in = spawn::Stdio::null();
  o.out = spawn::Stdio::pipe();
  o.own_process_group = true;
  auto child = spawn::start(o);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  const pid_t grandchild = std::stoi(read_line(child->stdout_fd()));
  ASSERT_TRUE(child->kill());
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGKILL);
  // The grandchild was signalled with the group; init reaps it.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) ::usleep(10'000);
  EXPECT_NE(::kill(grandchild, 0), 0);
  // A reaped child is never signalled again: its pid may be someone else's.
  EXPECT_TRUE(child->kill());
}

TEST(Spawn, ReportsAProgramThatCannotStartAndReapsOnDrop) {
  spawn::Options o;
  o.program = "/nonexistent/program";
  auto missing = spawn::start(o);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io().os_errno, ENOENT);

  pid_t pid;
  {
    spawn::Options s;
    s.program = "/bin/sleep";
    s.args = {"30"};
    auto child = spawn::start(s);
    ASSERT_TRUE(child);
    pid = child->pid();
    auto state = child->try_wait();
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->has_value());
  }
  // Dropping the handle killed and reaped it: no zombie is left.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace nibbet
