// The real nibbet-host executable, started with pipes on its standard
// streams, speaking real frames on a library in a temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nibbet/core.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/schema.hpp"

namespace nibbet {
namespace {

namespace fs = std::filesystem;

// Shifting puts the least significant byte first whatever the machine's own byte order: 5 becomes
// 05 00 00 00, and 1'048'577 becomes 01 00 10 00. It is separate from frame() so that a test can
// announce a length the body does not have.
std::string prefix_only(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// The length counts the body alone, without its own four bytes.
std::string frame(const std::string& body) {
  return prefix_only(static_cast<std::uint32_t>(body.size())) + body;
}

const std::string kPing =
    R"({"type":"ping","requestId":"nibbet-desktop-native-host-status","protocolVersion":2,"minimumProtocolVersion":1})";
// Tests compare this text byte for byte, so the sorted key order and the version string are part
// of the expectation. A change to either in the host's answer has to be made here too.
const std::string kPong =
    R"({"app":"Nibbet","capabilities":["svg","color_palette"],"compatible":true,)"
    R"("minimumProtocolVersion":1,"ok":true,"protocolVersion":2,)"
    R"("requestId":"nibbet-desktop-native-host-status","type":"pong","version":"0.0.8"})";

// Holds one running host and the pipe ends the test owns. finish_host closes the ends, reaps the
// process and sets the members back to -1; a pid of -1 means there is no process to wait for.
struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the host's standard input, our end
  int out = -1;  // the host's standard output, our end (-1 once closed)
  int err = -1;
};

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct HostOptions {
  std::vector<std::string> args;
  fs::path library;
  // Without a value the variable is left out of the host's environment, while an empty string sets
  // it to nothing. UnusableTraceFileChangesNothing relies on that difference.
  std::optional<std::string> trace_file;
  bool close_stdout = false;  // the reader goes away before anything is answered
};

Spawned spawn_host(const HostOptions& options) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the test's own ends out of the child. A host that inherited the write end of
  // its standard input would never see that input end, and in race_two_hosts the second host would
  // hold the first one's pipes open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made in the child do not carry the close-on-exec flag, so the three standard
  // streams survive the exec while the original pipe descriptors go.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  std::vector<std::string> argv_text{NIBBET_HOST_EXE};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  // This is the host's whole environment, with nothing added from the caller's. HOME is the
  // library's parent, which keeps both inside the test's temporary folder.
  std::vector<std::string> env_text{"NIBBET_APP_DATA_DIR=" + options.library.string(),
                                    "HOME=" + options.library.parent_path().string(), "NO_COLOR=1"};
  if (options.trace_file) env_text.push_back("NIBBET_HOST_TRACE_FILE=" + *options.trace_file);
  std::vector<char*> argv, envp;
  // The pointers are taken only once both string vectors are complete. A later push_back could
  // move the strings and leave argv or envp pointing at freed memory.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Spawned child;
  // posix_spawn returns the error number instead of setting errno, which is why the failure
  // message below uses rc.
  int rc = ::posix_spawn(&child.pid, NIBBET_HOST_EXE, &actions, nullptr, argv.data(), envp.data());
  // Once the child has its copies, the parent must drop the child's ends. While out[1] or err[1]
  // stayed open here, finish_host would never read an end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return {};
  }
  child.in = in[1];
  child.out = out[0];
  child.err = err[0];
  // No message has been sent yet, so the only read end is gone before the host can have an answer
  // to write, and that write fails with a broken pipe.
  if (options.close_stdout) {
    ::close(child.out);
    child.out = -1;
  }
  return child;
}

