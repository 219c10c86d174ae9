// nibbet-desktop as a process: start-up on a library folder, the loopback
// shell's admission rules, the refusal of a newer library, and a clean exit
// while commands still work.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nibbet/base/hashing.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/testing/files.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace nibbet::desktop::testing {
namespace {

// Collects a stream until read returns 0 or fails. On a pipe, 0 comes only once every writer has
// closed its end, so this blocks for as long as the child keeps the stream open.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// One started nibbet-desktop on `root`, with our token and any free port.
class Desktop {
 public:
  // The settings are written into this test process's own environment, so they must be in place
  // before spawn::start, and they stay set for later tests. With port "0" the real port is unknown
  // here; wait_listening() learns it from the log.
  explicit Desktop(const std::filesystem::path& root) {
    ::setenv("NIBBET_APP_DATA_DIR", root.c_str(), 1);
    ::setenv("NIBBET_SHELL", "loopback", 1);
    ::setenv("NIBBET_SHELL_PORT", "0", 1);
    ::setenv("NIBBET_SHELL_TOKEN", std::string(kToken).c_str(), 1);
    ::unsetenv("NIBBET_SHELL_TEST_HOOKS");
    spawn::Options options;
    options.program = NIBBET_DESKTOP_EXE;
    options.in = spawn::Stdio::null();
    options.out = spawn::Stdio::pipe();
    options.err = spawn::Stdio::pipe();
    auto child = spawn::start(options);
    // An ASSERT cannot be used in a constructor, because it returns from the function it stands
    // in. A failed start is therefore recorded with EXPECT, and child_ keeps its default value.
    EXPECT_TRUE(child) << child.error().message();
    if (child) child_ = std::move(*child);
  }

  // Reads the log until the shell names its URL; false when the process
  // ended first.
  bool wait_listening() {
    static const std::regex kUrl(
        R"(loopback shell listening url="http://127\.0\.0\.1:(\d+)/\?token=([^"]+)\")");
    char buf[4096];
    for (ssize_t n; (n = ::read(child_.stdout_fd(), buf, sizeof(buf))) > 0;) {
      // The search runs over the whole log so far and not just the last buffer, since one read may
      // end in the middle of the URL line. What is gathered here stays in out_, and finish()
      // appends to it.
      out_.append(buf, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(out_, m, kUrl)) {
        port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
        token_ = m[2];
        return true;
      }
    }
    return false;
  }

  // Waits for the end and collects the rest of both streams.
  spawn::ExitStatus finish() {
    // Both pipes are drained at the same time. Read one after the other, a child that fills the
    // second pipe would block in its write, never close the first, and leave this call waiting
    // forever.
    std::thread err_reader([&] { err_ = read_all(child_.stderr_fd()); });
    out_ += read_all(child_.stdout_fd());
    err_reader.join();
    // The status is collected after both streams have ended, so a child with much left to print
    // can get it out first. If the wait itself fails, the failure is recorded and a default status
    // is returned.
    auto status = child_.wait();
    EXPECT_TRUE(status);
    return status.value_or(spawn::ExitStatus{});
  }

  void signal(int sig) { ::kill(child_.pid(), sig); }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  spawn::Child child_;
  std::string out_, err_;
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST(DesktopProcess, ServesCommandsToAdmittedCallersOnlyAndStopsOnSignal) {
  nibbet::testing::Library lib;
  Nibbet item = lib.add({});
  Desktop app(lib.root());
  ASSERT_TRUE(app.wait_listening()) << app.out();
  EXPECT_EQ(app.token(), kToken);
  EXPECT_NE(app.out().find("initialized Nibbet core elapsed_ms="), std::string::npos);

  // This answer is the baseline: it is compared with a second listing after the refused calls, so
  // a frame created by one of them would show up as a difference.
  Answer listed = invoke_at(app.port(), "list_frames", "{}");
  ASSERT_EQ(listed.status, 200) << listed.body;

  // Without the token, or with another Host, nothing runs.
  EXPECT_EQ(invoke_at(app.port(), "create_frame", R"({"name":"A"})", "").status, 401);
  EXPECT_EQ(
      invoke_at(app.port(), "create_frame", R"({"name":"A"})", "wrong-token-wrong-token").status,
      401);
  std::string body = R"({"name":"B"})";
  // The request is written by hand to control the Host header. It carries the right token and the
  // right port, so the 403 can only be due to the host name, whereas the two calls above fail on
  // the token with 401.
  std::string foreign = raw_exchange(
      app.port(), "POST /__nibbet/invoke/create_frame HTTP/1.1\r\nHost: example.com:" +
                      std::to_string(app.port()) + "\r\nX-Nibbet-Token: " + std::string(kToken) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
  EXPECT_EQ(invoke_at(app.port(), "list_frames", "{}").body, listed.body);

  // Another interface of this machine reaches no listener.
  ifaddrs* addrs = nullptr;
  // If the interfaces cannot be listed, this part of the test is passed over. An entry may come
  // without an address, and entries of other families are skipped because the address is read as
  // IPv4 below.
  if (::getifaddrs(&addrs) == 0) {
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(addr.sin_addr.s_addr) >> 24) == 127) continue;
      addr.sin_port = htons(app.port());
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
      ::close(fd);
    }
    ::freeifaddrs(addrs);
  }

