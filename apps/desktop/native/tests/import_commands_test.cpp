// Imports from the desktop: batches through the loopback shell as the page
// runs them (their messages read back from the event stream), and the
// batch's own failure paths with workers that fail as no real file can.

#include <gtest/gtest.h>

#include <barrier>
#include <latch>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "desktop_test_support.hpp"
#include "nibbet/desktop/import_commands.hpp"
#include "nibbet/testing/media_pictures.hpp"

namespace nibbet::desktop::testing {
namespace {

namespace ic = import_commands;
using nibbet::testing::Encoding;
using nlohmann::ordered_json;

// An ordered_json keeps its keys in the order they were parsed, so comparing this text with a
// literal checks the order of the keys as well as their values.
std::string text_of(const ordered_json& j) {
  return j.dump();
}

// Runs batches over HTTP against the shell of DesktopFixture. A test sends batch_args() through
// ok() or error(), then reads what the batch reported from the event stream, under the channel
// number it chose itself.
class ImportBatch : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    // The pictures to import go into a sibling of the library folder, so they are never mixed up
    // with files the library stores. The base set-up comes first because the stream below needs
    // the port of a running shell.
    incoming_ = lib_.root().parent_path() / (lib_.root().filename().string() + "-incoming");
    std::filesystem::create_directories(incoming_);
    events_ = std::make_unique<EventStream>(shell_->port());
    // The batch must not start before the stream is open, or its first messages could be sent
    // while nobody is reading.
    ASSERT_TRUE(events_->wait_open());
  }
  void TearDown() override {
    // The stream is closed while the shell still runs; the base class stops the shell next. The
    // pictures go last, when no import can be reading them.
    events_.reset();
    DesktopFixture::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(incoming_, ec);
  }

  // A picture of its own colour, so every seed is new content.
  std::string picture(int seed) {
    auto path = incoming_ / fmt::format("picture-{}.png", seed);
    // Seed 1 gives the colour (7, 13, 1) and seed 2 gives (14, 26, 2). The last part is the seed
    // modulo 256, so seeds below 256 never share a colour; seed 256 would repeat seed 0.
    nibbet::testing::write_file(
        path, nibbet::testing::encode(nibbet::testing::solid(12, 8,
                                                             {std::uint16_t(seed * 7 % 256),
                                                              std::uint16_t(seed * 13 % 256),
                                                              std::uint16_t(seed % 256)}),
                                      Encoding::Png));
    return path.string();
  }

  // One file of a batch as the page sends it. Without a frame_id the key "frameId" is left out
  // altogether and not sent as null.
  struct Item {
    std::string request_id;
    std::string file_path;
    std::optional<std::string> frame_id;
  };
  static std::string batch_args(std::string_view job_id, const std::vector<Item>& items,
                                shell::ChannelId channel) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : items) {
      nlohmann::json item = {{"requestId", i.request_id}, {"filePath", i.file_path}};
      if (i.frame_id) item["frameId"] = *i.frame_id;
      list.push_back(item);
    }
    // The channel travels as an object with the single key "__nibbetChannel", the form in which
    // the command expects its onEvent argument. Key order does not matter here, so plain json is
    // enough.
    return nlohmann::json{
        {"jobId", job_id}, {"items", list}, {"onEvent", {{"__nibbetChannel", channel}}}}
        .dump();
  }

  // The kinds and request ids of a channel's messages, "kind:requestId".
  static std::vector<std::string> steps(const std::vector<ordered_json>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) {
      // The "finished" message belongs to the whole batch and has no requestId, so it appears as
      // the bare word.
      out.push_back(m["event"].get<std::string>() +
                    (m.contains("requestId") ? ":" + m["requestId"].get<std::string>() : ""));
    }
    return out;
  }
  static std::size_t position(const std::vector<std::string>& steps, const std::string& step) {
    auto it = std::find(steps.begin(), steps.end(), step);
    EXPECT_NE(it, steps.end()) << step;
    return static_cast<std::size_t>(it - steps.begin());
  }

  // Reads the item back from the library and writes it as JSON, so that replies and messages can
  // be compared with what was really stored, byte for byte.
  std::string stored(const std::string& nibbet_id) {
    auto n = lib_.core().get_nibbet_any(nibbet_id, true);
    EXPECT_TRUE(n) << n.error().message();
    return n ? json::dump(to_json(*n)) : "";
  }

  std::filesystem::path incoming_;
  std::unique_ptr<EventStream> events_;
};

