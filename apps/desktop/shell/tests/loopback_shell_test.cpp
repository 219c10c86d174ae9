/*
 * Drives a running LoopbackShell over real HTTP and raw sockets and checks who is let in, how
 * commands are answered and how the page is served. Most tests adjust the options, call start(),
 * and then compare status, body and headers exactly; call_count() shows whether a request got as
 * far as the command handler. Calls to "hold" stay open until the test answers or stops the shell,
 * which is how waiting calls and shutdown are exercised. The last tests cover start-up options,
 * the environment variables and the parsing of channel references.
 */
#include "nibbet/shell/loopback_shell.hpp"

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell_test_support.hpp"

namespace nibbet::shell {
namespace {

using testing::EventReader;
using ::testing::HasSubstr;
using testing::kToken;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class LoopbackShellTest : public testing::ShellFixture {};

// Header names ignore case, so they are folded before being compared. The cast to unsigned char is
// needed because tolower is undefined for negative values other than EOF.
std::string ascii_lower_copy(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// --- who may talk to the shell -------------------------------------------

TEST_F(LoopbackShellTest, OnlyRequestsWithTheTokenAndOurHostRunAnything) {
  start();
  const std::string port = std::to_string(shell->port());
  // Any port but the shell's own will do. The usual choice is the next one up, but after 65535
  // that would be 65536, which is no port, so 1 is used.
  const std::string other_port = std::to_string(shell->port() == 65535 ? 1 : shell->port() + 1);
  const std::string cookie = "nibbet-token-" + port;
  // As long as the real token, so a check of the length alone would let it through.
  const std::string wrong(kToken.size(), 'x');
  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string path;
    int status;
  };
  // The order of the checks shows in the statuses: a foreign host without a token gets 403, not
  // 401, so the host is judged first. The host name ignores case but must carry the shell's port.
  // The page itself opens without a token, yet is refused when another site asks for it.
  const std::vector<Case> cases = {
      {"token header", {{"X-Nibbet-Token", std::string(kToken)}}, "/__nibbet/invoke/echo", 200},
      {"the cookie the shell once set",
       {{"Cookie", "a=b; " + cookie + "=" + std::string(kToken)}},
       "/__nibbet/invoke/echo",
       401},
      {"no token", {}, "/__nibbet/invoke/echo", 401},
      {"wrong token", {{"X-Nibbet-Token", wrong}}, "/__nibbet/invoke/echo", 401},
      {"token prefix",
       {{"X-Nibbet-Token", std::string(kToken.substr(0, 20))}},
       "/__nibbet/invoke/echo",
       401},
      {"cookie of another port",
       {{"Cookie", "nibbet-token-" + other_port + "=" + std::string(kToken)}},
       "/__nibbet/invoke/echo",
       401},
      {"token in the query of a command",
       {},
       "/__nibbet/invoke/echo?token=" + std::string(kToken),
       401},
      {"localhost",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Host", "LocalHost:" + port}},
       "/__nibbet/invoke/echo",
       200},
      {"foreign host",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Host", "evil.example:" + port}},
       "/__nibbet/invoke/echo",
       403},
      {"foreign host, no token", {{"Host", "evil.example:" + port}}, "/__nibbet/invoke/echo", 403},
      {"host without port",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Host", "127.0.0.1"}},
       "/__nibbet/invoke/echo",
       403},
      {"host with another port",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Host", "127.0.0.1:" + other_port}},
       "/__nibbet/invoke/echo",
       403},
      {"own origin",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Origin", "http://127.0.0.1:" + port}},
       "/__nibbet/invoke/echo",
       200},
      {"origin of another port",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Origin", "http://127.0.0.1:" + other_port}},
       "/__nibbet/invoke/echo",
       403},
      {"opaque origin",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Origin", "null"}},
       "/__nibbet/invoke/echo",
       403},
      {"same-site fetch",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Sec-Fetch-Site", "same-site"}},
       "/__nibbet/invoke/echo",
       403},
      {"same-origin fetch",
       {{"X-Nibbet-Token", std::string(kToken)}, {"Sec-Fetch-Site", "same-origin"}},
       "/__nibbet/invoke/echo",
       200},
      {"page without token", {}, "/", 200},
      {"page of another site", {{"Sec-Fetch-Site", "same-site"}}, "/", 403},
      {"events without token", {}, "/__nibbet/events", 401},
      {"asset without token", {}, "/__nibbet/asset/%2Fetc%2Fpasswd", 401},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Commands are posted and everything else is fetched with GET, so each row meets the method
    // its route expects.
    auto res = c.path.starts_with("/__nibbet/invoke/")
                   ? client().Post(c.path, c.headers, "{}", "application/json")
                   : client().Get(c.path, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Counts the commands that were allowed, four in this table. The handler's own count must
    // agree at the end, so a request that was refused but still ran would be noticed.
    if (c.status == 200 && c.path.starts_with("/__nibbet/invoke/")) ++runs;
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_TRUE(nlohmann::json::parse(res->body).is_string());
    }
  }
  EXPECT_EQ(call_count(), runs);
}

// Cookies ignore the port: a cookie with the token would reach every other
// server on 127.0.0.1. The page's bridge sends the token as a header and
// asks the session for what cannot carry a header.
TEST_F(LoopbackShellTest, TheTokenTravelsOnlyAsAHeaderAndTheSessionGivesTheRest) {
  start();
  // The token may arrive in the page's address, but neither a cookie nor the body may send it
  // back, including when the address did not carry it.
  for (const std::string& path :
       {"/?token=" + std::string(kToken), std::string("/"), std::string("/__nibbet/bridge.js")}) {
    auto page = client().Get(path);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->status, 200) << path;
    EXPECT_FALSE(page->has_header("Set-Cookie")) << path;
    EXPECT_EQ(page->body.find(std::string(kToken)), std::string::npos) << path;
  }
  // Since the page's address can contain the token, the browser must not pass that address on in a
  // Referer header.
  EXPECT_EQ(client().Get("/")->get_header_value("Referrer-Policy"), "no-referrer");