  // The page and the library's image files, nothing else of the folder.
  httplib::Client client("127.0.0.1", app.port());
  httplib::Headers token{{"X-Nibbet-Token", std::string(kToken)}};
  auto page = client.Get("/", token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/__nibbet/bridge.js"), std::string::npos);
  // Gives the HTTP status for one absolute path, percent-encoded into the URL, or 0 when no
  // response came back.
  auto asset = [&](const std::filesystem::path& p) {
    auto r = client.Get("/__nibbet/asset/" + encode_component(p.string()), token);
    return r ? r->status : 0;
  };
  EXPECT_EQ(asset(lib.file(item.original_path)), 200);
  EXPECT_NE(asset(lib.root() / "nibbet.db"), 200);
  // Joining paths with / does not resolve "..", so this spelling reaches the shell as it stands.
  // It begins inside the originals folder but names the database, which a plain comparison of path
  // prefixes would let through.
  EXPECT_NE(asset(lib.root() / "originals" / ".." / "nibbet.db"), 200);

  app.signal(SIGTERM);
  spawn::ExitStatus status = app.finish();
  EXPECT_TRUE(status.success()) << status.exited << " " << status.code << app.err();
  EXPECT_NE(app.out().find("nibbet-desktop stopped"), std::string::npos);
}

TEST(DesktopProcess, QuitsCleanlyWhileCommandsWork) {
  nibbet::testing::Library lib;
  // Two hundred items, matching the limit of 200 in the calls below, give each snapshot real work
  // to do, so the signal is likely to arrive in the middle of some.
  for (int i = 0; i < 200; ++i) lib.add_titled(lib.inbox(), "item " + std::to_string(i));
  Desktop app(lib.root());
  ASSERT_TRUE(app.wait_listening()) << app.out();

  std::atomic<int> answered{0};
  std::atomic<bool> quit{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      // The callers go on asking during the shutdown. A status other than 200 is tolerated then
      // and just not counted; status 0 ends the loop.
      while (!quit) {
        Answer a = invoke_at(app.port(), "load_library_snapshot", R"({"limit":200})");
        if (a.status == 200) ++answered;
        if (a.status == 0) break;  // the process is gone
      }
    });
  }
  while (answered < 16) std::this_thread::yield();
  // The signal waits for 16 good answers, so the commands are known to work and the eight callers
  // are still sending when it arrives.
  app.signal(SIGTERM);
  spawn::ExitStatus status = app.finish();
  // The flag is set only after the process has ended, so that the callers keep up their load
  // through the whole shutdown. They hold references to locals of this test and must be joined
  // before it returns.
  quit = true;
  for (auto& c : callers) c.join();
  // A crash during shutdown would end the process by a signal, so that is told apart from a normal
  // exit before the exit code is compared.
  EXPECT_TRUE(status.exited) << "ended by signal " << status.code;
  EXPECT_EQ(status.code, 0) << app.err();
}