TEST_F(ImportBatch, ThreeNewFilesRunTwoAtATimeWithEveryMessageInOrder) {
  std::vector<Item> items = {{"r1", picture(1)}, {"r2", picture(2)}, {"r3", picture(3)}};
  // The call returns when the batch is over, but its messages arrive on another connection.
  // channel() therefore waits for the end of channel 11 before it hands them out.
  std::string reply = ok("import_image_batch", batch_args("job-1", items, 11));
  auto messages = events_->channel(11);
  auto seen = steps(messages);
  // Three files with queued, preparing and complete each make nine, and "finished" is the tenth.
  // The slices below rest on this count: 0 to 2 are queued, 3 to 6 the first pair, 7 to 9 the
  // third file and the end.
  ASSERT_EQ(seen.size(), 10u) << ::testing::PrintToString(seen);

  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"queued:r1", "queued:r2", "queued:r3"}));
  // Inside the first chunk the two preparing messages may interleave with the
  // results; the results themselves keep item order, and the third file only
  // starts once both are in.
  std::set<std::string> first_chunk(seen.begin() + 3, seen.begin() + 7);
  // The set proves which four messages are there without fixing their order. The three comparisons
  // after it then demand just the order that is promised.
  EXPECT_EQ(first_chunk,
            (std::set<std::string>{"preparing:r1", "preparing:r2", "complete:r1", "complete:r2"}));
  EXPECT_LT(position(seen, "preparing:r1"), position(seen, "complete:r1"));
  EXPECT_LT(position(seen, "preparing:r2"), position(seen, "complete:r2"));
  EXPECT_LT(position(seen, "complete:r1"), position(seen, "complete:r2"));
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 7, seen.end()),
            (std::vector<std::string>{"preparing:r3", "complete:r3", "finished"}));

  EXPECT_EQ(text_of(messages[0]), R"({"event":"queued","jobId":"job-1","requestId":"r1"})");
  EXPECT_EQ(text_of(messages[7]), R"({"event":"preparing","jobId":"job-1","requestId":"r3"})");
  EXPECT_EQ(
      text_of(messages[9]),
      R"({"event":"finished","jobId":"job-1","completed":3,"linked":0,"skipped":0,"failed":0,"cancelled":0})");

  // The reply: one result per file in item order, the stored item in each,
  // the same item the "complete" message carried.
  auto results = ordered_json::parse(reply);
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r["requestId"], items[i].request_id);
    // The expected text is built around the item as stored, so the reply and the "complete"
    // message are both held against the library and not merely against each other.
    std::string nibbet = stored(r["nibbet"]["id"].get<std::string>());
    EXPECT_EQ(text_of(r), R"({"requestId":")" + items[i].request_id + R"(","ok":true,"nibbet":)" +
                              nibbet +
                              R"(,"error":null,"errorCode":null,"existingNibbetId":null,)"
                              R"("existingTrashed":null,"outcome":"new"})");
    const auto& complete = messages[position(seen, "complete:" + items[i].request_id)];
    EXPECT_EQ(text_of(complete), R"({"event":"complete","jobId":"job-1","requestId":")" +
                                     items[i].request_id + R"(","nibbet":)" + nibbet +
                                     R"(,"linked":false})");
  }
}