  // The session is what hands out the ticket and the asset key, so it asks for the token itself;
  // without it, anyone reaching the port could collect both.
  auto refused = client().Post("/__nibbet/session", "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto session = client().Post("/__nibbet/session", auth(), "{}", "application/json");
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200);
  auto s = nlohmann::json::parse(session->body);
  const std::string ticket = s.at("eventTicket");
  EXPECT_EQ(s.at("assetKey"), shell->asset_key());
  EXPECT_EQ(ticket.find(std::string(kToken)), std::string::npos);

  // The ticket opens the event stream and nothing else.
  testing::RawSocket events(shell->port());
  // An event stream does not end by itself, so a client waiting for the whole reply would hang.
  // The raw socket reads just far enough to see the status, the type and the first retry line.
  ASSERT_TRUE(events.send("GET /__nibbet/events?ticket=" + ticket + " HTTP/1.1\r\n" +
                          testing::host_line(shell->port()) + "\r\n"));
  std::string raw = events.read_until("retry: 1000");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_THAT(raw, HasSubstr("text/event-stream"));
  auto with_ticket =
      client().Post("/__nibbet/invoke/echo?ticket=" + ticket, "{}", "application/json");
  ASSERT_TRUE(with_ticket);
  EXPECT_EQ(with_ticket->status, 401);
  auto wrong = client().Get("/__nibbet/events?ticket=" + std::string(32, 'q'));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
}

// --- invoke ----------------------------------------------------------------

TEST_F(LoopbackShellTest, InvokeAnswersEachOutcomeWithItsStatusAndExactBody) {
  start();
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string reply;
    bool reaches_dispatcher;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"id":"x","list":[1,2.5,null],"s":"\u00e9"})", 200,
       R"({"id":"x","list":[1,2.5,null],"s":"\u00e9"})", true},
      {"echo", "", 200, "{}", true},
      {"echo", " \n", 200, "{}", true},
      {"fail", "{}", 400, R"("it failed: \"quoted\"")", true},
      {"list_Frames", "{}", 404, R"("command list_Frames not found")", true},
      {"forget", "{}", 400, R"("command forget ended without a reply")", true},
      {"throw", "{}", 400, R"("command throw failed: boom")", true},
      {"echo", "[1]", 400, R"("invalid args for command echo: the body must be a JSON object")",
       false},
      {"echo", " 7", 400, R"("invalid args for command echo: the body must be a JSON object")",
       false},
      // The command reads the body: the shell hands on what opens an object
      // as it came, a key twice and all.
      {"echo", R"({"b":1,"a":2,"b":3})", 200, R"({"b":1,"a":2,"b":3})", true},
      {"echo", R"({"a":)", 200, R"({"a":)", true},
      {"echo", R"({"a":1} {})", 200, R"({"a":1} {})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    // The count is taken afresh for each row, so the check below covers this one call and does not
    // depend on the rows before it.
    std::size_t before = call_count();
    auto res = invoke(c.command, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.reply);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(call_count(), before + (c.reaches_dispatcher ? 1 : 0));
  }
}

