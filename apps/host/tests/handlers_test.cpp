// Replies of the message handlers, on a real library in a temporary folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nibbet/host/handlers.hpp"
#include "nibbet/host/native_messaging.hpp"

namespace nibbet::host::handlers {
namespace {

namespace fs = std::filesystem;

// A body that fails to decode is recorded as a non-fatal failure with its text, and a
// default-constructed value is returned, so the calling test runs on and may report further
// mismatches.
json::sorted parse(const std::string& text) {
  auto v = native_messaging::decode_body(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::sorted();
}

// Gives each test a newly created library in its own folder, so frames made or tables changed in
// one test are not seen by another.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name does
    // the same for tests within one process.
    root_ = fs::temp_directory_path() /
            ("nibbet-handlers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before TearDown can leave a folder whose name comes up again when the
    // process id is reused.
    fs::remove_all(root_);
    AppPaths paths(root_);
    ASSERT_TRUE(paths.create_all());
    auto core = NibbetCore::from_paths(paths);
    // A fatal failure here makes gtest skip the test body, so tests can dereference core_
    // unchecked. TearDown still runs, and resetting an empty optional does nothing.
    ASSERT_TRUE(core) << core.error().message();
    core_.emplace(std::move(*core));
  }
  void TearDown() override {
    // The core is destroyed while its folder still exists; only then are the files removed.
    core_.reset();
    fs::remove_all(root_);
  }

  // Returns the reply as serialized text, so a comparison covers key order, nulls and the absence
  // of extra members, not just chosen fields.
  std::string reply_to(const std::string& request) {
    return json::dump(handle_message(*core_, parse(request)));
  }

  fs::path root_;
  std::optional<NibbetCore> core_;
};

struct PingCase {
  const char* request;
  bool compatible;
};

// The expected values fit a host that speaks versions 1 to 2 and needs the client's range, minimum
// to protocol number, to overlap that. Client 2 to 5 overlaps at 2; a bare 5 means 5 to 5 and
// fails. A protocol number that is a string, null or negative counts as absent, which is
// compatible, even with a minimum of 9. The largest 64-bit value must stay a large number: wrapped
// to -1 it would pass as absent. Of duplicate keys the last one wins, so 0 followed by 2 is
// compatible.
TEST_F(HandlersTest, PingCompatibility) {
  const std::vector<PingCase> cases = {
      {R"({"type":"ping"})", true},
      {R"({"type":"ping","protocolVersion":2,"minimumProtocolVersion":1})", true},
      {R"({"type":"ping","protocolVersion":1})", true},
      {R"({"type":"ping","protocolVersion":0})", false},
      {R"({"type":"ping","protocolVersion":0,"minimumProtocolVersion":0})", false},
      {R"({"type":"ping","protocolVersion":5})", false},
      {R"({"type":"ping","protocolVersion":5,"minimumProtocolVersion":2})", true},
      {R"({"type":"ping","protocolVersion":1,"minimumProtocolVersion":3})", false},
      {R"({"type":"ping","protocolVersion":2.0})", true},
      {R"({"type":"ping","protocolVersion":2e0})", true},
      {R"({"type":"ping","protocolVersion":"2"})", true},
      {R"({"type":"ping","protocolVersion":null})", true},
      {R"({"type":"ping","protocolVersion":-1})", true},
      {R"({"type":"ping","protocolVersion":2,"minimumProtocolVersion":-1})", true},
      // The minimum that does not count gives way to the protocol number itself.
      {R"({"type":"ping","protocolVersion":3,"minimumProtocolVersion":2.5})", false},
      {R"({"type":"ping","protocolVersion":18446744073709551615,"minimumProtocolVersion":2})",
       true},
      {R"({"type":"ping","protocolVersion":18446744073709551615})", false},
      {R"({"type":"ping","minimumProtocolVersion":9})", true},
      {R"({"type":"ping","protocolVersion":0,"protocolVersion":2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    json::sorted reply = handle_message(*core_, parse(c.request));
    EXPECT_EQ(reply.at("type"), "pong");
    EXPECT_EQ(reply.at("compatible"), c.compatible);
  }
}

// Compares the whole text, so the version and the capabilities are spelled out here and must
// change together with the host. Object keys are sorted, but the capabilities array keeps its own
// order. The unknown member "extra" has no effect on the reply.
TEST_F(HandlersTest, PongCarriesTheHandshakeInSortedOrder) {
  EXPECT_EQ(reply_to(R"({"type":"ping","requestId":"nibbet-desktop-native-host-status",)"
                     R"("protocolVersion":2,"minimumProtocolVersion":1,"extra":[1]})"),
            R"({"app":"Nibbet","capabilities":["svg","color_palette"],"compatible":true,)"
            R"("minimumProtocolVersion":1,"ok":true,"protocolVersion":2,)"
            R"("requestId":"nibbet-desktop-native-host-status","type":"pong","version":"0.0.8"})");
  // A request id that is not a string counts as absent: the empty string in a pong.
  for (const char* request : {R"({"type":"ping","requestId":7})", R"({"type":"ping"})",
                              R"({"type":"ping","requestId":null})"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(handle_message(*core_, parse(request)).at("requestId"), "");
  }
}

// Unlike a pong, an error reply gives null for a request id that is absent or not a string. A
// message that is not an object is answered as one without a type. Types match exactly: other
// letter case or a trailing space makes them unknown.
TEST_F(HandlersTest, ErrorReplies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"requestId":"r1"})",
       R"({"error":{"code":"invalid_message","message":"Native message is missing type"},)"
       R"("ok":false,"requestId":"r1","type":"error"})"},
      {R"({"type":42,"requestId":"r2"})",
       R"({"error":{"code":"invalid_message","message":"Native message is missing type"},)"
       R"("ok":false,"requestId":"r2","type":"error"})"},
      {R"([{"type":"ping"}])",
       R"({"error":{"code":"invalid_message","message":"Native message is missing type"},)"
       R"("ok":false,"requestId":null,"type":"error"})"},
      {R"("ping")",
       R"({"error":{"code":"invalid_message","message":"Native message is missing type"},)"
       R"("ok":false,"requestId":null,"type":"error"})"},
      {R"({"type":"PING","requestId":"r3"})",
       R"({"error":{"code":"unknown_message_type","message":"Unknown native message type"},)"
       R"("ok":false,"requestId":"r3","type":"error"})"},
      {R"({"type":"frames.list ","requestId":5})",
       R"({"error":{"code":"unknown_message_type","message":"Unknown native message type"},)"
       R"("ok":false,"requestId":null,"type":"error"})"},
      // A capture request that cannot be read never reaches the capture.
      {R"({"type":"capture.nibbet","requestId":"c1","frameId":"x"})",
       R"({"error":{"code":"invalid_message","message":"missing field `candidate`"},)"
       R"("ok":false,"requestId":"c1","type":"error"})"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(reply_to(request), expected);
  }
}

TEST_F(HandlersTest, FramesListHoldsEveryActiveFrameInListOrder) {
  auto child = core_->create_frame(std::nullopt, "Trips");
  // Stops the test before child->id is read from a failed result.
  ASSERT_TRUE(child) << child.error().message();
  auto grandchild = core_->create_frame(child->id, "Alps");
  ASSERT_TRUE(grandchild) << grandchild.error().message();

  json::sorted reply = handle_message(*core_, parse(R"({"type":"frames.list","requestId":"f"})"));
  EXPECT_EQ(reply.at("type"), "frames.list.result");
  EXPECT_EQ(reply.at("requestId"), "f");
  EXPECT_EQ(reply.at("ok"), true);
  const json::sorted& frames = reply.at("frames");
  // Fatal on mismatch, because the checks below index into the array. The third frame is the
  // Inbox, which a new library already holds.
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::string> names;
  for (const auto& f : frames) {
    names.push_back(f.at("name"));
    EXPECT_EQ(f.size(), 8u);  // every member, absent ones as null
  }
  // Alps was created after Trips and is its child, yet comes before it, so the list follows
  // neither creation order nor parent before child.
  EXPECT_EQ(names, (std::vector<std::string>{"Inbox", "Alps", "Trips"}));
  EXPECT_TRUE(frames[0].at("parentId").is_null());
  EXPECT_EQ(frames[1].at("parentId"), child->id);
  EXPECT_TRUE(frames[0].at("description").is_null());
  EXPECT_TRUE(frames[0].at("icon").is_null());

  // Without a string request id the result carries the empty string.
  EXPECT_EQ(handle_message(*core_, parse(R"({"type":"frames.list"})")).at("requestId"), "");
}

TEST_F(HandlersTest, FramesListFailureBecomesAnErrorReply) {
  {
    // The inner block ends the use of this connection before the request is handled.
    auto conn = core_->conn();
    ASSERT_TRUE(conn);
    // Renaming the table makes the handler's query fail while the database itself stays open and
    // usable.
    ASSERT_TRUE((*conn)->execute("ALTER TABLE frames RENAME TO frames_elsewhere"));
  }
  // The database's own message is passed on to the client behind a prefix, and the request id is
  // kept so the client can match the failure to its request.
  EXPECT_EQ(reply_to(R"({"type":"frames.list","requestId":"f"})"),
            R"({"error":{"code":"frames_list_failed",)"
            R"("message":"database error: no such table: frames"},)"
            R"("ok":false,"requestId":"f","type":"error"})");
}

}  // namespace
}  // namespace nibbet::host::handlers