TEST_F(ImportBatch, LinkedSkippedAndFailedFilesEachReportTheirOwnOutcome) {
  const std::string elsewhere = lib_.frame("Elsewhere");
  const std::string linked_file = picture(10), present_file = picture(11),
                    trashed_file = picture(12), new_file = picture(13);
  // The batch below names no frame. This picture is held only by the frame Elsewhere, so the batch
  // links it; the next one already lies where the batch would put it, so it is skipped; the third
  // is skipped too, but reported as trashed.
  auto in_other = lib_.core().import_image(elsewhere, linked_file, {});
  auto present = lib_.core().import_image({}, present_file, {});
  auto trashed = lib_.core().import_image({}, trashed_file, {});
  ASSERT_TRUE(in_other && present && trashed);
  ASSERT_TRUE(lib_.core().delete_nibbet_with_policy(trashed->id, 30));
  const std::string missing = (incoming_ / "gone.png").string();
  const std::string not_image = (incoming_ / "notes.png").string();
  nibbet::testing::write_file(not_image, "these are words, not pixels");
  // The expected error texts are taken from the library itself by trying the same two files
  // directly. The test then checks that the batch passes them on unchanged, without fixing their
  // wording.
  auto missing_error = lib_.core().import_image_outcome({}, missing, {});
  auto not_image_error = lib_.core().import_image_outcome({}, not_image, {});
  ASSERT_FALSE(missing_error);
  ASSERT_FALSE(not_image_error);

  std::vector<Item> items = {{"linked", linked_file},   {"present", present_file},
                             {"trashed", trashed_file}, {"missing", missing},
                             {"words", not_image},      {"new", new_file}};
  auto results = ordered_json::parse(ok("import_image_batch", batch_args(" job 2 ", items, 12)));
  auto messages = events_->channel(12);
  auto seen = steps(messages);
  auto message = [&](const std::string& step) { return text_of(messages[position(seen, step)]); };
  // Error texts may hold quotes or backslashes from a path, so they are escaped as JSON before
  // they go into the expected text.
  auto json_string = [](const std::string& s) { return nlohmann::json(s).dump(); };

  // The job id travels exactly as given, spaces included.
  std::string linked_nibbet = stored(results[0]["nibbet"]["id"].get<std::string>());
  EXPECT_EQ(message("complete:linked"),
            R"({"event":"complete","jobId":" job 2 ","requestId":"linked","nibbet":)" +
                linked_nibbet + R"(,"linked":true})");
  EXPECT_EQ(text_of(results[0]), R"({"requestId":"linked","ok":true,"nibbet":)" + linked_nibbet +
                                     R"(,"error":null,"errorCode":null,"existingNibbetId":null,)"
                                     R"("existingTrashed":null,"outcome":"linked"})");
  // Linking makes a new item in the batch's place; the one in the other frame keeps its own id.
  EXPECT_NE(results[0]["nibbet"]["id"], in_other->id);

  EXPECT_EQ(message("skipped:present"),
            R"({"event":"skipped","jobId":" job 2 ","requestId":"present","existingNibbetId":")" +
                present->id + R"(","existingTrashed":false})");
  EXPECT_EQ(text_of(results[1]),
            R"({"requestId":"present","ok":true,"nibbet":null,"error":null,"errorCode":null,)"
            R"("existingNibbetId":")" +
                present->id + R"(","existingTrashed":false,"outcome":"skipped"})");
  EXPECT_EQ(message("skipped:trashed"),
            R"({"event":"skipped","jobId":" job 2 ","requestId":"trashed","existingNibbetId":")" +
                trashed->id + R"(","existingTrashed":true})");

  for (const auto& [request, error] :
       {std::pair{std::string("missing"), missing_error.error().message()},
        std::pair{std::string("words"), not_image_error.error().message()}}) {
    EXPECT_EQ(message("failed:" + request),
              R"({"event":"failed","jobId":" job 2 ","requestId":")" + request + R"(","error":)" +
                  json_string(error) +
                  R"(,"errorCode":null,"existingNibbetId":null,"existingTrashed":null})");
  }
  EXPECT_EQ(
      text_of(results[3]),
      R"({"requestId":"missing","ok":false,"nibbet":null,"error":)" +
          json_string(missing_error.error().message()) +
          R"(,"errorCode":null,"existingNibbetId":null,"existingTrashed":null,"outcome":null})");
  // A failure stops nothing: the file after it is imported.
  EXPECT_EQ(results[5]["outcome"], "new");
  EXPECT_EQ(seen.back(), "finished");
  // The six files are spread over the counters as 1 new, 1 linked, 2 skipped (present and trashed)
  // and 2 failed (missing and words). A linked file is not counted under completed.
  EXPECT_EQ(
      text_of(messages.back()),
      R"({"event":"finished","jobId":" job 2 ","completed":1,"linked":1,"skipped":2,"failed":2,"cancelled":0})");
}