// Feeds the input, then closes it, collecting both outputs until the host
// closes them; then waits for its end.
Finished finish_host(Spawned& child, const std::string& input) {
  Finished done;
  if (child.pid < 0) return done;
  ::fcntl(child.in, F_SETFL, O_NONBLOCK);
  // The input end is non-blocking, so a full pipe makes write return early instead of stopping the
  // loop. `sent` remembers where the next round resumes.
  std::size_t sent = 0;
  // The host sees the end of its input at once. AQuitClosesTheLibrary uses this path after it has
  // already talked to the host through child.in.
  if (input.empty()) {
    ::close(child.in);
    child.in = -1;
  }
  // Feeding and draining share one loop because a host blocked on a full output pipe would stop
  // reading its input. Writing everything first could leave both sides waiting for each other.
  while (child.in >= 0 || child.out >= 0 || child.err >= 0) {
    std::vector<pollfd> fds;
    if (child.in >= 0) fds.push_back({child.in, POLLOUT, 0});
    if (child.out >= 0) fds.push_back({child.out, POLLIN, 0});
    if (child.err >= 0) fds.push_back({child.err, POLLIN, 0});
    // The ten seconds limit each silence, not the whole run. The kill makes sure that the waitpid
    // below returns even if the host hangs.
    if (::poll(fds.data(), fds.size(), 10'000) <= 0) {
      ADD_FAILURE() << "the host stopped talking";
      ::kill(child.pid, SIGKILL);
      break;
    }
    for (const pollfd& p : fds) {
      // The output ends are blocking, so reading one that poll did not report could hang the loop.
      // A closed far end does show up in revents, even though only POLLIN was asked for.
      if (p.revents == 0) continue;
      if (p.fd == child.in) {
        ssize_t n = ::write(child.in, input.data() + sent, input.size() - sent);
        if (n > 0) sent += static_cast<std::size_t>(n);
        // A host that stopped reading early is part of what gets tested.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
          ::close(child.in);
          child.in = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n > 0) {
        (p.fd == child.out ? done.out : done.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.fd);
        (p.fd == child.out ? child.out : child.err) = -1;
      }
    }
  }
  // After a normal end these are all -1 already; the loop matters after the timeout's break, which
  // leaves descriptors open.
  for (int* fd : {&child.in, &child.out, &child.err}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with status 1 stays 1, while a host killed by SIGKILL gives 128 + 9 = 137, so a crash
  // cannot pass for the expected error status.
  done.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A second finish_host on the same child now returns at once instead of waiting for a process
  // that is already reaped.
  child.pid = -1;
  return done;
}

Finished run_host(const HostOptions& options, const std::string& input) {
  Spawned child = spawn_host(options);
  return finish_host(child, input);
}

// A file that cannot be opened reads as an empty string, so trace_events gives no events for a
// missing trace, and the tests notice that in their comparisons.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The event texts of a trace file, each line's time and pid checked on the way.
std::vector<std::string> trace_events(const fs::path& path) {
  // The time must carry the offset +00:00 and either no fraction or one of 3, 6 or 9 digits. The
  // first two groups belong to the fraction, so the event text is group 3.
  static const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00 pid=\d+ (.*)$)");
  std::vector<std::string> events;
  std::istringstream text(read_file(path));
  for (std::string l; std::getline(text, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      // A malformed line fails the test but does not end the loop, so the events after it are
      // still collected for the comparison.
      ADD_FAILURE() << "trace line out of form: " << l;
      continue;
    }
    events.push_back(m[3]);
  }
  return events;
}

// Failing to open the file and failing to read the version both give -1, which lets the caller's
// comparison report the problem.
std::int64_t user_version_of(const fs::path& db_path) {
  auto conn = db::Connection::open(db_path, kOpenFlags);
  if (!conn) return -1;
  auto version = schema::user_version(*conn);
  return version ? *version : -1;
}

// Gives each test its own temporary folder, named after the process and the test so that parallel
// runs stay apart. The library folder is not created here, because making it is part of what the
// host is tested for. The trace file lies beside the library, not in it, so it never counts as
// library content.
class HostProcessTest : public ::testing::Test {
 protected:
  // Leftovers are removed first because a process number can come round again. SIGPIPE is ignored
  // so that writing to a host that stopped reading returns an error instead of killing the test
  // program; the spawned host inherits that setting.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("nibbet-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path library() const { return dir_ / "library"; }
  fs::path trace() const { return dir_ / "trace.log"; }
  HostOptions options(std::vector<std::string> args = {}) const {
    // The values follow the order of HostOptions' fields, so a field added in the middle of that
    // struct has to be added here as well.
    return HostOptions{std::move(args), library(), trace().string(), false};
  }

  fs::path dir_;
};

// The events a host writes before it first waits for a message. A failed opening stops after the
// second of them, as LibraryThatCannotOpenFailsBeforeAnyMessage checks.
const std::vector<std::string> kStartup = {"start", "core_init_start", "core_init_ok"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(HostProcessTest, AnswersPingAndFramesListByteForByte) {
  Finished run = run_host(options({"chrome-extension://abcdefghijklmnop/"}),
                          frame(kPing) + frame(R"({"type":"frames.list","requestId":"r-1"})"));
  EXPECT_EQ(run.status, 0) << run.err;

  // The frame's id and times differ on every run, so the expected reply is built from the row the
  // host stored. Reading happens after the host has ended.
  auto conn = db::Connection::open(library() / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(conn);
  auto row = conn->prepare("SELECT id, created_at, updated_at FROM frames");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->step().value_or(false));
  std::string id = row->text_at(0).value_or(""), created = row->text_at(1).value_or("");
  std::string updated = row->text_at(2).value_or("");
  // The second step must report that there are no more rows. value_or(true) makes a failed step
  // count as a failure too.
  EXPECT_FALSE(row->step().value_or(true)) << "one frame only";

  std::string list = R"({"frames":[{"createdAt":")" + created +
                     R"(","description":null,"icon":null,"id":")" + id +
                     R"(","name":"Inbox","parentId":null,"sortOrder":0,"updatedAt":")" + updated +
                     R"("}],"ok":true,"requestId":"r-1","type":"frames.list.result"})";
  EXPECT_EQ(run.out, frame(kPong) + frame(list));
  // There is one read_wait more than there are messages: the host waits again after its last
  // answer and then meets the end of the input.
  EXPECT_EQ(trace_events(trace()),
            joined(kStartup, {"read_wait", "message:ping", "response:pong:write_start",
                              "response:pong:write_ok", "read_wait", "message:frames.list",
                              "response:frames.list.result:write_start",
                              "response:frames.list.result:write_ok", "read_wait", "stdin_eof"}));
}

