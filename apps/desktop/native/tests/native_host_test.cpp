// The browser integration: the manifest as installed for each browser
// present, the status check for every state of manifest and host, and the
// handshake with fake hosts that answer wrongly, late or never, and with the
// real nibbet-host. Every test points HOME at a folder of its own: nothing
// reaches the real home.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "nibbet/base/spawn.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/native_host.hpp"
#include "nibbet/testing/scoped_env.hpp"
#include "nibbet/testing/temp_dir.hpp"

namespace nibbet::desktop::testing {
namespace {

namespace fs = std::filesystem;
namespace nh = native_host;
using nibbet::testing::read_file;
using nibbet::testing::ScopedEnv;
using nibbet::testing::TempDir;
using nlohmann::ordered_json;

// umask is a setting of the whole process, so while an object of this class lives, every file or
// folder made by any thread gets its mode under the new mask. Construct it after the folders whose
// modes don't matter and let the scope end put the old mask back, also when an ASSERT leaves the
// test early.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the previous one in the same call, so no separate read is
  // needed and the saved value is exactly what was replaced.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Builds the length prefix with the least significant byte first, by shifting and not by copying
// memory, so the order doesn't depend on the machine. 40 becomes the bytes 28 00 00 00 in hex, and
// 0x12345678 becomes 78 56 34 12.
std::string le32(std::uint32_t n) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out;
}

// The length counts the body alone, not the four bytes of the prefix: frame("pong") is 8 bytes
// long with a prefix of 4. frame("") is four zero bytes, an answer with an empty body, which the
// tests keep apart from a host that sends nothing at all.
std::string frame(std::string_view body) {
  return le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A pong as nibbet-host writes it, with members changed or left out.
std::string pong(const nlohmann::json& changes = nlohmann::json::object(),
                 const std::vector<std::string>& removed = {}) {
  // The base is an answer the probe accepts, so a case that changes one member tests that member
  // alone. "capabilities" is an extra that the reader skips: the array form used in the tests has
  // eight values and none for it.
  nlohmann::json p = {{"app", "Nibbet"},
                      {"capabilities", {"svg", "color_palette"}},
                      {"compatible", true},
                      {"minimumProtocolVersion", 1},
                      {"ok", true},
                      {"protocolVersion", 2},
                      {"requestId", "nibbet-desktop-native-host-status"},
                      {"type", "pong"},
                      {"version", "0.0.8"}};
  // Changes go in before removals, so a key named in both ends up missing. A call such as pong({},
  // {"compatible"}) passes a null value for the changes, and items() of null gives nothing to loop
  // over.
  for (const auto& [key, value] : changes.items()) p[key] = value;
  for (const auto& key : removed) p.erase(key);
  return p.dump();
}

// Truncates in place, so a file that exists keeps its mode and a new one gets no execute
// permission. The stream closes on return, which matters for scripts: Linux refuses to execute a
// file that is still open for writing.
void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The permissions replace the whole mode, giving 0755 whatever the umask is. Callers put paths
// into the body between single quotes, so a path with a single quote in it would break the script.
void write_script(const fs::path& p, const std::string& body) {
  write_bytes(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
}

// A host that reads the ping to its end, writes `reply` as it is, then runs `then`.
fs::path answering_host(const fs::path& dir, std::string_view reply, const std::string& then = "") {
  // The reply goes into a file of its own and is sent with cat, because a length prefix holds zero
  // bytes that can't stand in the text of a shell script. Tests can also rewrite reply.bin later
  // to change the answer without touching the host.
  fs::create_directories(dir);
  write_bytes(dir / "reply.bin", reply);
  // The pid is noted before anything is read, so it is on disk by the time an answer arrives. The
  // first cat ends only when standard input is closed: a probe that sent the ping but kept its end
  // open would get no reply and run into the time limit.
  write_script(dir / "nibbet-host", "echo $$ > '" + (dir / "pid").string() +
                                        "'\ncat >/dev/null\ncat '" + (dir / "reply.bin").string() +
                                        "'\n" + then);
  return dir / "nibbet-host";
}

// Folds success and failure into one string, so a table can hold the expected outcome in a single
// field and a mismatch prints the real error text.
std::string message_of(const nh::ProbeResult<void>& r) {
  return r ? std::string("accepted") : r.error().message();
}

// Whether `pid` still runs. A zombie that belongs to someone else has ended
// and only waits for its reaper; a child of ours must have been reaped.
bool process_exists(pid_t pid) {
  // Once a process has been reaped its folder under /proc is gone. The read then fails, the text
  // stays empty, and the search for the parenthesis below reports that nothing runs.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // The second field is the program's name in parentheses, and the name may itself hold spaces or
  // a closing parenthesis. Searching from the end finds the real end of the field: in "12 (a) b) S
  // 1 ..." the rest starts at " S 1", which gives state S and parent 1.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  // With "Z 1" after the name the process counts as ended. With Z and our own pid as the parent it
  // counts as still there, so a probe that kills its host but doesn't wait for it fails the test.
  return !(state == 'Z' && ppid != ::getpid());
}

// Whether `pid` ends soon; the bound only keeps a broken build from hanging.
bool gone_soon(pid_t pid) {
  // Looks before it sleeps, so a process that is already gone costs nothing. 3000 rounds of 10 ms
  // make a bound of about 30 seconds.
  for (int i = 0; i < 3000 && process_exists(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more after the loop, so the result is the state now and a process that ended during
  // the last sleep still counts as gone.
  return !process_exists(pid);
}

pid_t pid_in(const fs::path& p) {
  std::ifstream in(p);
  // The value stays at -1 when the file is missing or empty. Callers must check that the pid is
  // above 0 before they use it: /proc has no entry for -1, so gone_soon(-1) would report success
  // for a host that never noted its pid.
  pid_t pid = -1;
  in >> pid;
  return pid;
}

// --- records -----------------------------------------------------------------------

TEST(NativeHostRecords, StatusPingAndManifestHaveTheirExactForms) {
  // The comparisons are on the exact text, so they fix the order of the members as well as their
  // values. A ready status has no "description", and "browsers" is left out while the list is
  // empty.
  EXPECT_EQ(json::dump(nh::to_json(nh::ready())), R"({"ready":true,"label":"Ready"})");
  EXPECT_EQ(json::dump(nh::to_json(nh::not_ready("why"))),
            R"({"ready":false,"label":"Setup required","description":"why"})");
  // With browsers listed, the overall fields come first and each entry puts "browser" in front of
  // that browser's own status. The ready entry again has no description.
  nh::NativeHostStatus two = nh::not_ready("why");
  two.browsers = {{"Chrome", nh::ready()}, {"Chromium", nh::not_ready("why")}};
  EXPECT_EQ(
      json::dump(nh::to_json(two)),
      R"({"ready":false,"label":"Setup required","description":"why","browsers":[)"
      R"({"browser":"Chrome","ready":true,"label":"Ready"},)"
      R"({"browser":"Chromium","ready":false,"label":"Setup required","description":"why"}]})");
  EXPECT_EQ(nh::ping_body(), R"({"type":"ping","requestId":"nibbet-desktop-native-host-status",)"
                             R"("protocolVersion":2,"minimumProtocolVersion":1})");

  nh::NativeHostManifest m{"com.tamsork.nibbet",
                           "Nibbet native messaging host",
                           "/opt/Nibbet/nibbet-host",
                           "stdio",
                           {"chrome-extension://bmccghacpikbjjgnlfainnkbfbmlihac/"}};
  auto text = nh::manifest_file_text(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"com.tamsork.nibbet\",\n"
            "  \"description\": \"Nibbet native messaging host\",\n"
            "  \"path\": \"/opt/Nibbet/nibbet-host\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://bmccghacpikbjjgnlfainnkbfbmlihac/\"\n"
            "  ]\n"
            "}\n");
  // Reading the written text back must give an equal record, so a member that the writer and the
  // reader name differently shows up here.
  auto back = json::from_text<nh::NativeHostManifest>(*text, nh::read_native_host_manifest);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(NativeHostRecords, ReadersTakeObjectsAndArraysAndNameWhatIsWrong) {
  struct Case {
    std::string text;
    std::string error;  // a part of the reader's text; empty when it reads
  };
  // The reader skips the unknown member "x", but wants each of the five known ones exactly once.
  // In the array form the values are matched by position, so leaving out the last one is reported
  // as a length of 4. A bare string matches neither form, and the error names the record that was
  // wanted.
  const std::vector<Case> manifests = {
      {R"({"name":"n","description":"d","path":"/p","type":"stdio","allowed_origins":[],"x":1})",
       ""},
      {R"(["n","d","/p","stdio",["o"]])", ""},
      {R"({"name":"n","path":"/p","type":"stdio","allowed_origins":[]})",
       "missing field `description`"},
      {R"({"name":"n","name":"m","description":"d","path":"/p","type":"stdio","allowed_origins":[]})",
       "duplicate field `name`"},
      {R"({"name":"n","description":"d","path":"/p","type":"stdio","allowed_origins":"o"})",
       "invalid type"},
      {R"(["n","d","/p","stdio"])", "invalid length 4"},
      {R"("manifest")", "struct NativeHostManifest"},
  };
  for (const auto& c : manifests) {
    auto m = json::from_text<nh::NativeHostManifest>(c.text, nh::read_native_host_manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.text << ": " << m.error().message;
    } else {
      // The error is matched by a part of its text, because the reader may add more around it,
      // such as the position.
      ASSERT_FALSE(m) << c.text;
      EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
    }
  }

  // The protocol numbers must be whole and not negative. -1 is an integer out of range and gives
  // "invalid value", while 2.0 is written with its decimal point and is refused as "invalid type"
  // although it equals 2.
  const std::vector<Case> pongs = {
      {pong(), ""},
      {R"(["pong","nibbet-desktop-native-host-status",true,"Nibbet","0.0.8",2,1,true])", ""},
      {pong({}, {"compatible"}), "missing field `compatible`"},
      {pong({{"protocolVersion", -1}}), "invalid value"},
      {pong({{"protocolVersion", 2.0}}), "invalid type"},
      {pong({{"ok", "yes"}}), "invalid type"},
      {R"({"ok":true,"ok":true})", "duplicate field `ok`"},
      {"[1,2]", "invalid length 2"},
      {"7", "struct NativeHostPong"},
  };
  for (const auto& c : pongs) {
    auto p = json::from_text<nh::NativeHostPong>(c.text, nh::read_native_host_pong);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.text << ": " << p.error().message;
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_NE(p.error().message.find(c.error), std::string::npos) << p.error().message;
    }
  }
}

// --- reading the answer ------------------------------------------------------------------

TEST(NativeHostProbe, ReadsOneFrameUpToTheLimitAndAlwaysClosesTheOutput) {
  // Without this, writing to a pipe whose reader has gone would end the test process with SIGPIPE.
  // With the signal ignored, write returns -1 with EPIPE, which the writer thread and the last
  // check rely on.
  spawn::ignore_sigpipe();
  std::string exact = pong();
  // Pads a good pong to exactly the limit, so the first case shows that the limit itself is still
  // allowed. The second case announces one byte more and must be refused on its prefix alone.
  exact.resize(nh::kMaxMessageBytes, ' ');  // trailing white space is allowed
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string exchange = "could not exchange a native message with the bundled host: ";
  // Each short case ends the output at another point: before the prefix, one byte into its four,
  // and 7 bytes into a body announced as 40. All three must give the same text, so the reader has
  // to loop until its buffer is full or the output ends.
  const std::vector<Case> cases = {
      {"a body of exactly the limit", frame(exact), "accepted"},
      {"a length above the limit, body never read",
       le32(nh::kMaxMessageBytes + 1) + std::string(nh::kMaxMessageBytes + 1, ' '),
       "the native host returned an oversized message"},
      {"nothing", "", exchange + "failed to fill whole buffer"},
      {"half a prefix", "\x05", exchange + "failed to fill whole buffer"},
      {"a short body", le32(40) + "{\"type\"", exchange + "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // A pipe holds a limited number of bytes, so writing a large body in this thread would block
    // before the reader is even called. The thread takes its own copies of the descriptor and the
    // bytes, since p[1] may be changed below while the case goes on.
    std::thread writer([fd = p[1], bytes = c.bytes] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        // A write to a pipe may take just a part of a large buffer, so the loop drops what was
        // accepted and offers the rest.
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;  // the reader closed its end
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    });
    // Ends after writing: the reader sees the end of the output.
    if (c.bytes.size() <= 64) {
      // The inputs of at most 64 bytes fit into the pipe, so the writer ends without a reader. The
      // large cases keep the write end open during the read, so there the reader must finish by
      // the length and can't wait for the end of the output.
      writer.join();
      ::close(p[1]);
      // Marks the write end as closed, so that the check at the end of the loop neither writes to
      // it nor closes it a second time.
      p[1] = -1;
    }
    // The reader takes over p[0] and closes it on success and on failure alike, which is why this
    // test doesn't close it. Closing it here too could hit a descriptor that has since been given
    // to something else.
    auto read = nh::read_probe_response(p[0]);
    // Joining has to wait until the read has returned: a writer blocked on a full pipe is released
    // either because its bytes were read or because the other end was closed.
    if (writer.joinable()) writer.join();
    std::string got = read ? (nh::validate_probe_response(*read) ? "accepted" : "refused")
                           : read.error().message();
    EXPECT_EQ(got, c.expected) << c.name;
    if (p[1] >= 0) {
      // The reader's end is closed: writing more fails at once.
      EXPECT_EQ(::write(p[1], "x", 1), -1) << c.name;
      // EPIPE, and not another error, is the proof that no reader is left on the pipe. If the read
      // end had leaked, the one byte would be accepted.
      EXPECT_EQ(errno, EPIPE) << c.name;
      ::close(p[1]);
    }
  }
}

// --- the handshake with fake hosts ---------------------------------------------------------

TEST(NativeHostProbe, JudgesEveryAnswerOfAFakeHost) {
  TempDir dir;
  const std::string identity =
      "the native host returned an invalid handshake: the response identity did not match Nibbet";
  const std::string version = "the native host version is incompatible with this app";
  const std::string protocol = "the native host protocol is incompatible with this app";
  const std::string corrupt = "the native host returned a corrupt response: ";
  const std::string exchange = "could not exchange a native message with the bundled host: ";
  struct Case {
    std::string name;
    std::string reply;
    std::string expected;  // the whole text, or its start when `part` is given
    std::string part = {};
    std::string then = {};
  };
  // The ping offers protocol 2 with a minimum of 1. A host with protocol 7 and minimum 2 still
  // covers 2 and is accepted, while a minimum of 3 lies above what this side speaks and protocol 0
  // lies below its minimum. When both app and version differ, the identity text wins, so the
  // identity must be judged before the version.
  const std::vector<Case> cases = {
      {"the pong, with capabilities", frame(pong()), "accepted"},
      {"the array form",
       frame(R"(["pong","nibbet-desktop-native-host-status",true,"Nibbet",)"
             R"("0.0.8",2,1,true])"),
       "accepted"},
      {"a newer host that still speaks our protocol",
       frame(pong({{"protocolVersion", 7}, {"minimumProtocolVersion", 2}})), "accepted"},
      {"another version", frame(pong({{"version", "0.0.9"}})), version},
      {"a version that only starts alike", frame(pong({{"version", "0.0.80"}})), version},
      {"another request id", frame(pong({{"requestId", "other"}})), identity},
      {"not ok", frame(pong({{"ok", false}})), identity},
      {"another type", frame(pong({{"type", "ping"}})), identity},
      {"another app of another version, identity first",
       frame(pong({{"app", "Nibbot"}, {"version", "9"}})), identity},
      {"not compatible", frame(pong({{"compatible", false}})), protocol},
      {"protocol 0", frame(pong({{"protocolVersion", 0}})), protocol},
      {"minimum protocol 3", frame(pong({{"minimumProtocolVersion", 3}})), protocol},
      {"no compatible member", frame(pong({}, {"compatible"})), corrupt,
       "missing field `compatible`"},
      {"a member twice", frame(R"({"ok":true,"ok":true})"), corrupt, "duplicate field `ok`"},
      {"not JSON", frame("pong"), corrupt},
      {"something after the object", frame(pong() + " {}"), corrupt},
      {"an empty body", frame(""), corrupt},
      {"no answer at all", "", exchange + "failed to fill whole buffer"},
      {"half an answer", frame(pong()).substr(0, 20), exchange + "failed to fill whole buffer"},
      // Were the body read, this host would run into the time limit instead.
      {"an oversized announcement", le32(nh::kMaxMessageBytes + 1),
       "the native host returned an oversized message", "", "exec sleep 30\n"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case has a folder of its own, so the pid read afterwards can't be one left by an
    // earlier host.
    fs::path host = answering_host(dir / std::to_string(i), c.reply, c.then);
    std::string got = message_of(nh::probe_native_host_process(host));
    // For a corrupt response the text after the prefix comes from the JSON reader, so just the
    // start and the given part are compared. Cases without a part, such as "not JSON", still pass
    // the second check, because an empty string is found at position 0.
    if (c.part.empty() && c.expected != corrupt) {
      EXPECT_EQ(got, c.expected) << c.name;
    } else {
      // rfind with a start of 0 can match at the very beginning only, so comparing its result with
      // 0 asks whether the text starts with the expected one.
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << c.name << ": " << got;
      EXPECT_NE(got.find(c.part), std::string::npos) << c.name << ": " << got;
    }
    // The host must be gone after a refusal as well as after an accepted pong. In the oversized
    // case "exec sleep 30" takes over the shell's process, so the noted pid is that of the sleep
    // and shows whether it was killed early.
    pid_t pid = pid_in(dir / std::to_string(i) / "pid");
    ASSERT_GT(pid, 0) << c.name;
    EXPECT_TRUE(gone_soon(pid)) << c.name << ": host " << pid << " is still there";
  }

  // A host that ends before it even reads the ping fails the exchange too,
  // on whichever side notices first.
  write_script(dir / "quitter", "exit 0\n");
  EXPECT_EQ(message_of(nh::probe_native_host_process(dir / "quitter")).rfind(exchange, 0), 0u);
}

TEST(NativeHostProbe, KillsEverythingTheHostStartedEvenAfterAnAcceptedPong) {
  TempDir dir;
  // The host starts a helper, answers, and stays.
  write_bytes(dir / "reply.bin", frame(pong()));
  // $! is the pid of the helper, and the final wait keeps the host alive after its answer. The
  // helper inherits the host's standard output, so that pipe would stay open even if the host
  // itself ended: the probe can't wait for the end of the output.
  write_script(dir / "nibbet-host", "echo $$ > '" + (dir / "pid").string() +
                                        "'\nsleep 30 &\necho $! > '" + (dir / "helper").string() +
                                        "'\ncat >/dev/null\ncat '" + (dir / "reply.bin").string() +
                                        "'\nwait\n");
  fs::path host = dir / "nibbet-host";
  EXPECT_EQ(message_of(nh::probe_native_host_process(host)), "accepted");
  pid_t pid = pid_in(dir / "pid");
  pid_t helper = pid_in(dir / "helper");
  ASSERT_GT(pid, 0);
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(gone_soon(pid));
  // The helper is a child of the host and not of this process, so killing the host's pid alone
  // would leave it running. It shares the host's process group, through which it can be reached.
  EXPECT_TRUE(gone_soon(helper));
}

TEST(NativeHostProbe, HostsThatAnswerLateOrNeverTimeOutAndAreKilled) {
  TempDir dir;
  // One answers a valid pong after the limit; one starts a helper and never answers.
  fs::path late = answering_host(dir / "late", "",
                                 "sleep 6\ncat '" + (dir / "late" / "pong.bin").string() + "'\n");
  // Written after answering_host because that call creates the folder. The host opens the file six
  // seconds into its run, long after it is complete, and past the limit of three seconds.
  write_bytes(dir / "late" / "pong.bin", frame(pong()));
  fs::path never =
      answering_host(dir / "never", "",
                     "sleep 30 &\necho $! > '" + (dir / "never" / "helper").string() + "'\nwait\n");
  // Two checks at once, each with its own host and group.
  std::string late_result, never_result;
  // Each thread writes to a string of its own, and both are joined before the strings are read, so
  // no lock is needed. A kill that reached beyond its own host's group would show here as a wrong
  // result for the other check.
  std::thread first([&] { late_result = message_of(nh::probe_native_host_process(late)); });
  std::thread second([&] { never_result = message_of(nh::probe_native_host_process(never)); });
  first.join();
  second.join();
  EXPECT_EQ(late_result, "the native host did not respond within three seconds");
  EXPECT_EQ(never_result, "the native host did not respond within three seconds");
  // The helper of the silent host is checked as well: a time-out must end the whole group, just as
  // an accepted answer does.
  for (const fs::path& p :
       {dir / "late" / "pid", dir / "never" / "pid", dir / "never" / "helper"}) {
    pid_t pid = pid_in(p);
    ASSERT_GT(pid, 0) << p;
    EXPECT_TRUE(gone_soon(pid)) << p << ": " << pid << " is still there";
  }
}

// Three ways for the start itself to fail: no such file, a file with no execute bit, and a folder.
// Even root can't execute a file that has no execute bit at all, so the second case holds for a
// test run as root too.
TEST(NativeHostProbe, AHostThatCannotStartIsALaunchFailure) {
  TempDir dir;
  write_bytes(dir / "plain", "#!/bin/sh\nexit 0\n");  // no execute permission
  for (const fs::path& p : {dir / "absent", dir / "plain", dir.path()}) {
    std::string got = message_of(nh::probe_native_host_process(p));
    // The system's own reason follows the prefix and differs between the three, so only the start
    // is compared.
    EXPECT_EQ(got.rfind("could not launch the bundled native host: ", 0), 0u) << p << ": " << got;
  }
}

TEST(NativeHostProbe, TheRealHostAnswersTheHandshake) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  // The variables must be set before the probe, since a process gets its environment when it
  // starts. Both point into the temporary folder, so the real host has no reason to look at the
  // user's own files.
  ScopedEnv library("NIBBET_APP_DATA_DIR", (dir / "library").string());
  EXPECT_EQ(message_of(nh::probe_native_host_process(NIBBET_HOST_EXE)), "accepted");
}

// --- installation ----------------------------------------------------------------------------

struct Installation {
  // The order of the members matters. They are initialised from top to bottom, and home, resources
  // and home_env are each built from one above. Destruction runs the other way, so HOME is put
  // back before the folder it names is removed.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path resources = dir / "Nibbet.app";
  ScopedEnv home_env{"HOME", home.string()};

  Installation() {
    fs::create_directories(home);
    // Also creates the resource folder. The fake host answers with an accepted pong, so a test
    // begins with an application that would pass the handshake and then breaks one thing.
    answering_host(resources, frame(pong()));
  }
  // Whether this folder exists is how the installation tells that Chromium is present, so the
  // constructor leaves it out and tests create it when they want that browser.
  fs::path chromium_folder() const { return home / ".config" / "chromium"; }
  fs::path folder() const { return home / ".config" / "google-chrome" / "NativeMessagingHosts"; }
  fs::path manifest() const { return folder() / "com.tamsork.nibbet.json"; }
  fs::path chromium_manifest() const {
    return chromium_folder() / "NativeMessagingHosts" / "com.tamsork.nibbet.json";
  }
  fs::path host() const { return resources / "nibbet-host"; }
  // "installed" when every manifest was written, else the first error.
  std::string install_error() const {
    // Errors come on two levels: the outer result fails before any browser is handled, for
    // instance without HOME, and each entry carries the outcome of its own write. Both are
    // flattened here into one text.
    auto r = nh::install_bundled_native_host(resources);
    if (!r) return r.error().message();
    for (const auto& w : *r) {
      if (!w.written) return w.written.error().message();
    }
    return "installed";
  }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A failure gives 0, which equals none of
  // the modes the tests expect, so a missing file fails the comparison instead of passing it.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists hidden names too, so a temporary file left behind shows up beside the manifest. The order
// of a folder's entries is unspecified, so they are sorted before being compared.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NativeHostInstall, WritesTheWholeManifestOnceAndTheSameAgain) {
  Installation world;
  // The host reached through a link is named by its real place.
  fs::path real = world.dir / "elsewhere" / "nibbet-host";
  fs::create_directories(real.parent_path());
  fs::rename(world.host(), real);
  // The installation is given the link, but the manifest must name the target. A browser then
  // starts the host directly, and the status check can compare real places.
  fs::create_symlink(real, world.host());
  // Even with nothing masked off, no folder or file is writable by others.
  ScopedUmask open_umask(0);

  auto first = nh::install_bundled_native_host(world.resources);
  ASSERT_TRUE(first) << first.error().message();
  // Neither browser has a folder yet, so this is the fallback: one entry, for Chrome, whose
  // folders are created on the way.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].browser.name, "Chrome");
  EXPECT_EQ((*first)[0].path, world.manifest());
  EXPECT_TRUE((*first)[0].written);
  std::string written = read_file(world.manifest());
  EXPECT_EQ(written,
            "{\n"
            "  \"name\": \"com.tamsork.nibbet\",\n"
            "  \"description\": \"Nibbet native messaging host\",\n"
            "  \"path\": \"" +
                real.string() +
                "\",\n"
                "  \"type\": \"stdio\",\n"
                "  \"allowed_origins\": [\n"
                "    \"chrome-extension://bmccghacpikbjjgnlfainnkbfbmlihac/\"\n"
                "  ]\n"
                "}\n");
  // The mask is 0 here, so the modes asked for arrive unchanged. Passing 0666 or 0777 and leaving
  // the rest to the umask would show as a file or folder that others can write to.
  EXPECT_EQ(mode_of(world.manifest()), 0644u);
  for (const fs::path& f :
       {world.home / ".config", world.home / ".config" / "google-chrome", world.folder()}) {
    EXPECT_EQ(mode_of(f), 0755u) << f;
  }

  // The second run finds a manifest in place and must replace it with the same bytes. The listing
  // afterwards holds one name, so no temporary file stays behind either.
  auto second = nh::install_bundled_native_host(world.resources);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(read_file(world.manifest()), written);
  EXPECT_EQ(names_in(world.folder()), std::vector<std::string>{"com.tamsork.nibbet.json"});
}

TEST(NativeHostInstall, RefusesWithoutAHomeOrAUsableHostAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(Installation&)> arrange;
    std::string expected;  // the text, or its start for write failures
  };
  // Each arrangement runs after the Installation has been built and so changes a complete set-up
  // in one respect. A relative HOME counts as not set: a manifest path built from it would depend
  // on the folder the process was started in.
  const std::vector<Case> cases = {
      {"HOME unset", [](Installation&) { ::unsetenv("HOME"); }, "HOME is not set"},
      {"HOME empty", [](Installation&) { ::setenv("HOME", "", 1); }, "HOME is not set"},
      {"HOME relative", [](Installation&) { ::setenv("HOME", "home", 1); }, "HOME is not set"},
      {"no host", [](Installation& w) { fs::remove(w.host()); },
       "bundled Nibbet native host is missing at {host}"},
      {"a folder for a host",
       [](Installation& w) {
         fs::remove(w.host());
         fs::create_directory(w.host());
       },
       "bundled Nibbet native host is missing at {host}"},
      {"a host without execute permission",
       [](Installation& w) {
         fs::permissions(w.host(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "bundled Nibbet native host is not executable at {host}"},
      {"a file where a folder belongs",
       [](Installation& w) { write_bytes(w.home / ".config", "x"); },
       "could not write the Chrome native-host manifest: "},
  };
  for (const auto& c : cases) {
    Installation world;
    c.arrange(world);
    // The host's path is known once the temporary folder exists, so the table holds a placeholder.
    // In the replacement text a dollar sign would be read as a reference to a match, so the path
    // must not hold one.
    std::string expected =
        std::regex_replace(c.expected, std::regex("\\{host\\}"), world.host().string());
    std::string got = world.install_error();
    EXPECT_EQ(got.rfind(expected, 0), 0u) << c.name << ": " << got;
    // Uses the stored path and not HOME, so the check also works in the cases that unset HOME.
    // Where .config is a plain file, exists gives false and doesn't throw.
    EXPECT_FALSE(fs::exists(world.home / ".config" / "google-chrome")) << c.name;
  }
}

// Which browsers' folders are there decides which manifests are written;
// with none, Chrome's is, as for a browser installed later.
TEST(NativeHostInstall, WritesTheSameManifestForEachBrowserFolderPresent) {
  struct Case {
    std::string name;
    bool chrome, chromium;  // the folders there before
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"neither", false, false, {"Chrome"}},
      {"Chrome's", true, false, {"Chrome"}},
      {"Chromium's", false, true, {"Chromium"}},
      {"both", true, true, {"Chrome", "Chromium"}},
  };
  for (const auto& c : cases) {
    Installation world;
    if (c.chrome) fs::create_directories(world.home / ".config" / "google-chrome");
    if (c.chromium) fs::create_directories(world.chromium_folder());
    auto r = nh::install_bundled_native_host(world.resources);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::vector<std::string> written;
    // The names are collected in the order of the results and compared as a list, so Chrome must
    // come before Chromium, not just be present.
    for (const auto& w : *r) {
      EXPECT_TRUE(w.written) << c.name << ": " << w.written.error().message();
      written.emplace_back(w.browser.name);
    }
    EXPECT_EQ(written, c.written) << c.name;
    bool chrome = std::find(written.begin(), written.end(), "Chrome") != written.end();
    bool chromium = std::find(written.begin(), written.end(), "Chromium") != written.end();
    EXPECT_EQ(fs::exists(world.manifest()), chrome) << c.name;
    EXPECT_EQ(fs::exists(world.chromium_manifest()), chromium) << c.name;
    // Chrome's folder may appear where there was none, because it is the fallback. Chromium's must
    // exist afterwards exactly when it did before: installing must not make a browser look present
    // that isn't.
    EXPECT_EQ(fs::exists(world.home / ".config" / "google-chrome"), c.chrome || chrome) << c.name;
    EXPECT_EQ(fs::exists(world.chromium_folder()), c.chromium) << c.name;
    // Both browsers start the same host and allow the same extension, so the two files must agree
    // byte for byte.
    if (chrome && chromium) {
      EXPECT_EQ(read_file(world.chromium_manifest()), read_file(world.manifest())) << c.name;
    }
  }
}

TEST(NativeHostInstall, ABrowserWhoseManifestCannotBeWrittenLeavesTheOtherWritten) {
  Installation world;
  fs::create_directories(world.home / ".config" / "google-chrome");
  fs::create_directories(world.chromium_folder());
  // A file where Chromium's manifest folder belongs.
  write_bytes(world.chromium_folder() / "NativeMessagingHosts", "x");

  auto r = nh::install_bundled_native_host(world.resources);
  // One browser's failure stays in its own entry, so the outer result is still a success and
  // callers have to look at each entry's written.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].written);
  EXPECT_EQ((*r)[0].path, world.manifest());
  ASSERT_FALSE((*r)[1].written);
  EXPECT_EQ((*r)[1].written.error().message().rfind(
                "could not write the Chromium native-host manifest: ", 0),
            0u)
      << (*r)[1].written.error().message();
  EXPECT_TRUE(fs::is_regular_file(world.manifest()));
  // The file in the way keeps its content: the installation reports it and doesn't remove it to
  // make room for a folder.
  EXPECT_EQ(read_file(world.chromium_folder() / "NativeMessagingHosts"), "x");
}

TEST(NativeHostInstall, NeverWritesThroughPlantedLinks) {
  Installation world;
  fs::create_directories(world.folder());
  write_bytes(world.dir / "victim", "precious");
  write_bytes(world.dir / "victim2", "precious too");
  // A link where the temporary file goes, and the manifest itself a link.
  fs::path temp =
      world.folder() / (".com.tamsork.nibbet.json." + std::to_string(::getpid()) + ".tmp");
  // The name can be predicted because the installation runs inside this process, so the pid in the
  // temporary name is the test's own. If the name were built in another way, this link would lie
  // beside the real temporary file and test nothing.
  fs::create_symlink(world.dir / "victim", temp);
  fs::create_symlink(world.dir / "victim2", world.manifest());

  // Success means that the planted temporary link was cleared away first, since an exclusive
  // create fails on a name that exists, even when it is a link.
  EXPECT_EQ(world.install_error(), "installed");
  EXPECT_EQ(read_file(world.dir / "victim"), "precious");
  EXPECT_EQ(read_file(world.dir / "victim2"), "precious too");
  // symlink_status doesn't follow links, so this holds only if the name is now a file of its own.
  // rename replaces the link itself, which is why the second victim keeps its content.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(world.manifest())));
  EXPECT_NE(read_file(world.manifest()).find("\"type\": \"stdio\""), std::string::npos);
  EXPECT_EQ(names_in(world.folder()), std::vector<std::string>{"com.tamsork.nibbet.json"});
}

TEST(NativeHostInstall, CreatesTheTemporaryFileExclusivelyAndSyncsTheFolderAfterTheRename) {
  auto strace = commands::find_program("strace");
  if (!strace) GTEST_SKIP() << "strace is not installed";
  Installation world;
  fs::path log = world.dir / "trace.log";
  spawn::Options options;
  options.program = *strace;
  // Without the option to follow children strace traces one process and writes its lines without a
  // pid in front. The patterns below that begin with ^ and a call's name rely on this.
  options.args = {"-o",
                  log.string(),
                  "-e",
                  "trace=openat,rename,renameat,renameat2,fsync,fdatasync",
                  NIBBET_NATIVE_HOST_INSTALL_HELPER,
                  world.resources.string()};
  options.in = spawn::Stdio::null();
  options.out = spawn::Stdio::null();
  options.err = spawn::Stdio::null();
  auto child = spawn::start(options);
  ASSERT_TRUE(child) << child.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status);
  std::string trace = read_file(log);
  // strace passes on the exit status of the program it runs and fails itself where tracing isn't
  // permitted. Skipping needs both a failed status and no manifest; if a manifest was written, the
  // trace is judged.
  if (!status->success() && !fs::exists(world.manifest())) {
    GTEST_SKIP() << "strace cannot trace here: " << trace;
  }
  ASSERT_TRUE(fs::exists(world.manifest()));

  std::vector<std::string> lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Returns the index of the first match at or after `from`, or lines.size() when there is none,
  // so "found" reads as "less than lines.size()". Passing an earlier result as `from` is how the
  // order of the calls is checked. The captures point into `lines`, which must therefore not
  // change while they are in use.
  auto find_line = [&](std::size_t from, const std::regex& re, std::smatch* m = nullptr) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      std::smatch local;
      if (std::regex_search(lines[i], m ? *m : local, re)) return i;
    }
    return lines.size();
  };
  std::smatch m;
  std::size_t open_temp = find_line(
      0,
      std::regex(
          R"re(openat\(AT_FDCWD, ".*/\.com\.tamsork\.nibbet\.json\.\d+\.tmp", ([A-Z_|]+), (\d+)\) = (\d+))re"),
      &m);
  ASSERT_LT(open_temp, lines.size()) << trace;
  // Copied into strings at once, because the search for the folder further down writes its
  // captures into the same m.
  std::string flags = m[1], mode = m[2], temp_fd = m[3];
  EXPECT_NE(flags.find("O_CREAT"), std::string::npos) << flags;
  // O_CREAT with O_EXCL makes the open fail when the name already exists, a link included, so the
  // data can't land in a file somebody else put there. O_TRUNC would be a sign of reusing an
  // existing file.
  EXPECT_NE(flags.find("O_EXCL"), std::string::npos) << flags;
  EXPECT_NE(flags.find("O_NOFOLLOW"), std::string::npos) << flags;
  EXPECT_EQ(flags.find("O_TRUNC"), std::string::npos) << flags;
  EXPECT_EQ(mode, "0644");
  // The descriptor ties the sync to this very file: with 3 as the captured number the pattern asks
  // for fsync(3) or fdatasync(3) returning 0. Looking from open_temp on leaves out earlier uses of
  // the same number.
  std::size_t data_sync =
      find_line(open_temp, std::regex("^f(data)?sync\\(" + temp_fd + "\\)\\s*= 0"));
  std::size_t renamed = find_line(
      open_temp, std::regex(R"(^rename(at2?)?\(.*\.tmp".*com\.tamsork\.nibbet\.json".*= 0)"));
  ASSERT_LT(renamed, lines.size()) << trace;
  // The data must be on disk before the name points to it, or a crash in between could leave a
  // manifest that is empty or cut short. A missing sync gives lines.size(), which isn't below
  // renamed, so it fails here too.
  EXPECT_LT(data_sync, renamed) << trace;
  // The search starts at the rename, so a folder opened earlier doesn't count. The rename itself
  // is an entry in the folder, and only syncing the folder makes that entry last through a crash.
  std::size_t open_folder = find_line(
      renamed,
      std::regex(R"re(openat\(AT_FDCWD, ".*/NativeMessagingHosts", .*O_DIRECTORY.*\) = (\d+))re"),
      &m);
  ASSERT_LT(open_folder, lines.size()) << trace;
  std::string folder_fd = m[1];
  EXPECT_LT(find_line(open_folder, std::regex("^fsync\\(" + folder_fd + "\\)\\s*= 0")),
            lines.size())
      << trace;
}

// --- the status check ----------------------------------------------------------------------------

struct StatusWorld : Installation {
  // EXPECT and not ASSERT, because ASSERT returns from the function, which gtest doesn't allow in
  // a constructor. A failed installation is therefore recorded and the test goes on.
  StatusWorld() { EXPECT_EQ(install_error(), "installed"); }
  // ordered_json keeps the members in the order of the file, so reading, editing and writing back
  // through change() alters just what the edit touches.
  ordered_json installed() const { return ordered_json::parse(read_file(manifest())); }
  void write_manifest(const ordered_json& j) const { write_bytes(manifest(), j.dump(2) + "\n"); }
  void change(const std::function<void(ordered_json&)>& edit) const {
    ordered_json j = installed();
    edit(j);
    write_manifest(j);
  }
  // The real place of the host, as the manifest names it. The cases that vary the spelling of the
  // path start from this string, so links in the temporary folder's own path don't matter.
  std::string canonical_host() const { return fs::canonical(host()).string(); }
};

TEST(NativeHostStatus, ReportsEveryStateOfManifestAndHost) {
  const std::string kOrigin = "chrome-extension://bmccghacpikbjjgnlfainnkbfbmlihac/";
  const std::string authorize =
      "Chrome native-host manifest does not authorize this Nibbet extension";
  const std::string elsewhere =
      "Chrome is not configured to use the native host bundled with this Nibbet app";
  const std::string missing = "The bundled Nibbet native host is missing";
  const std::string invalid = "Chrome native-host manifest is invalid: ";
  const std::string unreadable = "Chrome native-host manifest cannot be read: ";
  struct Case {
    std::string name;
    std::function<void(StatusWorld&)> arrange;
    std::optional<std::string> expected;  // nullopt: ready
    std::string part = {};                // when given, `expected` is only the start
  };
  // Every case begins with a working installation and spoils one thing. The lambdas that capture
  // by reference use kOrigin above and run inside this test, while it is still there.
  const std::vector<Case> cases = {
      {"as installed", [](StatusWorld&) {}, std::nullopt},
      {"HOME unset", [](StatusWorld&) { ::unsetenv("HOME"); },
       "HOME is not set, so Chrome integration cannot be verified"},
      {"HOME empty", [](StatusWorld&) { ::setenv("HOME", "", 1); },
       "HOME is not set, so Chrome integration cannot be verified"},
      {"no host in the application", [](StatusWorld& w) { fs::remove(w.host()); }, missing},
      {"no manifest", [](StatusWorld& w) { fs::remove(w.manifest()); },
       "Chrome native-host manifest is not installed"},
      {"a folder for a manifest",
       [](StatusWorld& w) {
         fs::remove(w.manifest());
         fs::create_directory(w.manifest());
       },
       unreadable + "Is a directory"},
      {"a pipe for a manifest",
       [](StatusWorld& w) {
         // A plain open of a pipe for reading waits until somebody opens it for writing, and
         // nobody does here. A check that opened the manifest that way would hang instead of
         // reporting it.
         fs::remove(w.manifest());
         ::mkfifo(w.manifest().c_str(), 0644);
       },
       unreadable + "it is not a regular file"},
      {"a huge manifest",
       [](StatusWorld& w) {
         // 2 << 20 is 2 MiB of spaces. White space after the object is still valid JSON, so it is
         // the size limit and not the parser that has to refuse this file.
         write_bytes(w.manifest(), read_file(w.manifest()) + std::string(2 << 20, ' '));
       },
       unreadable + "the file is larger than 1 MiB"},
      {"not JSON", [](StatusWorld& w) { write_bytes(w.manifest(), "{"); }, invalid},
      {"something after the object",
       [](StatusWorld& w) { write_bytes(w.manifest(), read_file(w.manifest()) + "{}"); }, invalid},
      {"no description", [](StatusWorld& w) { w.change([](auto& j) { j.erase("description"); }); },
       invalid, "missing field `description`"},
      {"an extra key", [](StatusWorld& w) { w.change([](auto& j) {
                                              j["extra"] = {1, 2};
                                            }); },
       std::nullopt},
      {"the origin twice",
       [&](StatusWorld& w) {
         // The list must hold exactly the one origin: even the right one given twice is refused,
         // as is the right one beside another.
         w.change([&](auto& j) { j["allowed_origins"] = {kOrigin, kOrigin}; });
       },
       authorize},
      {"a second origin",
       [&](StatusWorld& w) {
         w.change([&](auto& j) { j["allowed_origins"] = {kOrigin, "chrome-extension://x/"}; });
       },
       authorize},
      {"no origin",
       [](StatusWorld& w) {
         w.change([](auto& j) { j["allowed_origins"] = ordered_json::array(); });
       },
       authorize},
      {"another type", [](StatusWorld& w) { w.change([](auto& j) { j["type"] = "sse"; }); },
       authorize},
      {"another name", [](StatusWorld& w) { w.change([](auto& j) { j["name"] = "com.other"; }); },
       authorize},
      {"another working copy of the host",
       [](StatusWorld& w) {
         // The copy would answer the handshake correctly, so the case shows that the path is
         // judged by which host it names and not by whether that host works.
         fs::path copy = answering_host(w.dir / "copy", frame(pong()));
         w.change([&](auto& j) { j["path"] = copy.string(); });
       },
       elsewhere},
      {"a relative path",
       [](StatusWorld& w) { w.change([](auto& j) { j["path"] = "nibbet-host"; }); }, elsewhere},
      {"a doubled slash",
       [](StatusWorld& w) {
         std::string p = w.canonical_host();
         // Turns "/a/nibbet-host" into "/a//nibbet-host", and the next case into
         // "/a/./nibbet-host". Both name the same components, so the comparison must not be one of
         // plain strings.
         p.insert(p.rfind('/'), "/");
         w.change([&](auto& j) { j["path"] = p; });
       },
       std::nullopt},
      {"a dot component",
       [](StatusWorld& w) {
         std::string p = w.canonical_host();
         p.insert(p.rfind('/'), "/.");
         w.change([&](auto& j) { j["path"] = p; });
       },
       std::nullopt},
      // The same components, but no browser could start a file named with a
      // slash at its end.
      {"a trailing slash",
       [](StatusWorld& w) { w.change([&](auto& j) { j["path"] = w.canonical_host() + "/"; }); },
       missing},
      {"a folder where the host was",
       [](StatusWorld& w) {
         fs::remove(w.host());
         fs::create_directory(w.host());
       },
       missing},
      {"a host without execute permission",
       [](StatusWorld& w) {
         fs::permissions(w.host(), fs::perms::owner_read | fs::perms::owner_write);
       },
       "The bundled Nibbet native host is not executable"},
      {"a host of another version",
       [](StatusWorld& w) {
         // Changes what the host sends while the manifest and the script stay as installed, so the
         // earlier checks pass and the handshake is what fails.
         write_bytes(w.resources / "reply.bin", frame(pong({{"version", "1.0.0"}})));
       },
       "Native host handshake failed: the native host version is incompatible with this app"},
      {"a host that ends without answering",
       [](StatusWorld& w) { write_bytes(w.resources / "reply.bin", ""); },
       "Native host handshake failed: could not exchange a native message with the bundled host: "
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    StatusWorld world;
    c.arrange(world);
    nh::NativeHostStatus status = nh::native_host_status(world.resources);
    // Three ways to compare: equal to ready, equal to not ready with the full text, or the start
    // plus a part for an invalid manifest, where the rest is the JSON reader's wording. The first
    // two compare whole records, so they also require an empty list of browsers.
    if (!c.expected) {
      EXPECT_EQ(status, nh::ready()) << c.name << ": " << status.description.value_or("");
    } else if (c.part.empty() && *c.expected != invalid) {
      EXPECT_EQ(status, nh::not_ready(*c.expected))
          << c.name << ": " << status.description.value_or("");
    } else {
      EXPECT_FALSE(status.ready) << c.name;
      std::string d = status.description.value_or("");
      EXPECT_EQ(d.rfind(*c.expected, 0), 0u) << c.name << ": " << d;
      EXPECT_NE(d.find(c.part), std::string::npos) << c.name << ": " << d;
    }
  }
}

TEST(NativeHostStatus, TheRealHostIsReadyOnceInstalledAndNotExecutableIsReportedLast) {
  Installation world;
  ScopedEnv library("NIBBET_APP_DATA_DIR", (world.dir / "library").string());
  // copy_file fails when the target exists, so the fake host has to go before the real one takes
  // its name.
  fs::remove(world.host());
  fs::copy_file(NIBBET_HOST_EXE, world.host());
  EXPECT_EQ(nh::native_host_status(world.resources),
            nh::not_ready("Chrome native-host manifest is not installed"));
  ASSERT_EQ(world.install_error(), "installed");
  EXPECT_EQ(nh::native_host_status(world.resources), nh::ready());

  // The manifest from the successful installation is still there. Installing now refuses before it
  // writes, and the status check gets past the manifest to the host's missing permission.
  fs::permissions(world.host(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(world.install_error(),
            "bundled Nibbet native host is not executable at " + world.host().string());
  EXPECT_EQ(nh::native_host_status(world.resources),
            nh::not_ready("The bundled Nibbet native host is not executable"));
}

TEST(NativeHostStatus, ReportsEachBrowserPresentAndStartsTheirCommonHostOnce) {
  const std::string chromium_missing = "Chromium native-host manifest is not installed";
  struct Case {
    std::string name;
    std::function<void(StatusWorld&)> arrange;  // after Chrome's manifest was written
    nh::NativeHostStatus expected;
  };
  // The list of browsers is filled in only when both are present; with one, the overall status
  // stands for it alone. The parameters are copies, so they can be moved into the list.
  auto both = [](nh::NativeHostStatus overall, nh::NativeHostStatus chrome,
                 nh::NativeHostStatus chromium) {
    overall.browsers = {{"Chrome", std::move(chrome)}, {"Chromium", std::move(chromium)}};
    return overall;
  };
  const std::vector<Case> cases = {
      {"Chrome's alone", [](StatusWorld&) {}, nh::ready()},
      {"Chromium's alone",
       [](StatusWorld& w) {
         // StatusWorld's installation has already created Chrome's folder, so it must be removed
         // before Chromium can be the one browser present. The next installation then writes
         // Chromium's manifest and no other.
         fs::remove_all(w.home / ".config" / "google-chrome");
         fs::create_directories(w.chromium_folder());
         EXPECT_EQ(w.install_error(), "installed");
       },
       nh::ready()},
      {"Chromium's alone, its manifest gone",
       [](StatusWorld& w) {
         // Nothing is installed after the folders change, so Chromium is present without a
         // manifest, and the text names Chromium and not Chrome.
         fs::remove_all(w.home / ".config" / "google-chrome");
         fs::create_directories(w.chromium_folder());
       },
       nh::not_ready(chromium_missing)},
      {"both",
       [](StatusWorld& w) {
         fs::create_directories(w.chromium_folder());
         EXPECT_EQ(w.install_error(), "installed");
       },
       both(nh::ready(), nh::ready(), nh::ready())},
      {"both, Chromium's not written",
       [](StatusWorld& w) { fs::create_directories(w.chromium_folder()); },
       both(nh::not_ready(chromium_missing), nh::ready(), nh::not_ready(chromium_missing))},
      {"both, Chrome's naming another host",
       [](StatusWorld& w) {
         // change() edits Chrome's manifest alone, so Chromium stays ready. The overall status is
         // not ready as soon as one browser isn't, and carries that browser's text.
         fs::create_directories(w.chromium_folder());
         EXPECT_EQ(w.install_error(), "installed");
         fs::path copy = answering_host(w.dir / "copy", frame(pong()));
         w.change([&](auto& j) { j["path"] = copy.string(); });
       },
       both(nh::not_ready(
                "Chrome is not configured to use the native host bundled with this Nibbet app"),
            nh::not_ready(
                "Chrome is not configured to use the native host bundled with this Nibbet app"),
            nh::ready())},
  };
  for (const auto& c : cases) {
    StatusWorld world;
    // The host notes each start.
    fs::path starts = world.dir / "starts";
    // Replaces the host's content under the same path, so the manifest written before still fits.
    // Each start appends a line, which makes the number of starts visible afterwards.
    write_script(world.host(), "echo start >> '" + starts.string() + "'\ncat >/dev/null\ncat '" +
                                   (world.resources / "reply.bin").string() + "'\n");
    c.arrange(world);
    nh::NativeHostStatus status = nh::native_host_status(world.resources);
    EXPECT_EQ(json::dump(nh::to_json(status)), json::dump(nh::to_json(c.expected))) << c.name;
    std::string started = fs::exists(starts) ? read_file(starts) : "";
    // One line must be there even when two manifests name the host: it is started once and the
    // outcome shared. In this table the host isn't needed in one case, Chromium alone without a
    // manifest, and there the file must not exist.
    EXPECT_EQ(started, c.expected.ready || !c.expected.browsers.empty() ? "start\n" : "") << c.name;
  }
}

// --- the command --------------------------------------------------------------------------------

class NativeHostCommand : public DesktopFixture {
 protected:
  // Declared before home_env_, which is built from its path and is destroyed first.
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(NativeHostCommand, AnswersAStatusAndNeverAnError) {
  // The test executable ships no nibbet-host beside it.
  EXPECT_EQ(ok("native_host_status"),
            R"({"ready":false,"label":"Setup required",)"
            R"("description":"The bundled Nibbet native host is missing"})");
  ::unsetenv("HOME");
  // The host is still missing at this point, yet the text is about HOME, so HOME is looked at
  // first.
  EXPECT_EQ(ok("native_host_status"),
            R"({"ready":false,"label":"Setup required",)"
            R"("description":"HOME is not set, so Chrome integration cannot be verified"})");
}

// --- the application
// ------------------------------------------------------------------------------

// nibbet-desktop installed as it ships: nibbet-host beside it.
class InstalledDesktop {
 public:
  // Sets the variables in the test process itself, since the child takes over its environment, and
  // doesn't put them back. The test that builds this object must hold a ScopedEnv for each of
  // them.
  InstalledDesktop(const fs::path& app, const fs::path& home, std::optional<fs::path> library) {
    ::setenv("HOME", home.c_str(), 1);
    // Unsetting is needed as well as setting: otherwise the library folder of an earlier
    // InstalledDesktop would be passed on to the next one.
    if (library) {
      ::setenv("NIBBET_APP_DATA_DIR", library->c_str(), 1);
    } else {
      ::unsetenv("NIBBET_APP_DATA_DIR");
    }
    ::setenv("NIBBET_SHELL", "loopback", 1);
    ::setenv("NIBBET_SHELL_PORT", "0", 1);
    ::setenv("NIBBET_SHELL_TOKEN", std::string(kToken).c_str(), 1);
    spawn::Options options;
    options.program = app / "nibbet-desktop";
    options.in = spawn::Stdio::null();
    // Standard output carries the log. Port 0 lets the system choose a free port, so the log is
    // the one place where the test can learn which port it is.
    options.out = spawn::Stdio::pipe();
    options.err = spawn::Stdio::null();
    auto child = spawn::start(options);
    EXPECT_TRUE(child) << child.error().message();
    // After a failed start child_ stays as constructed, without a process, so the destructor has
    // nothing to stop.
    if (child) child_ = std::move(*child);
  }
  ~InstalledDesktop() {
    // Waits after the signal, so the application has ended before the next one starts in the same
    // folder and before the temporary folder is removed.
    if (child_.running()) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.wait();
    }
  }

  // The port once the shell listens; 0 when the process ended first.
  std::uint16_t wait_listening() {
    static const std::regex kUrl(R"(loopback shell listening url="http://127\.0\.0\.1:(\d+)/)");
    char buf[4096];
    for (ssize_t n; (n = ::read(child_.stdout_fd(), buf, sizeof(buf))) > 0;) {
      // One read may end in the middle of the line, so the whole text so far is searched each
      // time. The pattern wants the slash after the digits: with "...:43" read and "210/" still to
      // come there is no match, so a cut-off port isn't taken for the whole one.
      out_.append(buf, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(out_, m, kUrl)) return static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    return 0;
  }
  // Holds the log up to the read that brought the listening line. Later output isn't collected, so
  // a test can check here just what was logged before the shell listened, or in that same read.
  const std::string& out() const { return out_; }

 private:
  spawn::Child child_;
  std::string out_;
};

// A hard link where one can be made (it is quicker), a copy otherwise. Never a
// symbolic link: the application finds its resources through its real place.
void place_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hard link fails when the build folder and the temporary folder are on different file
  // systems, and then the copy is made. A linked file is the built executable itself, so tests
  // must not change its content or its mode.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

TEST(NativeHostDesktop, InstallsTheManifestAtStartUpUnlessGivenALibraryFolder) {
  TempDir dir;
  // Clears the five variables that InstalledDesktop sets and puts the old values back at the end.
  // They are declared after dir, so they are restored before the folders they name go away.
  ScopedEnv keep_home("HOME", std::nullopt);
  ScopedEnv keep_library("NIBBET_APP_DATA_DIR", std::nullopt);
  ScopedEnv keep_shell("NIBBET_SHELL", std::nullopt);
  ScopedEnv keep_port("NIBBET_SHELL_PORT", std::nullopt);
  ScopedEnv keep_token("NIBBET_SHELL_TOKEN", std::nullopt);
  fs::path app = dir / "Nibbet";
  fs::create_directories(app);
  place_copy(NIBBET_DESKTOP_EXE, app / "nibbet-desktop");
  place_copy(NIBBET_HOST_EXE, app / "nibbet-host");
  const std::string manifest = ".config/google-chrome/NativeMessagingHosts/com.tamsork.nibbet.json";

  {
    fs::path home = dir / "home-with-library";
    fs::create_directories(home);
    // With a library folder given, the application must leave the home folder alone. It is checked
    // after the shell listens, because by then the start-up installation would have happened, as
    // the second block shows.
    InstalledDesktop desktop(app, home, dir / "library");
    std::uint16_t port = desktop.wait_listening();
    ASSERT_NE(port, 0) << desktop.out();
    EXPECT_FALSE(fs::exists(home / ".config"));
    Answer status = invoke_at(port, "native_host_status", "{}");
    EXPECT_EQ(status.status, 200);
    // The host lies beside the application here, so the one thing missing is the manifest, and the
    // status says so.
    EXPECT_EQ(status.body, R"({"ready":false,"label":"Setup required",)"
                           R"("description":"Chrome native-host manifest is not installed"})");
  }
  {
    fs::path home = dir / "home";
    fs::create_directories(home);
    InstalledDesktop desktop(app, home, std::nullopt);
    std::uint16_t port = desktop.wait_listening();
    ASSERT_NE(port, 0) << desktop.out();
    // Read as soon as the shell listens, with no waiting, so the manifest has to be complete
    // before the listening line is logged.
    auto installed = json::from_text<nh::NativeHostManifest>(read_file(home / manifest),
                                                             nh::read_native_host_manifest);
    ASSERT_TRUE(installed) << installed.error().message;
    // The host is found beside the running executable. This is why place_copy makes no symbolic
    // links: the application would look beside the link's target in the build folder and write
    // that path.
    EXPECT_EQ(installed->path, (app / "nibbet-host").string());
    Answer status = invoke_at(port, "native_host_status", "{}");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.body, R"({"ready":true,"label":"Ready"})");
    EXPECT_EQ(desktop.out().find("auto-install"), std::string::npos) << desktop.out();
    // The log says where it went.
    EXPECT_NE(desktop.out().find("native-messaging manifest written browser=Chrome path=" +
                                 (home / manifest).string()),
              std::string::npos)
        << desktop.out();
  }
}

}  // namespace
}  // namespace nibbet::desktop::testing