TEST_F(ImportBatch, RefusedBatchesDoNothingAndSendNothing) {
  const std::string file = picture(20);
  std::vector<Item> over_limit;
  for (std::size_t i = 0; i < 501; ++i) {
    // The ids r0 to r500 all differ, so the number of items is the one rule this batch breaks.
    over_limit.push_back({fmt::format("r{}", i), file});
  }
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  // Each case that names a channel uses a number of its own, from 21 to 26, so a stray message
  // could be traced to its case. The blank job id includes U+3000, a wide space outside ASCII,
  // which must count as blank too.
  const std::vector<Case> cases = {
      {"empty job id", batch_args("", {{"r1", file}}, 21), "Import job ID cannot be empty"},
      {"blank job id", batch_args(" \t\u3000 ", {{"r1", file}}, 22),
       "Import job ID cannot be empty"},
      {"501 items", batch_args("job", over_limit, 23), "Import batch exceeds the 500-image limit"},
      {"repeated request id", batch_args("job", {{"a", file}, {"b", file}, {"a", file}}, 24),
       "Import batch request IDs must be unique"},
      {"item without a path",
       R"({"jobId":"job","items":[{"requestId":"a"}],"onEvent":{"__nibbetChannel":25}})",
       "invalid args `items` for command `import_image_batch`: "},
      {"no channel", R"({"jobId":"job","items":[]})",
       "invalid args `onEvent` for command `import_image_batch`: command import_image_batch "
       "missing required key onEvent"},
      {"not a channel", R"({"jobId":"job","items":[],"onEvent":{"id":26}})",
       "invalid args `onEvent` for command `import_image_batch`: "},
  };
  // A batch that starts drops a cancellation left over for its job id. Planting one for "job" thus
  // shows afterwards whether a refused batch got as far as starting.
  state_->cancelled_import_jobs->with([](auto& jobs) { jobs.insert("job"); });
  for (const auto& c : cases) {
    std::string text = error("import_image_batch", c.args);
    // Only the beginning is compared, because some of the messages go on with details of the parse
    // error after the colon.
    EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
  }
  // Refused before anything ran: no item stored, and the pending
  // cancellation of "job" is still there.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM nibbets"), 0);
  std::set<std::string> jobs;
  // The set is copied out inside the callback, since it may be touched only while with() holds its
  // lock.
  state_->cancelled_import_jobs->with([&](auto& set) { jobs = set; });
  EXPECT_EQ(jobs, std::set<std::string>{"job"});

  // Request ids are compared byte for byte: a change of case is another id.
  auto results = ordered_json::parse(
      ok("import_image_batch", batch_args("job", {{"a", file}, {"A", picture(21)}}, 27)));
  EXPECT_EQ(results[0]["outcome"], "new");
  EXPECT_EQ(results[1]["outcome"], "new");
  // The stream delivers in order: once this batch's channel ended, any
  // message of a refused batch would have come before it.
  EXPECT_EQ(events_->channel(27).size(), 2u * 3u + 1u);
  for (const auto& m : events_->messages()) {
    if (m["kind"] == "channel") {
      EXPECT_EQ(m["channel"], 27) << m.dump();
    }
  }
}