TEST_F(HostProcessTest, EmptyInputStillOpensTheLibrary) {
  Finished run = run_host(options(), "");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(trace_events(trace()), joined(kStartup, {"read_wait", "stdin_eof"}));
  // The schema is brought up to date at startup, even though no message ever asked for data.
  EXPECT_EQ(user_version_of(library() / "nibbet.db"), schema::kCurrentVersion);
}

TEST_F(HostProcessTest, EveryFolderItMakesIsItsUsersAlone) {
  // Whatever the umask it was started with.
  const mode_t before = ::umask(022);
  // The host inherits the umask 022, under which a folder made with mode 0777 would end up as
  // 0755. Only a host that asks for 0700 itself passes. The old umask is restored before any check
  // can leave the test.
  Finished run = run_host(options(), "");
  ::umask(before);
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<fs::path> folders{library()};
  for (const auto& e : fs::recursive_directory_iterator(library())) {
    if (e.is_directory()) folders.push_back(e.path());
  }
  // The library itself plus at least four folders below it. Without this, a host that made no
  // subfolders would pass the loop with hardly anything checked.
  EXPECT_GE(folders.size(), 5u);
  for (const auto& folder : folders) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  struct stat db {};
  ASSERT_EQ(::stat((library() / "nibbet.db").c_str(), &db), 0);
  // Only the group and other bits are tested here, so the owner's bits on the database file may be
  // anything.
  EXPECT_EQ(db.st_mode & 077, 0u);
}

