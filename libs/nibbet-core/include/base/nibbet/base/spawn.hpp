#pragma once
// The one way this code base starts a child process: posix_spawn, no shell,
// every descriptor but the three standard ones closed in the child, default
// signal dispositions and an empty signal mask in the child, optionally a
// process group of its own. `Child` owns the process: dropping it kills and
// reaps what is still running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/base/unique_fd.hpp"

namespace nibbet::spawn {

// What one standard stream of the child is connected to.
struct Stdio {
  enum class Kind : std::uint8_t { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // Kind::Fd: a descriptor of ours, duplicated into the child

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

struct Options {
  std::filesystem::path program;  // run as it is; never looked up on PATH
  std::vector<std::string> args;  // after argv[0], which is the program path
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  bool own_process_group = false;  // the child leads a new group; kill() signals the group
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by a signal
  int code = 0;         // exit code, or the signal number
  bool success() const { return exited && code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Our ends of the pipes asked for; -1 when none or already closed.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  void close_stdin();
  void close_stdout();

  // Writes everything to the child's standard input.
  Status write_stdin(std::string_view bytes);

  // Without blocking: the status once the child has ended, else nothing.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  Result<ExitStatus> wait();
  // SIGKILL to the child (its group, when it leads one). A child already
  // reaped is left alone.
  Status kill();

 private:
  friend Result<Child> start(const Options& options);
  void reset();  // closes our pipe ends, kills and reaps a running child
  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd in_, out_, err_;
  std::optional<ExitStatus> status_;
};

Result<Child> start(const Options& options);

// Writes to a pipe whose reader has gone fail with EPIPE instead of ending
// the process. Idempotent; spawning calls it.
void ignore_sigpipe();

}  // namespace nibbet::spawn