TEST(DesktopProcess, ANewerLibraryStopsStartUpWithoutAListener) {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("nibbet-newer-" + ids::random_alnum(8));
  std::filesystem::create_directories(root);
  {
    // The inner scope closes this connection before the desktop starts, so the process finds a
    // finished database file that nobody else has open.
    auto conn = db::Connection::open(root / "nibbet.db", kOpenFlags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("PRAGMA user_version = 99"));
  }
  Desktop app(root);
  // False means that standard output ended without a URL line, so the process gave up by itself.
  // No signal is needed before finish().
  EXPECT_FALSE(app.wait_listening());
  spawn::ExitStatus status = app.finish();
  EXPECT_FALSE(status.success());
  EXPECT_TRUE(app.err().starts_with("failed to initialize Nibbet core: ")) << app.err();
  EXPECT_NE(app.err().find("database schema version 99 is newer than supported version"),
            std::string::npos)
      << app.err();
  EXPECT_EQ(app.out().find("listening"), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

// A library folder of its own below the temporary folder, removed at the end.
struct Folder {
  // The random suffix keeps folders apart when one test holds two of them, such as library and
  // copy, or when several runs share the temporary folder.
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("nibbet-quit-" + ids::random_alnum(8));
  Folder() { std::filesystem::create_directories(root); }
  ~Folder() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path file(std::string_view name) const { return root / name; }
};

// A normal quit by either signal closes the library: no WAL is left, and a
// copy of nibbet.db alone holds the frame the desktop answered.
TEST(DesktopProcess, AQuitLeavesNibbetDbAloneHoldingEverything) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Folder library;
    Desktop app(library.root);
    ASSERT_TRUE(app.wait_listening()) << app.out();
    Answer made = invoke_at(app.port(), "create_frame", R"({"name":"answered"})");
    ASSERT_EQ(made.status, 200) << made.body;
    app.signal(sig);
    spawn::ExitStatus status = app.finish();
    EXPECT_TRUE(status.success()) << status.exited << " " << status.code << app.err();
    // SQLite removes these two side files when the last connection to a WAL database closes in
    // order. One left behind would mean that a connection was still open at exit.
    EXPECT_FALSE(std::filesystem::exists(library.file("nibbet.db-wal")));
    EXPECT_FALSE(std::filesystem::exists(library.file("nibbet.db-shm")));

    Folder copy;
    // Only the main file is copied, so a frame that had been committed to the WAL but not yet
    // moved into nibbet.db would be missing from the count.
    std::filesystem::copy_file(library.file("nibbet.db"), copy.file("nibbet.db"));
    auto conn = db::Connection::open(copy.file("nibbet.db"), kOpenFlags);
    ASSERT_TRUE(conn);
    auto count = conn->query_int64("SELECT COUNT(*) FROM frames WHERE name = 'answered'");
    ASSERT_TRUE(count);
    EXPECT_EQ(count->value_or(0), 1);
  }
}

// A damaged library stops the start-up with a message that says so, and its
// files stay byte for byte as they were.
TEST(DesktopProcess, ADamagedLibraryStopsStartUpAndIsLeftAsItWas) {
  Folder library;
  {
    // Closing the connection at the end of this scope brings the WAL's content into nibbet.db
    // before its bytes are read. The 20000 byte blob makes the file longer than the 12288 bytes
    // that the damage below reaches to.
    auto conn = db::Connection::open(library.file("nibbet.db"), kOpenFlags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x); "
                      "INSERT INTO t VALUES (randomblob(20000))"));
  }
  std::string bytes = nibbet::testing::read_file(library.file("nibbet.db"));
  // Bytes 4096 to 12287 become zero and the length stays the same. With SQLite's default page size
  // of 4096 these are pages 2 and 3, so the header on page 1 still looks like a sound database.
  bytes.replace(4096, 8192, std::string(8192, '\0'));
  nibbet::testing::write_file(library.file("nibbet.db"), bytes);
  std::string before = hashing::sha256_hex(bytes);

  Desktop app(library.root);
  EXPECT_FALSE(app.wait_listening());
  spawn::ExitStatus status = app.finish();
  EXPECT_FALSE(status.success());
  EXPECT_TRUE(app.err().starts_with("failed to initialize Nibbet core: ")) << app.err();
  EXPECT_NE(app.err().find("is damaged"), std::string::npos) << app.err();
  EXPECT_EQ(hashing::sha256_hex(nibbet::testing::read_file(library.file("nibbet.db"))), before);
  EXPECT_FALSE(std::filesystem::exists(library.file("nibbet.db-wal")));
  EXPECT_FALSE(std::filesystem::exists(library.file("nibbet.db-shm")));
}