TEST_F(HostProcessTest, MessageWhoseTypeIsANumber) {
  // A type that is not a string is answered as if it were missing. The request id is still echoed,
  // and the trace shows the host going back to wait, so one bad message does not end the
  // conversation.
  Finished run = run_host(options(), frame(R"({"type":7,"requestId":"n"})"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, frame(R"({"error":{"code":"invalid_message",)"
                           R"("message":"Native message is missing type"},)"
                           R"("ok":false,"requestId":"n","type":"error"})"));
  EXPECT_EQ(trace_events(trace()),
            joined(kStartup, {"read_wait", "message:unknown", "response:error:write_start",
                              "response:error:write_ok", "read_wait", "stdin_eof"}));
}

struct BrokenInputCase {
  const char* name;
  // A std::string with an explicit length, because prefixes contain zero bytes at which a C string
  // would end.
  std::string input;
  int status;
  std::string out;         // what reaches standard output
  std::string last_trace;  // the final trace event
  std::string err;         // standard error, exactly ("" when it is not looked at)
};

TEST_F(HostProcessTest, BrokenInputEndsTheConversation) {
  // The oversized case announces 1 MiB plus one byte, and the cut case announces 5 bytes but
  // brings 3. Two prefix bytes end the conversation with status 0, while a body that falls short
  // is an error.
  const std::vector<BrokenInputCase> cases = {
      {"two prefix bytes are a clean end", std::string("\x02\x00", 2), 0, "", "stdin_eof", ""},
      {"oversized length", prefix_only(1'048'577) + std::string(100, 'x'), 1, "",
       "read_error:native message was too large",
       "Error: failed to read native message\n\nCaused by:\n    native message was too large\n"},
      {"body cut short", prefix_only(5) + "[1,", 1, "",
       "read_error:io error: failed to fill whole buffer",
       "Error: failed to read native message\n\nCaused by:\n"
       "    0: io error: failed to fill whole buffer\n    1: failed to fill whole buffer\n"},
      {"answered ping, then a body that is not JSON", frame(kPing) + frame(R"({"type":)"), 1,
       frame(kPong),
       "read_error:json error: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal at line 1 column 8",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only its own events. The library stays, so the cases after the first open
    // an existing one.
    fs::remove(trace());
    Finished run = run_host(options(), c.input);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
    auto events = trace_events(trace());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last_trace);
    // Each answered ping allows one more wait: 1 for the first three cases, 2 for the one with a
    // ping. A higher count would mean that the host went on reading after the broken input.
    EXPECT_EQ(std::count(events.begin(), events.end(), "read_wait"),
              1 + std::count(events.begin(), events.end(), "response:pong:write_ok"));
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
  }
}

TEST_F(HostProcessTest, ReaderThatWentAwayEndsQuietlyWithStatusZero) {
  HostOptions o = options();
  o.close_stdout = true;
  // Two pings are sent but the trace shows only one, so the host stops at the first failed write
  // and does not take up the second message.
  Finished run = run_host(o, frame(kPing) + frame(kPing));
  EXPECT_EQ(run.status, 0) << run.err;
  auto events = trace_events(trace());
  EXPECT_EQ(events, joined(kStartup, {"read_wait", "message:ping", "response:pong:write_start",
                                      "write_error:io error: Broken pipe"}));
  EXPECT_NE(run.err.find("ERROR failed to write native message error=\"io error: Broken pipe\""),
            std::string::npos)
      << run.err;
}

TEST_F(HostProcessTest, UnusableTraceFileChangesNothing) {
  // An empty name, and a path whose folder does not exist. The host has to answer as usual and
  // must not create that folder.
  for (std::string trace_file : {std::string(), (dir_ / "missing" / "trace.log").string()}) {
    SCOPED_TRACE(trace_file);
    HostOptions o = options();
    o.trace_file = trace_file;
    Finished run = run_host(o, frame(kPing));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, frame(kPong));
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
  }
}

TEST_F(HostProcessTest, LibraryThatCannotOpenFailsBeforeAnyMessage) {
  // The library folder would have to be created below a plain file.
  std::ofstream(dir_ / "plain-file") << "x";
  HostOptions o = options();
  // HOME is derived from the library's parent, so in this test it names the plain file as well.
  o.library = dir_ / "plain-file" / "library";
  Finished run = run_host(o, frame(kPing));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // rfind with position 0 finds the text only at the very start, so this is a prefix check. What
  // follows the prefix is left open.
  EXPECT_EQ(run.err.rfind("Error: failed to initialize Nibbet core\n\nCaused by:\n"
                          "    0: file system error: ",
                          0),
            0u)
      << run.err;
  // Neither core_init_ok nor read_wait follows, so the ping in the pipe was never read.
  EXPECT_EQ(trace_events(trace()), (std::vector<std::string>{"start", "core_init_start"}));
}