TEST_F(LoopbackShellTest, PercentEncodedCommandNamesAreDecodedOnce) {
  start();
  // One decoding turns %5F into an underscore and %2525 into %25. A second would leave
  // list_frames% in the message.
  auto res = invoke("list%5Fframes%2525", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"("command list_frames%25 not found")");
}

TEST_F(LoopbackShellTest, WithoutADispatcherEveryNameIsNotACommand) {
  auto o = options();
  // The shell still starts without a handler, and the answer is the same 404 as for an unknown
  // name.
  o.invoke = nullptr;
  start(std::move(o));
  auto res = invoke("echo", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, R"("command echo not found")");
}

TEST_F(LoopbackShellTest, ALongCallAnsweredFromAnotherThreadHoldsUpNoOther) {
  start();
  std::optional<httplib::Result> held_result;
  // The call blocks until it is answered, so it needs a thread of its own. The result is an
  // optional because it is made there, and it is read only after that thread has been joined.
  std::thread caller([&] { held_result.emplace(invoke("hold", R"({"n":1})")); });
  // Having the Reply in hand proves that the call reached its handler and is waiting before the
  // others begin.
  Reply reply = take_held();

  // Far more calls at once than httplib's default pool has threads.
  std::vector<std::thread> others;
  std::vector<int> statuses(24, 0);
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // Each thread writes its own element of a vector that does not grow, so no lock is needed. The
    // index is captured by value because the loop goes on changing it. A failed connection is
    // stored as -1 and so fails the check for 200.
    others.emplace_back([&, i] {
      auto res = invoke("echo", R"({"i":)" + std::to_string(i) + "}");
      statuses[i] = res ? res->status : -1;
    });
  }
  for (auto& t : others) t.join();
  EXPECT_THAT(statuses, ::testing::Each(200));

  // Moving the Reply into the thread leaves one owner, and mutable lets the lambda call it. The
  // first outcome goes to the waiting request.
  std::thread answerer([r = std::move(reply)]() mutable {
    r.ok(R"({"late":true})");
    r.error("a second outcome is ignored");
  });
  // The answering thread is joined first, because the caller can return only after the answer has
  // been given.
  answerer.join();
  caller.join();
  ASSERT_TRUE(held_result && *held_result);
  EXPECT_EQ((*held_result)->status, 200);
  EXPECT_EQ((*held_result)->body, R"({"late":true})");
}

TEST_F(LoopbackShellTest, StoppingAnswersCallsStillWaitingWithAnError) {
  start();
  std::optional<httplib::Result> result;
  std::thread caller([&] { result.emplace(invoke("hold", "{}")); });
  Reply reply = take_held();
  // Stopping must itself give the waiting request an outcome. If it did not, the join on the next
  // line would never return.
  shell->stop();
  caller.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->status, 400);
  EXPECT_EQ((*result)->body, R"("the application is shutting down")");
  // The command finishing afterwards changes nothing and harms nothing.
  reply.ok("{}");
}

