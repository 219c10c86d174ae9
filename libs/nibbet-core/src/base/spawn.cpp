/*
 * Starts child processes with posix_spawn and manages their pipes, exit status and termination.
 * start() turns each standard stream's setting into a pair of ends through prepare(), spawns the
 * program, closes the child's ends in this process and moves ours into a Child. The Child owns the
 * process from then on: wait() or try_wait() reaps it and caches the status, and destroying or
 * overwriting a Child that is still running kills and reaps it first.
 */
#include "nibbet/base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

extern char** environ;

namespace nibbet::spawn {

namespace {

// The flag tells whether the number is an exit code or a signal: exit(3) gives {true, 3}, death by
// SIGKILL gives {false, 9}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// The descriptors of one standard stream: the child's side and ours. The
// child's side is either one we opened for it (closed after the spawn) or
// one the caller lent.
struct Ends {
  UniqueFd opened;
  // Stays -1 for an inherited stream, which makes start() skip the dup2 for it.
  int child = -1;
  UniqueFd ours;
};

Result<Ends> prepare(const Stdio& s, bool child_reads) {
  Ends e;
  switch (s.kind) {
    case Stdio::Kind::Inherit:
      break;
    case Stdio::Kind::Null: {
      e.opened = UniqueFd(::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (e.opened.get() < 0) return fail(IoError::from_errno(errno));
      e.child = e.opened.get();
      break;
    }
    case Stdio::Kind::Pipe: {
      int p[2];
      // Close-on-exec keeps both ends out of other children; a stray copy of a write end would
      // keep the reader from ever seeing end of file. The dup2 in start() gives the child a copy
      // without the flag.
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
      e.opened = UniqueFd(child_reads ? p[0] : p[1]);
      e.ours = UniqueFd(child_reads ? p[1] : p[0]);
      e.child = e.opened.get();
      break;
    }
    case Stdio::Kind::Fd:
      e.child = s.fd;
      break;
  }
  return e;
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    group_ = other.group_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    // The source loses both pid and status, so its destructor has nothing to kill and its wait()
    // reports ECHILD.
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  reset();
}

void Child::reset() {
  in_.reset();
  out_.reset();
  err_.reset();
  // A killed child stays a zombie until it is waited for, hence both calls.
  if (running()) {
    (void)kill();
    (void)wait();
  }
  pid_ = -1;
}

void Child::close_stdin() {
  in_.reset();
}
void Child::close_stdout() {
  out_.reset();
}

// Blocks until all bytes are written, continuing after short writes. Because start() ignores
// SIGPIPE, a child that has closed its input shows up here as an EPIPE error instead of ending
// this process.
Status Child::write_stdin(std::string_view bytes) {
  if (in_.get() < 0) return fail(IoError::from_errno(EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(in_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // A pid can be reaped just once, so later calls must answer from the cached status.
  if (status_) return status_;
  if (pid_ <= 0) return fail(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(IoError::from_errno(errno));
  // waitpid returned 0: the child is still running, reported as success with an empty optional.
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = decode(status);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(IoError::from_errno(errno));
  status_ = decode(status);
  return *status_;
}

Status Child::kill() {
  // Never signal a pid that has been reaped: it may belong to someone else now.
  if (pid_ <= 0 || status_) return {};
  // A negative pid addresses the whole process group, whose id equals the child's pid because
  // start() sets the group to 0. This only sends the signal; wait() still has to reap the child.
  if (::kill(group_ ? -pid_ : pid_, SIGKILL) != 0) {
    if (group_ && errno == ESRCH && ::kill(pid_, SIGKILL) == 0) return {};
    return fail(IoError::from_errno(errno));
  }
  return {};
}

Result<Child> start(const Options& options) {
  ignore_sigpipe();
  Child child;
  child.group_ = options.own_process_group;

  std::vector<Ends> ends;
  for (auto [s, reads] : {std::pair{options.in, true}, std::pair{options.out, false},
                          std::pair{options.err, false}}) {
    NIBBET_ASSIGN(Ends e, prepare(s, reads));
    ends.push_back(std::move(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int target = 0; target < 3; ++target) {
    const auto& e = ends[static_cast<std::size_t>(target)];
    if (e.child >= 0) posix_spawn_file_actions_adddup2(&actions, e.child, target);
  }
  // Whatever another thread or library opened without close-on-exec stays
  // out of the child too.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIGPIPE setting made by ignore_sigpipe().
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv_text;
  argv_text.push_back(options.program.native());
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, since growing the vector could move the
  // strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go, or reading its output would never reach end of file
  // after it exits.
  for (auto& e : ends) e.opened.reset();
  // posix_spawn returns the error code itself rather than setting errno.
  if (rc != 0) return fail(IoError::from_errno(rc, options.program));
  child.pid_ = pid;
  child.in_ = std::move(ends[0].ours);
  child.out_ = std::move(ends[1].ours);
  child.err_ = std::move(ends[2].ours);
  return child;
}

}  // namespace nibbet::spawn