// The library folder moved (or removed) while the desktop runs: every write
// is refused with our message, reads go on, nothing is made at the old path,
// and the moved library holds what was answered before, with its files.
TEST(DesktopProcess, AMovedLibraryRefusesEveryWriteAndKeepsAnsweringReads) {
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    nibbet::testing::Library lib;
    Nibbet kept = lib.add({});
    const std::filesystem::path root = lib.root();
    const std::filesystem::path moved = root.string() + "-moved";
    // The picture lies beside the library and not in it, so it outlives the move or removal. A
    // refused import can then not be explained by a missing source file.
    const std::filesystem::path input = root.string() + "-input.png";
    nibbet::testing::write_file(
        input, nibbet::testing::encode(nibbet::testing::solid(60, 40, {9, 80, 200}),
                                       nibbet::testing::Encoding::Png));
    Desktop app(root);
    ASSERT_TRUE(app.wait_listening()) << app.out();
    const std::string file_arg = R"({"filePath":")" + input.string() + R"("})";
    Answer imported = invoke_at(app.port(), "import_image", file_arg);
    ASSERT_EQ(imported.status, 200) << imported.body;

    if (removed) {
      std::filesystem::remove_all(root);
    } else {
      std::filesystem::rename(root, moved);
    }
    // The quotes at both ends belong to the expected text: the shell answers an error as a JSON
    // string, and the body is compared whole.
    const std::string refusal =
        "\"The library folder was moved or removed while Nibbet was running; restart Nibbet to "
        "open it again\"";
    const std::vector<std::pair<std::string, std::string>> writes = {
        {"import_image", file_arg},
        {"create_frame", R"({"name":"After"})"},
        {"delete_nibbets", R"({"ids":[")" + kept.id + R"("],"retentionDays":0})"},
        {"delete_nibbets", R"({"ids":[")" + kept.id + R"("],"retentionDays":30})"},
        {"empty_trash", "{}"},
    };
    for (const auto& [command, args] : writes) {
      Answer a = invoke_at(app.port(), command, args);
      EXPECT_EQ(a.status, 400) << command << ": " << a.body;
      EXPECT_EQ(a.body, refusal) << command;
    }
    EXPECT_EQ(invoke_at(app.port(), "list_frames", "{}").status, 200);
    EXPECT_FALSE(std::filesystem::exists(root));
    app.signal(SIGTERM);
    app.finish();
    // The old path is looked at a second time after the exit, because closing the library could
    // also create files there.
    EXPECT_FALSE(std::filesystem::exists(root));

    if (!removed) {
      auto reopened = NibbetCore::from_paths(AppPaths(moved));
      ASSERT_TRUE(reopened) << reopened.error().message();
      auto items = reopened->list_all_nibbets();
      ASSERT_TRUE(items);
      // The two are the item added before the start and the picture imported before the move. The
      // refused import of the same picture must not add a third. Stored paths are relative, so
      // they are joined to the new folder.
      EXPECT_EQ(items->size(), 2u);
      for (const Nibbet& n : *items) {
        EXPECT_TRUE(std::filesystem::exists(moved / n.original_path)) << n.original_path;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(moved, ec);
    std::filesystem::remove(input, ec);
  }
}

}  // namespace
}  // namespace nibbet::desktop::testing