TEST_F(LoopbackShellTest, BodiesAboveTheLimitAreRefusedUnread) {
  auto o = options();
  o.max_body_bytes = 1024;
  start(std::move(o));
  // Pads the 7 characters of {"a":1} with blanks, so the body is still one object: padded(1024)
  // adds 1017. The size must be at least 7, since the unsigned subtraction would otherwise wrap to
  // a huge number.
  auto padded = [](std::size_t size) {
    std::string body = R"({"a":1})";
    body.append(size - body.size(), ' ');
    return body;
  };

  // The limit is inclusive: exactly 1024 bytes pass, and 1025 are refused below.
  auto at_limit = invoke("echo", padded(1024));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  EXPECT_EQ(call_count(), 1u);

  auto declared = invoke("echo", padded(1025));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, R"("the request body exceeds 1024 bytes")");

  // Sent in chunks, with no length declared up front.
  std::string chunk = padded(600);
  std::string request =
      "POST /__nibbet/invoke/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell->port()) +
      "\r\nX-Nibbet-Token: " + std::string(kToken) +
      "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk of 600 bytes, written as 258 in hexadecimal, is under the limit; together they make
  // 1200. The shell therefore has to count while it reads, with no Content-Length to go by.
  for (int i = 0; i < 2; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  request += "0\r\n\r\n";
  std::string answer = testing::raw_exchange(shell->port(), request);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  // Still the one call from the body at the limit: neither refused request reached the handler.
  EXPECT_EQ(call_count(), 1u);
}

// --- the page ------------------------------------------------------------