TEST_F(ImportBatch, FiveHundredItemsAreAcceptedAndAnEmptyListOnlyFinishes) {
  std::vector<Item> items;
  for (std::size_t i = 0; i < 500; ++i) {
    // The files do not exist, so 500 items fail quickly, and the test is about the limit alone:
    // 500 is accepted where 501 was refused.
    items.push_back({fmt::format("r{}", i), (incoming_ / fmt::format("none-{}.png", i)).string()});
  }
  auto results = ordered_json::parse(ok("import_image_batch", batch_args("big", items, 31)));
  ASSERT_EQ(results.size(), 500u);
  for (std::size_t i = 0; i < 500; ++i) EXPECT_EQ(results[i]["requestId"], items[i].request_id);
  auto messages = events_->channel(31);
  // A missing file still goes through queued and preparing before it fails, which gives 3 messages
  // for each of the 500 items and one "finished", 1501 in all.
  ASSERT_EQ(messages.size(), 3 * 500 + 1u);
  EXPECT_EQ(
      text_of(messages.back()),
      R"({"event":"finished","jobId":"big","completed":0,"linked":0,"skipped":0,"failed":500,"cancelled":0})");

  // An empty list is not an error: the reply is an empty array, and the channel carries a single
  // "finished" with every counter at 0.
  EXPECT_EQ(ok("import_image_batch", batch_args("none", {}, 32)), "[]");
  auto only = events_->channel(32);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(
      text_of(only[0]),
      R"({"event":"finished","jobId":"none","completed":0,"linked":0,"skipped":0,"failed":0,"cancelled":0})");
}

TEST_F(ImportBatch, CancellingMidBatchLetsTheRunningPairFinishAndCancelsTheRest) {
  std::vector<Item> items;
  for (int i = 1; i <= 5; ++i) items.push_back({fmt::format("r{}", i), picture(40 + i)});

  // While the test holds the library connection the first pair cannot
  // finish, so the cancellation surely arrives while it runs.
  std::optional<ConnGuard> held;
  {
    auto guard = lib_.core().conn();
    ASSERT_TRUE(guard);
    // The guard is moved into an optional that outlives the inner scope, so that the test can let
    // go of the connection at a chosen moment with reset().
    held.emplace(std::move(*guard));
  }
  std::string reply;
  // The call blocks until the batch is over, and the batch cannot get past its first pair while
  // the connection is held, so it needs a thread of its own.
  std::thread batch([&] { reply = ok("import_image_batch", batch_args("job-c", items, 41)); });
  auto preparing = [](const std::string& request) {
    // The request id is captured by value, because the returned predicate outlives the parameter
    // it was made from.
    return [request](const EventStream::Messages& messages) {
      for (const auto& m : messages) {
        if (m["kind"] == "channel" && m["message"]["event"] == "preparing" &&
            m["message"]["requestId"] == request)
          return true;
      }
      return false;
    };
  };
  // Once both "preparing" messages are in, the first pair has started and cannot finish. A
  // cancellation sent from here on falls inside the batch and is not dropped as one from before
  // its start.
  EXPECT_TRUE(events_->wait(preparing("r1")));
  EXPECT_TRUE(events_->wait(preparing("r2")));
  // This answer arrives while the test still holds the library connection, so cancelling must not
  // depend on that connection.
  EXPECT_EQ(ok("cancel_import_job", R"({"jobId":"job-c"})"), "null");
  // The connection has to be released before the join; the other way round, the batch would wait
  // for the connection and the test for the batch.
  held.reset();
  batch.join();

  auto seen = steps(events_->channel(41));
  // Five queued, then preparing and complete for r1 and r2, then three cancelled and one
  // "finished" make 13. The first cancelled message therefore has index 5 + 4 = 9, which is read
  // below.
  ASSERT_EQ(seen.size(), 5u + 4u + 3u + 1u) << ::testing::PrintToString(seen);
  EXPECT_EQ(std::vector<std::string>(seen.end() - 4, seen.end()),
            (std::vector<std::string>{"cancelled:r3", "cancelled:r4", "cancelled:r5", "finished"}));
  auto messages = events_->channel(41);
  EXPECT_EQ(text_of(messages[9]), R"({"event":"cancelled","jobId":"job-c","requestId":"r3"})");
  EXPECT_EQ(
      text_of(messages.back()),
      R"({"event":"finished","jobId":"job-c","completed":2,"linked":0,"skipped":0,"failed":0,"cancelled":3})");

  auto results = ordered_json::parse(reply);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0]["outcome"], "new");
  EXPECT_EQ(results[1]["outcome"], "new");
  for (int i = 2; i < 5; ++i) {
    // The doubled braces are how fmt writes a single one. The index counts from 0 and the ids from
    // 1, so results[2] belongs to r3.
    EXPECT_EQ(
        text_of(results[i]),
        fmt::format(R"({{"requestId":"r{}","ok":false,"nibbet":null,"error":"Import cancelled",)"
                    R"("errorCode":null,"existingNibbetId":null,"existingTrashed":null,)"
                    R"("outcome":null}})",
                    i + 1));
  }
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM nibbets"), 2);
  // The batch cleared its cancellation when it finished.
  bool pending = true;
  // The flag starts as true, so the check below passes only if the callback ran and found the job
  // gone.
  state_->cancelled_import_jobs->with([&](auto& jobs) { pending = jobs.contains("job-c"); });
  EXPECT_FALSE(pending);
}