// Reads `size` bytes of output (or what there is until it closes).
std::string read_some(int fd, std::size_t size) {
  // Each read asks for no more than is still missing, so any bytes beyond `size` stay in the pipe
  // for finish_host. A timeout or an error returns the shorter text, and the caller's comparison
  // fails on it.
  std::string out;
  char buffer[4096];
  while (out.size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - out.size()));
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A normal quit (the input closing, or SIGTERM and SIGINT while the host
// waits for a message) closes the library: no WAL is left, and nibbet.db
// alone holds what the opening wrote.
TEST_F(HostProcessTest, AQuitClosesTheLibrary) {
  struct Case {
    const char* name;
    int signal;  // 0: the input closes
    const char* last_trace;
  };
  for (const Case& c : {Case{"end of input", 0, "stdin_eof"}, Case{"SIGTERM", SIGTERM, "signal:15"},
                        Case{"SIGINT", SIGINT, "signal:2"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    fs::remove(trace());
    Spawned child = spawn_host(options());
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(::write(child.in, frame(kPing).data(), frame(kPing).size()),
              static_cast<ssize_t>(frame(kPing).size()));
    // The pong proves that startup is over and the library is open before the host is told to
    // quit.
    EXPECT_EQ(read_some(child.out, frame(kPong).size()), frame(kPong));
    // The signal goes out while the input is still open; finish_host closes it only afterwards.
    // The last trace event tells which of the two ended the host.
    if (c.signal != 0) ::kill(child.pid, c.signal);
    Finished run = finish_host(child, "");
    EXPECT_EQ(run.status, 0) << run.err;
    auto events = trace_events(trace());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last_trace);
    EXPECT_FALSE(fs::exists(library() / "nibbet.db-wal"));
    EXPECT_FALSE(fs::exists(library() / "nibbet.db-shm"));
    // Only the main file is copied, so rows that existed in a WAL alone would be missing from the
    // copy. An older copy is removed first because copy_file refuses to overwrite.
    fs::path copy = dir_ / "copy.db";
    fs::remove(copy);
    fs::copy_file(library() / "nibbet.db", copy);
    auto conn = db::Connection::open(copy, kOpenFlags);
    ASSERT_TRUE(conn);
    // The first value_or turns a failed query into an empty optional, and the second turns that
    // into 0, so either problem fails the comparison with 1.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM frames WHERE is_system = 1")
                  .value_or(std::nullopt)
                  .value_or(0),
              1);
  }
}

// A damaged library is refused before any message, with a cause that says
// so, and its files stay byte for byte as they were.
TEST_F(HostProcessTest, ADamagedLibraryIsRefusedAndLeftAsItWas) {
  fs::create_directories(library());
  {
    // The inner scope closes this connection before the file is read and cut, so the bytes below
    // are the finished database.
    auto conn = db::Connection::open(library() / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); "
                      "INSERT INTO t VALUES (randomblob(20000))"));
  }
  std::string bytes = read_file(library() / "nibbet.db");
  // The 20000 random bytes make the file span several pages, so half of it still starts with a
  // valid header but lacks pages the header counts.
  bytes.resize(bytes.size() / 2);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the host starts.
  std::ofstream(library() / "nibbet.db", std::ios::binary | std::ios::trunc) << bytes;
  Finished run = run_host(options(), frame(kPing));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("failed to initialize Nibbet core"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("is damaged"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(library() / "nibbet.db"), bytes);
  EXPECT_FALSE(fs::exists(library() / "nibbet.db-wal"));
  EXPECT_FALSE(fs::exists(library() / "nibbet.db-shm"));
}