TEST_F(LoopbackShellTest, PagesComeFromTheAssetTableWithTheBridgeFirstInTheHead) {
  start();
  struct Case {
    std::string path;
    int status;
    std::string body_start;
  };
  // Runs up to the start of the meta tag, which pins the bridge directly behind the opening head
  // tag, ahead of any script the page brings.
  const std::string bridged =
      R"(<!doctype html><html lang="en"><head><script src="/__nibbet/bridge.js"></script><meta)";
  // A path with no asset of its own, such as a deep link, gets the main page, so reloading there
  // works. A page without a head gets the bridge at its very start, and a script file is left
  // unchanged. Unknown names under /__nibbet/ do not fall back to the page but give 404.
  const std::vector<Case> cases = {
      {"/", 200, bridged},
      {"/?token=" + std::string(kToken), 200, bridged},
      {"/frames/some/deep/link", 200, bridged},
      {"/assets/app.js", 200, "console.log(1)"},
      {"/settings", 200, R"(<script src="/__nibbet/bridge.js"></script><p>settings</p>)"},
      {"/docs/", 200, R"(<script src="/__nibbet/bridge.js"></script><p>docs</p>)"},
      {"/__nibbet/unknown", 404, R"("not found")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = client().Get(c.path, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.starts_with(c.body_start)) << res->body;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // Each header once, also where the asset table names one the shell sets too.
    std::set<std::string> names;
    // Names are folded to lower case because two spellings are the same header. The set then holds
    // each name once, and counting by name finds duplicates however they are spelled.
    for (const auto& [name, value] : res->headers) names.insert(ascii_lower_copy(name));
    for (const auto& name : names) {
      EXPECT_EQ(res->get_header_value_count(name), 1u) << name;
    }
  }

  auto page = client().Get("/", auth());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:;");
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_FALSE(page->has_header("Set-Cookie"));

  auto bridge = client().Get("/__nibbet/bridge.js", auth());
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  EXPECT_THAT(bridge->get_header_value("Content-Type"), HasSubstr("text/javascript"));
  EXPECT_THAT(bridge->body, HasSubstr("window.__NIBBET__"));
}

// Compressing on the fly costs far more than it saves over loopback (most of a
// second for the page's script): every reply goes out as it is, whatever the
// browser accepts.
TEST_F(LoopbackShellTest, RepliesAreSentUncompressedToBrowsersThatAcceptCompression) {
  start();
  auto c = client();
  // Otherwise the client would unpack a compressed body by itself, and the comparisons of the body
  // would pass although it had been compressed.
  c.set_decompress(false);
  httplib::Headers headers = auth();
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  // 64 KiB of one letter is large and shrinks to almost nothing, so a server that compresses by
  // size or by gain would do it here.
  std::string big(64 * 1024, 'x');
  for (const auto& [path, body_start] : std::vector<std::pair<std::string, std::string>>{
           {"/", "<!doctype html>"},
           {"/assets/app.js", "console.log(1)"},
           {"/__nibbet/bridge.js", "(() => {"},
       }) {
    SCOPED_TRACE(path);
    auto res = c.Get(path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding"));
    EXPECT_TRUE(res->body.starts_with(body_start)) << res->body.substr(0, 40);
  }
  std::string args = R"({"text":")" + big + R"("})";
  auto reply = c.Post("/__nibbet/invoke/echo", headers, args, "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->has_header("Content-Encoding"));
  EXPECT_EQ(reply->body, args);
}

TEST_F(LoopbackShellTest, WithoutAnAssetTableThereIsNoPage) {
  auto o = options();
  // A missing asset table is not an error at start; requests for the page simply find nothing.
  o.assets = nullptr;
  start(std::move(o));
  auto res = client().Get("/", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// --- dialogs, drops, clipboard ---------------------------------------------

TEST_F(LoopbackShellTest, TestHooksSetTheDialogResultDropFilesAndShowTheClipboard) {
  auto o = options();
  o.test_hooks = true;
  std::vector<std::vector<std::string>> drops;
  // The hook stores into a local of this test, which is read only after the request that triggers
  // the drop has been answered.
  o.on_file_drop = [&](const std::vector<std::string>& paths) { drops.push_back(paths); };
  start(std::move(o));

  // The dialog: the next result once, then cancelled again.
  auto set = client().Post("/__nibbet/test/dialog", auth(), R"(["/a b.png","/c.jpg"])",
                           "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  auto opened =
      client().Post("/__nibbet/dialog/open", auth(), R"({"multiple":true})", "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, R"(["/a b.png","/c.jpg"])");
  // The first open used up the stored result, so this one reports null, which is how the page
  // learns of a cancelled dialog.
  auto again = client().Post("/__nibbet/dialog/open", auth(), "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "null");

  ASSERT_TRUE(client().Post("/__nibbet/test/dialog", auth(), R"(["/x.gif"])", "application/json"));
  // The desktop side takes from the same store as the route, and taking empties it: the second
  // call finds nothing. Posting null is accepted too and also reads as cancelled.
  EXPECT_EQ(shell->take_dialog_result(), std::vector<std::string>{"/x.gif"});
  EXPECT_EQ(shell->take_dialog_result(), std::nullopt);
  ASSERT_TRUE(client().Post("/__nibbet/test/dialog", auth(), "null", "application/json"));
  EXPECT_EQ(shell->take_dialog_result(), std::nullopt);
  // Three different failures: an object instead of a list, a list element that is not a string,
  // and JSON that breaks off.
  for (const char* bad : {R"({"paths":[]})", "[1]", "[\"a\""}) {
    auto res = client().Post("/__nibbet/test/dialog", auth(), bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }

  // A drop reaches the desktop's hook and the page's event stream.
  EventReader events(shell->port());
  ASSERT_TRUE(events.wait_open());
  auto dropped = client().Post("/__nibbet/test/drop", auth(), R"(["/in/one.png","/in/two.svg"])",
                               "application/json");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->status, 200);
  ASSERT_TRUE(events.wait_for(1));
  EXPECT_EQ(
      events.data()[0],
      R"({"kind":"event","event":"file-drop","payload":{"type":"drop","paths":["/in/one.png","/in/two.svg"]}})");
  EXPECT_EQ(drops, (std::vector<std::vector<std::string>>{{"/in/one.png", "/in/two.svg"}}));
  // A dialog may be cancelled with null, but a drop needs a list of paths. The hook must not run
  // for the refused one, so the number of drops stays at one.
  auto bad_drop = client().Post("/__nibbet/test/drop", auth(), "null", "application/json");
  ASSERT_TRUE(bad_drop);
  EXPECT_EQ(bad_drop->status, 400);
  EXPECT_EQ(drops.size(), 1u);

  // The clipboard: nothing until an image was copied.
  auto empty = client().Get("/__nibbet/test/clipboard", auth());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 404);
  // The length has to be given, because the text contains NUL bytes and would otherwise end at the
  // first: 8 bytes of PNG signature, two NULs and "rest" make 14. It also checks that the bytes
  // pass through unshortened.
  const std::string png("\x89PNG\r\n\x1a\n\0\0rest", 14);
  shell->set_clipboard_png(png);
  auto copied = client().Get("/__nibbet/test/clipboard", auth());
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->status, 200);
  EXPECT_EQ(copied->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(copied->body, png);
}

TEST_F(LoopbackShellTest, WithoutTestHooksTheirRoutesDoNotExist) {
  auto o = options();
  bool dropped = false;
  o.on_file_drop = [&](const std::vector<std::string>&) { dropped = true; };
  start(std::move(o));
  // With an image present, the 404 further down can come only from the absent route, not from an
  // empty clipboard. The drop hook is set for the same reason.
  shell->set_clipboard_png("png");
  EXPECT_EQ(client().Post("/__nibbet/test/dialog", auth(), R"(["/a"])", "application/json")->status,
            404);
  EXPECT_EQ(client().Post("/__nibbet/test/drop", auth(), R"(["/a"])", "application/json")->status,
            404);
  EXPECT_EQ(client().Get("/__nibbet/test/clipboard", auth())->status, 404);
  EXPECT_FALSE(dropped);
  EXPECT_EQ(shell->take_dialog_result(), std::nullopt);
  // The page's own dialog still answers: cancelled.
  auto opened = client().Post("/__nibbet/dialog/open", auth(), "{}", "application/json");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, "null");
}

// --- configuration -----------------------------------------------------------

TEST_F(LoopbackShellTest, ARandomTokenIsMadeWhenNoneIsGivenAndWeakTokensAreRefused) {
  auto o = options();
  // An empty token asks the shell to make one. The result is 32 letters and digits, so it fits
  // into an address or a header without any escaping.
  o.token.clear();
  start(std::move(o));
  const std::string& token = shell->token();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                          [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  EXPECT_EQ(shell->url(), "http://127.0.0.1:" + std::to_string(shell->port()) + "/?token=" + token);
  // The made token is passed explicitly, and a 200 shows that it is the one the running shell
  // checks against, not merely the one it reports.
  auto res = invoke("echo", "{}", {{"X-Nibbet-Token", token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // One token is too short; the others are long enough but contain blanks or a semicolon. The
  // constructor accepts them, and the refusal comes from start(), so callers must look at its
  // result.
  for (const char* weak : {"short", "has space in it, long enough", "semicolon;0123456789abcdef"}) {
    auto w = options();
    w.token = weak;
    LoopbackShell refused(std::move(w));
    auto started = refused.start();
    ASSERT_FALSE(started.has_value()) << weak;
    EXPECT_EQ(started.error().kind(), CoreError::Kind::InvalidInput);
  }
}

TEST_F(LoopbackShellTest, AFixedPortIsBoundAndATakenOneIsAnError) {
  start();
  auto o = options();
  o.port = shell->port();
  // The first shell is still running and holds the port, so binding fails. The failure arrives as
  // an Io error from start() and leaves the first shell as it was.
  LoopbackShell second(std::move(o));
  auto started = second.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), CoreError::Kind::Io);

  // Copied before stopping, because the shell object is replaced afterwards. The port must be
  // given up by stop() for the new shell to bind the same number.
  std::uint16_t port = shell->port();
  shell->stop();
  auto again = options();
  again.port = port;
  shell = std::make_unique<LoopbackShell>(std::move(again));
  ASSERT_TRUE(shell->start().has_value());
  EXPECT_EQ(shell->port(), port);
}

TEST(ShellEnvironment, ReadsPortTokenAndTestHooks) {
  struct Case {
    const char* port;
    const char* token;
    const char* hooks;
    bool ok;
    std::uint16_t want_port;
    std::string want_token;
    bool want_hooks;
  };
  // An empty variable counts as unset. Port 0 is accepted and leaves the choice of a free port to
  // the system, 65535 is the highest allowed, and a number with trailing letters is refused as a
  // whole. The hooks are switched on by "1"; "true" leaves them off.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, true, 0, "", false},
      {"", "", "", true, 0, "", false},
      {"8123", "abcdefghijklmnop", "1", true, 8123, "abcdefghijklmnop", true},
      {"0", nullptr, "true", true, 0, "", false},
      {"65535", nullptr, "0", true, 65535, "", false},
      {"65536", nullptr, nullptr, false, 0, "", false},
      {"-1", nullptr, nullptr, false, 0, "", false},
      {"80a", nullptr, nullptr, false, 0, "", false},
  };
  // Null removes the variable, which is a different state from setting it to an empty string; the
  // table covers both.
  auto put = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port ? c.port : "(unset)");
    // The environment belongs to the whole process, so every case sets or clears all three
    // variables; otherwise a value from the row before would leak in.
    put("NIBBET_SHELL_PORT", c.port);
    put("NIBBET_SHELL_TOKEN", c.token);
    put("NIBBET_SHELL_TEST_HOOKS", c.hooks);
    ShellOptions o;
    auto read = read_shell_environment(o);
    ASSERT_EQ(read.has_value(), c.ok);
    // When reading fails, the options are not examined further. The message must name the
    // variable, so that whoever set it can find the mistake.
    if (!c.ok) {
      EXPECT_THAT(read.error().message(), HasSubstr("NIBBET_SHELL_PORT"));
      continue;
    }
    EXPECT_EQ(o.port, c.want_port);
    EXPECT_EQ(o.token, c.want_token);
    EXPECT_EQ(o.test_hooks, c.want_hooks);
  }
  // Leaves the process without these variables, so tests that run later do not pick up the last
  // row.
  for (const char* name : {"NIBBET_SHELL_PORT", "NIBBET_SHELL_TOKEN", "NIBBET_SHELL_TEST_HOOKS"}) {
    ::unsetenv(name);
  }
}

TEST(ChannelFromJson, ReadsOnlyTheChannelReference) {
  using nlohmann::json;
  EXPECT_EQ(channel_from_json(json::parse(R"({"__nibbetChannel":7})")), ChannelId{7});
  // 9007199254740991 is 2^53 - 1, the largest integer up to which JavaScript numbers are exact, so
  // an id from the page has to survive at that size.
  EXPECT_EQ(channel_from_json(json::parse(R"({"__nibbetChannel":9007199254740991})")),
            ChannelId{9007199254740991});
  // The reference must be an object with this single key and a whole number that is not negative.
  // An extra key is enough to reject it, so ordinary arguments that happen to contain the key are
  // not mistaken for a channel.
  for (const char* other :
       {R"({"__nibbetChannel":-1})", R"({"__nibbetChannel":1.5})", R"({"__nibbetChannel":"7"})",
        R"({"__nibbetChannel":7,"x":1})", R"({"channel":7})", "7", "null", "[7]"}) {
    EXPECT_EQ(channel_from_json(json::parse(other)), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace nibbet::shell