TEST_F(ImportBatch, ACancellationBeforeTheStartIsNotTheBatchs) {
  // Both cancellations are accepted though no such job runs. Starting "early" must drop its own
  // old entry, so its files are imported, and must leave the entry of the other job alone.
  EXPECT_EQ(ok("cancel_import_job", R"({"jobId":"early"})"), "null");
  EXPECT_EQ(ok("cancel_import_job", R"({"jobId":"nobody runs this"})"), "null");
  auto results = ordered_json::parse(
      ok("import_image_batch",
         batch_args("early", {{"a", picture(50)}, {"b", picture(51)}, {"c", picture(52)}}, 51)));
  for (const auto& r : results) EXPECT_EQ(r["outcome"], "new") << r.dump();
  std::set<std::string> jobs;
  state_->cancelled_import_jobs->with([&](auto& set) { jobs = set; });
  EXPECT_EQ(jobs, std::set<std::string>{"nobody runs this"});
}

TEST_F(ImportBatch, ACancellationSetPoisonedBeforeTheStartRefusesTheBatch) {
  state_->cancelled_import_jobs->poison_for_test();
  // The lock fails at the batch's first use of the set, before any file is touched, and the error
  // reaches the page as an ordinary refusal with status 400.
  EXPECT_EQ(error("import_image_batch", batch_args("job", {{"a", picture(60)}}, 61)),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM nibbets"), 0);
}

TEST_F(ImportBatch, SingleImportAnswersTheItemOrTheRefusal) {
  const std::string frame = lib_.frame("Trips");
  const std::string file = picture(70);
  std::string reply =
      ok("import_image",
         nlohmann::json{{"frameId", frame}, {"filePath", file}, {"titleOverride", "Coast"}}.dump());
  auto item = ordered_json::parse(reply);
  // The reply is the bare item, with no wrapper around it such as the batch results have, and
  // equals the stored item byte for byte.
  EXPECT_EQ(reply, stored(item["id"].get<std::string>()));
  EXPECT_EQ(item["title"], "Coast");
  EXPECT_EQ(item["frameId"], frame);

  // The single import refuses content the library already holds.
  auto again = lib_.core().import_image({}, file, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(error("import_image", nlohmann::json{{"filePath", file}}.dump()),
            again.error().message());
  EXPECT_EQ(error("import_image", "{}"),
            "invalid args `filePath` for command `import_image`: command import_image missing "
            "required key filePath");
  // A single import has no channel, so its result and its errors travel in the HTTP reply alone.
  for (const auto& m : events_->messages()) EXPECT_NE(m["kind"], "channel") << m.dump();
}

TEST(ImportErrorDetails, OnlyDuplicatesCarryACodeAndTheExistingItem) {
  struct Case {
    CoreError error;
    ic::ImportErrorDetails details;
  };
  // The three kinds of duplicate differ: the first carries a code but knows no existing item, the
  // other two also name the item and say whether it is trashed. For the remaining errors the
  // details must stay empty.
  const std::vector<Case> cases = {
      {CoreError::duplicate_nibbet("already there"), {"duplicate_nibbet", {}, {}}},
      {CoreError::duplicate_membership("f", "n1", true), {"duplicate_membership", "n1", true}},
      {CoreError::existing_asset("f", "n2", false), {"duplicate_asset_elsewhere", "n2", false}},
      {CoreError::not_found("Nibbet"), {}},
      {CoreError(IoError{2, "No such file or directory"}), {}},
      {CoreError::restore_conflict("a", "b"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ic::import_error_details(c.error), c.details) << c.error.debug();
  }
}

// --- the batch itself, with workers that fail as no real file can ---------

class RecordingServices final : public ShellServices {
 public:
  void emit(std::string_view, std::string_view) override {}
  // The lock lets several threads of a batch send at once. Messages are kept parsed, in the order
  // in which they got the lock, and the tests read them back through steps() and last().
  void send_channel(shell::ChannelId, std::string_view message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(ordered_json::parse(message));
  }
  void end_channel(shell::ChannelId) override {}
  Status set_clipboard_image(ClipboardImage) override { return {}; }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& m : sent_) {
      out.push_back(m["event"].get<std::string>() +
                    (m.contains("requestId") ? ":" + m["requestId"].get<std::string>() : ""));
    }
    return out;
  }
  // Returns a copy of the newest message. At least one must have been sent, since back() on an
  // empty vector is undefined.
  ordered_json last() {
    std::lock_guard lock(mutex_);
    return sent_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<ordered_json> sent_;
};

// Calls run_import_batch directly, without shell or dispatcher, so that a test can replace single
// hooks: the import of one file, or the start of a thread. The messages end up in services_.
class BatchBody : public ::testing::Test {
 protected:
  std::vector<ImportBatchItem> items(std::initializer_list<std::string> ids) {
    std::vector<ImportBatchItem> out;
    // The paths lead nowhere on purpose. The replaced import hooks never open them and look at the
    // request id alone.
    for (const auto& id : ids) out.push_back({id, std::nullopt, "/nowhere/" + id, std::nullopt});
    return out;
  }
  // Stands in for a successful import: an item with nothing but an id, and a false flag that the
  // batch reports as the outcome "new".
  static Result<ImportOutcome> stored_as(const std::string& id) {
    Nibbet n;
    n.id = id;
    return ImportOutcome{ImportOutcome::Imported{n, false}};
  }
  desktop::Answer<std::vector<ic::ImportBatchResult>> run(const std::vector<ImportBatchItem>& list,
                                                          const ic::BatchHooks& hooks) {
    return ic::run_import_batch(lib_.core(), jobs_, "job", list, channel_, hooks);
  }

  nibbet::testing::Library lib_;
  std::shared_ptr<JobSet> jobs_ = std::make_shared<JobSet>();
  // Must be declared before channel_, because members are initialised in the order of their
  // declaration and the channel is built from this pointer.
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  ic::ImportEventChannel channel_{services_, 1};
};

TEST_F(BatchBody, AWorkerThatStopsUnexpectedlyFailsOnlyItsOwnItem) {
  // The tests start from the standard hooks and replace only what they need, so the rest of the
  // batch runs as it does in the program.
  auto hooks = ic::BatchHooks::standard();
  hooks.import = [](const NibbetCore&, const ImportBatchItem& item) -> Result<ImportOutcome> {
    // The exception leaves the import on a worker thread, where it would end the whole process if
    // the batch did not catch it. Its own text does not reach the result, which has a fixed
    // message instead.
    if (item.request_id == "b") throw std::runtime_error("out of luck");
    return stored_as("n-" + item.request_id);
  };
  // Here b shares the first pair with a, and c comes in the second. The result of c shows that the
  // failure did not keep the next pair from starting.
  auto results = run(items({"a", "b", "c"}), hooks);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ(
      json::dump(ic::to_json((*results)[1])),
      R"({"requestId":"b","ok":false,"nibbet":null,"error":"Import worker stopped unexpectedly",)"
      R"("errorCode":null,"existingNibbetId":null,"existingTrashed":null,"outcome":null})");
  EXPECT_EQ((*results)[2].outcome, "new");
  auto steps = services_->steps();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "failed:b"), steps.end());
  EXPECT_EQ(
      services_->last().dump(),
      R"({"event":"finished","jobId":"job","completed":2,"linked":0,"skipped":0,"failed":1,"cancelled":0})");
}