TEST_F(HostProcessTest, FirstArgumentAloneChoosesTheWorkerRole) {
  // The worker gets bare JSON without a length prefix. The input path does not exist, so an
  // accepted request is answered with missing_input and status 0: a failed rendering is a result,
  // not a failed process.
  const std::string request = R"({"input":"/nowhere/in.svg","output":"/nowhere","tiers":[640]})";
  const std::string missing_input =
      R"({"result":{"Err":{"code":"svg_worker_unavailable","message":"No such file or directory"}}})";
  struct WorkerCase {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  // Trailing spaces bring the request to an exact size: 16'384 bytes are still accepted, and
  // 16'385 are refused with status 1 and nothing on standard output.
  const std::vector<WorkerCase> worker = {
      {{"--render-svg"}, request, 0, missing_input, ""},
      {{"--render-svg", "chrome-extension://x/"}, request, 0, missing_input, ""},
      {{"--render-svg"}, request + std::string(16'384 - request.size(), ' '), 0, missing_input, ""},
      {{"--render-svg"},
       request + std::string(16'385 - request.size(), ' '),
       1,
       "",
       "Error: Oversized private SVG request\n"},
  };
  for (const auto& c : worker) {
    SCOPED_TRACE(c.args.size() == 1 ? c.input.size() : 0);
    Finished run = run_host(options(c.args), c.input);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // The worker neither traces nor opens the library.
    EXPECT_FALSE(fs::exists(trace()));
    EXPECT_FALSE(fs::exists(library()));
  }

  // These differ from the switch by position, case, suffix or a leading space. Each has to start
  // the ordinary host, which the framed pong proves.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{},
                                             {"chrome-extension://x/", "--render-svg"},
                                             {"--RENDER-SVG"},
                                             {"--render-svg="},
                                             {"--render-svgx"},
                                             {" --render-svg"}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Finished run = run_host(options(args), frame(kPing));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, frame(kPong));
  }
}

// Two hosts opening one library at the same moment: both must open and
// answer, and the schema must end at the current version with one default
// frame.
void race_two_hosts(const fs::path& library) {
  HostOptions o{{}, library, std::nullopt, false};
  // Both are started before either gets input. Since a host opens its library before it reads, the
  // openings can overlap although the two are finished one after the other.
  Spawned a = spawn_host(o);
  Spawned b = spawn_host(o);
  Finished ra = finish_host(a, frame(kPing));
  Finished rb = finish_host(b, frame(kPing));
  EXPECT_EQ(ra.status, 0) << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(ra.out, frame(kPong));
  EXPECT_EQ(rb.out, frame(kPong));

  auto conn = db::Connection::open(library / "nibbet.db", kOpenFlags);
  ASSERT_TRUE(conn);
  EXPECT_EQ(schema::user_version(*conn).value_or(-1), schema::kCurrentVersion);
  EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM frames WHERE is_system = 1")
                .value_or(std::nullopt)
                .value_or(-1),
            1);
}

TEST_F(HostProcessTest, TwoHostsOpenANewLibraryAtOnce) {
  // Whether the two openings really collide depends on scheduling, so one run proves little. Each
  // round uses a fresh folder, since the race exists only while the library is new.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    fs::path lib = dir_ / ("new-" + std::to_string(run));
    race_two_hosts(lib);
  }
}

TEST_F(HostProcessTest, TwoHostsMigrateAnOlderLibraryAtOnce) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    fs::path lib = dir_ / ("v2-" + std::to_string(run));
    ASSERT_TRUE(AppPaths(lib).create_all());
    {
      // The scope closes this connection before the hosts start, so they compete only with each
      // other for the database.
      auto conn = db::Connection::open(lib / "nibbet.db", kOpenFlags);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute("PRAGMA busy_timeout = 5000"));
      ASSERT_TRUE(conn->execute("PRAGMA journal_mode = WAL"));
      // Stopping at version 2 leaves the later migrations for both hosts to attempt.
      ASSERT_TRUE(schema::run_migrations_up_to(*conn, 2));
      ASSERT_EQ(schema::user_version(*conn).value_or(-1), 2);
    }
    race_two_hosts(lib);
  }
}

}  // namespace
}  // namespace nibbet