// A page that went away: every send fails, the batch still runs to its end.
class GoneServices final : public ShellServices {
 public:
  void emit(std::string_view, std::string_view) override {}
  void send_channel(shell::ChannelId, std::string_view) override {
    // Counted before the throw, so the test can tell that the batch went on sending although each
    // send failed. The counter is atomic because sends may come from several threads.
    ++attempts;
    throw std::runtime_error("the page has gone");
  }
  void end_channel(shell::ChannelId) override { throw std::runtime_error("the page has gone"); }
  Status set_clipboard_image(ClipboardImage) override { return {}; }
  std::atomic<int> attempts{0};
};

TEST_F(BatchBody, APageThatStopsListeningDoesNotStopTheBatch) {
  auto gone = std::make_shared<GoneServices>();
  ic::ImportEventChannel channel(gone, 9);
  auto hooks = ic::BatchHooks::standard();
  hooks.import = [](const NibbetCore&, const ImportBatchItem& item) {
    return stored_as("n-" + item.request_id);
  };
  auto results =
      ic::run_import_batch(lib_.core(), jobs_, "job", items({"a", "b", "c"}), channel, hooks);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 3u);
  for (const auto& r : *results) EXPECT_EQ(r.outcome, "new");
  // Every message was still attempted: 3 queued, 3 preparing, 3 complete, finished.
  EXPECT_EQ(gone->attempts.load(), 10);
  // end_channel() of this service throws as well. The exception must stop inside end(), or it
  // would fail the test here.
  channel.end();
}

TEST_F(BatchBody, ResultsKeepItemOrderWhenTheSecondFileFinishesFirst) {
  auto hooks = ic::BatchHooks::standard();
  std::latch second_done(1);
  hooks.import = [&](const NibbetCore&, const ImportBatchItem& item) -> Result<ImportOutcome> {
    // The first import waits until the second has been reached, which works only if both run at
    // the same time. A batch that took its files one by one would hang here.
    if (item.request_id == "first") second_done.wait();
    if (item.request_id == "second") second_done.count_down();
    return stored_as("n-" + item.request_id);
  };
  auto results = run(items({"first", "second"}), hooks);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].request_id, "first");
  EXPECT_EQ((*results)[1].request_id, "second");
  auto steps = services_->steps();
  auto at = [&](const std::string& s) { return std::find(steps.begin(), steps.end(), s); };
  // The second import is let through ahead of the first, yet its "complete" message has to wait
  // until the first one is out.
  EXPECT_LT(at("complete:first"), at("complete:second"));
}

TEST_F(BatchBody, ARefusedThreadOrAPoisonedSetEndsTheBatchWithoutFinishing) {
  auto hooks = ic::BatchHooks::standard();
  std::atomic<int> started{0};
  hooks.start_thread = [&](std::function<void()> body) {
    // The fourth start fails: a and b take the values 0 and 1, c takes 2 and d takes 3. The batch
    // thus breaks off in its second pair, with c already running and e not yet begun.
    if (started++ == 3)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  hooks.import = [](const NibbetCore&, const ImportBatchItem& item) {
    return stored_as("n-" + item.request_id);
  };
  auto refused = run(items({"a", "b", "c", "d", "e"}), hooks);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to spawn thread")) << refused.error();
  auto steps = services_->steps();
  // A batch that breaks off answers with an error and sends no "finished". The first pair had been
  // reported by then, so "complete:b" is there.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "finished"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "complete:d"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "complete:b"), 1);

  // The set poisoned while the first pair imports: the next check fails.
  auto poisoning = ic::BatchHooks::standard();
  poisoning.import = [this](const NibbetCore&, const ImportBatchItem& item) {
    // The set is poisoned from inside a worker, after the batch has passed its check for the first
    // pair. That pair is still reported; the check before p3 is the one that fails.
    if (item.request_id == "p1") jobs_->poison_for_test();
    return stored_as("n-" + item.request_id);
  };
  auto poisoned = run(items({"p1", "p2", "p3"}), poisoning);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
  // The recorder still holds the messages of the refused run above. The ids p1 to p3 keep the two
  // runs apart, and the count of "finished" at the end covers both.
  steps = services_->steps();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "complete:p2"), 1);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "preparing:p3"), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "finished"), 0);
}

}  // namespace
}  // namespace nibbet::desktop::testing
