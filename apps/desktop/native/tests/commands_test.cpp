// Every command of the library query, edit and synchronous sets, invoked as
// the page invokes it: through the loopback shell, replies compared byte for
// byte with the records' own writers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop_test_support.hpp"
#include "nibbet/desktop/commands.hpp"
#include "nibbet/desktop/dispatcher.hpp"
#include "nibbet/desktop/replies.hpp"

namespace nibbet::desktop::testing {
namespace {

using nibbet::testing::ItemSpec;

// Expected replies are mostly written from the record the core holds after the command, so one
// comparison checks both the change and its text.
template <class T>
std::string written(const T& record) {
  return json::dump(to_json(record));
}
template <class T>
std::string written_list(const std::vector<T>& records) {
  // Starts as an array, so that no records give [] and not null.
  json::ordered out = json::ordered::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return json::dump(out);
}

// Braces whose elements are all pairs led by a string become an object, others an array: {{"id",
// "x"}} gives {"id":"x"}, while {"sky", " Sea "} gives a list of two texts.
std::string args(const nlohmann::json& j) {
  return j.dump();
}

// Puts stubs for xdg-open and gdbus into the library's temp folder. Tests read back the calls the
// stubs recorded, or add a stub again with another exit status to make it fail.
class Commands : public DesktopFixture {
 protected:
  // Nothing a test invokes may reach the desktop.
  Commands() : stubs_(lib_.root() / "temp" / "stubs") {
    stubs_.add("xdg-open");
    stubs_.add("gdbus");
  }
  // Its folder lies under lib_, which the base class has built by the time this member is made.
  StubPrograms stubs_;
};

// With empty arguments many commands fail for a missing key, and that counts as recognised: any
// status but 404 shows that the name was found. A command that needs no arguments really runs.
TEST_F(Commands, EveryNameIsRecognisedAndOthersAreRefusedByName) {
  for (const auto& command : command_table()) {
    Answer a = invoke(command.name, "{}");
    EXPECT_NE(a.status, 404) << command.name;
  }

  // Taken after the pass over the table, since commands run there may have changed the Frames; the
  // same text at the end shows that the refused names changed nothing.
  std::string before = ok("list_frames");
  // Other letter case and a trailing space are refused, so names are matched exactly.
  for (std::string_view name : {"List_frames", "LIST_FRAMES", "list_frames ", "nope"}) {
    Answer a = invoke(name, "{}");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, json_text(fmt::format("command {} not found", name)));
  }
  EXPECT_EQ(ok("list_frames"), before);
}

TEST_F(Commands, FrameCommandsAnswerTheirRecords) {
  const NibbetCore& core = lib_.core();
  std::string created = ok("create_frame", R"({"name":"  Birds  ","limit":3})");
  // The library picks the id, so it is taken from the reply and then used to fetch the record for
  // comparison.
  auto id = nlohmann::json::parse(created)["id"].get<std::string>();
  EXPECT_EQ(created, written(core.get_frame(id).value()));
  std::string child = ok("create_frame", args({{"name", "Owls"}, {"parentId", id}}));
  auto child_id = nlohmann::json::parse(child)["id"].get<std::string>();

  EXPECT_EQ(ok("list_frames"), written_list(core.list_frames().value()));
  // An absent parentId is passed as none, which lists the Frames at the top.
  EXPECT_EQ(ok("list_child_frames"), written_list(core.list_child_frames(std::nullopt).value()));
  EXPECT_EQ(ok("list_child_frames", args({{"parentId", id}})),
            written_list(core.list_child_frames(id).value()));
  std::string renamed = ok("rename_frame", args({{"id", id}, {"name", "Song birds"}}));
  EXPECT_EQ(renamed, written(core.get_frame(id).value()));
  EXPECT_EQ(ok("ensure_default_frame"), written(core.ensure_default_frame().value()));

  // move_frame: a missing position names itself and moves nothing.
  EXPECT_EQ(error("move_frame", args({{"id", child_id}})),
            "invalid args `position` for command `move_frame`: command move_frame missing "
            "required key position");
  // Still under its first parent, so the refused call stopped before the move.
  EXPECT_EQ(core.get_frame(child_id)->parent_id, id);
  // These are raw pieces of JSON, spliced into the text below so that each arrives as written. The
  // last, 4294967296, is one more than 32 bits can hold.
  for (std::string_view bad : {"-1", "2.5", "\"1\"", "4294967296"}) {
    std::string text =
        error("move_frame", "{\"id\":\"" + child_id + "\",\"position\":" + std::string(bad) + "}");
    EXPECT_TRUE(text.starts_with("invalid args `position` for command `move_frame`: invalid "))
        << text;
  }
  // The largest position is accepted; without a parent the frame goes to the top.
  std::string moved = ok("move_frame", args({{"id", child_id}, {"position", 4294967295u}}));
  EXPECT_EQ(moved, written(core.get_frame(child_id).value()));
  EXPECT_EQ(core.get_frame(child_id)->parent_id, std::nullopt);

  // Library refusals arrive as their texts.
  EXPECT_EQ(error("rename_frame", args({{"id", "missing"}, {"name", "x"}})), "Frame was not found");
  // A name of blanks alone counts as no name, just as the blanks around Birds do not stop its
  // creation.
  EXPECT_EQ(error("create_frame", args({{"name", "   "}})),
            "invalid input: Frame name is required");
}

// The first Frame is trashed, restored, trashed again and then deleted for good, while the second
// skips the trash. Each step relies on the state the one before it left.
TEST_F(Commands, FrameTrashRetention) {
  const NibbetCore& core = lib_.core();
  std::string kept = lib_.frame("Kept");
  std::string gone = lib_.frame("Gone");
  // Absent and null both mean 31 days in the trash.
  EXPECT_EQ(ok("delete_frame", args({{"id", kept}})), "null");
  auto trashed = core.list_trashed_frames().value();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ok("list_trashed_frames"), written_list(trashed));
  // Read from the table itself, so that the retention is checked in what was stored and not in a
  // reply.
  auto due = lib_.text("SELECT delete_after FROM frames WHERE id = ?1", kept);
  auto deleted = lib_.text("SELECT deleted_at FROM frames WHERE id = ?1", kept);
  ASSERT_TRUE(due && deleted);
  // Turns the first ten characters, year to day, into a count of days since the epoch, taken as
  // UTC. The time of day drops out, so stamps 31 calendar days apart differ by exactly 31.
  auto day_of = [](const std::string& t) {
    std::tm tm{};
    strptime(t.substr(0, 10).c_str(), "%Y-%m-%d", &tm);
    return timegm(&tm) / 86400;
  };
  EXPECT_EQ(day_of(*due) - day_of(*deleted), 31);
  std::string restored = ok("restore_frame", args({{"id", kept}}));
  EXPECT_EQ(restored, written(core.get_frame(kept).value()));
  EXPECT_EQ(ok("delete_frame", args({{"id", kept}, {"retentionDays", nullptr}})), "null");
  // The restore had emptied the trash, so this one entry comes from the call with null.
  EXPECT_EQ(core.list_trashed_frames()->size(), 1u);

  // 0 deletes for good.
  EXPECT_EQ(ok("delete_frame", args({{"id", gone}, {"retentionDays", 0}})), "null");
  // A trashed Frame would still have its row; a count of 0 shows that the row itself is gone.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM frames WHERE id = '" + gone + "'"), 0);
  EXPECT_EQ(ok("hard_delete_frame", args({{"id", kept}})), "null");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM frames WHERE id = '" + kept + "'"), 0);
  // A retention past what dates can hold fails and deletes nothing.
  std::string last = lib_.frame("Last");
  // The number is the largest a 32-bit argument can carry, so it passes the argument reader and
  // fails later, when a date more than 11 million years ahead would be needed.
  EXPECT_FALSE(error("delete_frame", args({{"id", last}, {"retentionDays", 4294967295u}})).empty());
  EXPECT_TRUE(core.get_frame(last));
}

TEST_F(Commands, ItemReadsAndEdits) {
  const NibbetCore& core = lib_.core();
  ItemSpec spec;
  spec.title = "Heron";
  spec.note = "grey";
  spec.tags = {"bird", "Water"};
  Nibbet item = lib_.add(spec);
  EXPECT_EQ(ok("get_nibbet", args({{"id", item.id}})), written(core.get_nibbet(item.id).value()));
  EXPECT_EQ(ok("list_nibbets", args({{"frameId", lib_.inbox()}})),
            written_list(core.list_nibbets(lib_.inbox()).value()));
  EXPECT_EQ(ok("list_all_nibbets"), written_list(core.list_all_nibbets().value()));
  // The order ignores letter case: in byte order the capital W of Water would come before the
  // small b of bird.
  EXPECT_EQ(ok("get_nibbet_tags", args({{"id", item.id}})), R"(["bird","Water"])");
  // Setting tags replaces the whole list and trims each one, so bird and Water are gone and " Sea
  // " is stored as Sea.
  EXPECT_EQ(ok("set_nibbet_tags", args({{"id", item.id}, {"tags", {"sky", " Sea "}}})),
            R"(["Sea","sky"])");
  EXPECT_EQ(ok("list_tags"), R"(["Sea","sky"])");
  // A single text is not taken as a list of one.
  EXPECT_TRUE(error("set_nibbet_tags", args({{"id", item.id}, {"tags", "sky"}}))
                  .starts_with("invalid args `tags` for command `set_nibbet_tags`: invalid type"));

  // title null and note absent both pass none.
  std::string updated = ok("update_nibbet", args({{"id", item.id}, {"title", nullptr}}));
  Nibbet after = core.get_nibbet(item.id).value();
  EXPECT_EQ(updated, written(after));
  // The item began as Heron with the note grey. Both are cleared, so a key left out of
  // update_nibbet does not mean that the old value stays.
  EXPECT_EQ(after.title, std::nullopt);
  EXPECT_EQ(after.note, std::nullopt);

  // Trashed: get_nibbet refuses, get_nibbet_any answers.
  EXPECT_EQ(ok("delete_nibbet", args({{"id", item.id}, {"retentionDays", 7}})), "null");
  EXPECT_EQ(error("get_nibbet", args({{"id", item.id}})), "Nibbet was not found");
  EXPECT_EQ(ok("get_nibbet_any", args({{"id", item.id}})),
            written(core.get_nibbet_any(item.id, true).value()));
  EXPECT_EQ(ok("list_trashed_nibbets"), written_list(core.list_trashed_nibbets().value()));
  std::string restored = ok("restore_nibbet", args({{"id", item.id}}));
  EXPECT_EQ(restored, written(core.get_nibbet(item.id).value()));

  // Without a retention, delete_nibbet and delete_nibbet_everywhere delete for good.
  Nibbet other = lib_.add({});
  // A second item in another Frame that shares the first one's asset, so that the two differ in id
  // but show the same image.
  ItemSpec shared;
  shared.frame_id = lib_.frame("Second");
  shared.share_asset_of = other.id;
  Nibbet twin = lib_.add(shared);
  // The item was restored above and is active again, so this deletes it without a stay in the
  // trash.
  EXPECT_EQ(ok("delete_nibbet", args({{"id", item.id}})), "null");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM nibbets WHERE id = '" + item.id + "'"), 0);
  // One id is sent, yet both rows must go, because the twin shares its asset.
  EXPECT_EQ(ok("delete_nibbet_everywhere", args({{"id", other.id}})), "null");
  EXPECT_EQ(
      lib_.count("SELECT COUNT(*) FROM nibbets WHERE id IN ('" + other.id + "','" + twin.id + "')"),
      0);
}

// One smart Frame exists from the first call to the last, so at(0) is the one under test
// throughout.
TEST_F(Commands, SmartFrames) {
  const NibbetCore& core = lib_.core();
  std::string created =
      ok("create_smart_frame", R"({"name":"Blue","filter":{"query":"sky","tags":["a"]}})");
  auto id = nlohmann::json::parse(created)["id"].get<std::string>();
  EXPECT_EQ(created, written(core.list_smart_frames().value().at(0)));
  EXPECT_EQ(ok("list_smart_frames"), written_list(core.list_smart_frames().value()));
  // The array form reaches the library like the object form.
  std::string updated =
      ok("update_smart_frame", args({{"id", id}, {"name", "Sky"}, {"filter", {nullptr, "cloud"}}}));
  EXPECT_EQ(updated, written(core.list_smart_frames().value().at(0)));
  // The filter was sent as [null,"cloud"]: the first place is the colour, left unset, and the
  // second is the query.
  EXPECT_EQ(core.list_smart_frames()->at(0).filter.query, "cloud");
  // A filter is required here: absent and null are both refused.
  EXPECT_EQ(error("create_smart_frame", R"({"name":"x"})"),
            "invalid args `filter` for command `create_smart_frame`: command create_smart_frame "
            "missing required key filter");
  EXPECT_TRUE(
      error("create_smart_frame", R"({"name":"x","filter":null})")
          .starts_with(
              "invalid args `filter` for command `create_smart_frame`: invalid type: null"));
  // The colour is well formed as an argument, since hex is any text and 1 is a number. The library
  // refuses it, hence "invalid input" and not "invalid args".
  EXPECT_EQ(
      error("create_smart_frame", R"({"name":"x","filter":{"color":{"hex":"red","tolerance":1}}})"),
      "invalid input: Color requires uppercase #RRGGBB and an integer tolerance from 0 to 200");
  EXPECT_EQ(ok("delete_smart_frame", args({{"id", id}})), "null");
  // Deleting the same id again is an error, not a quiet success.
  EXPECT_EQ(error("delete_smart_frame", args({{"id", id}})), "Smart Frame was not found");
}

TEST_F(Commands, PageQuery) {
  // With no arguments the page starts at 0 and holds 60. Both revisions are texts in the reply,
  // not numbers.
  EXPECT_EQ(ok("list_nibbet_page"),
            R"({"items":[],"offset":0,"limit":60,"total":0,"hasMore":false,"revision":")" +
                std::to_string(lib_.core().library_revision().value()) +
                R"(","paletteRevision":"0"})");
  // One item more than the default page holds, so the first page has a successor and the second
  // holds a single item.
  for (int i = 0; i < 61; ++i) lib_.add_titled(lib_.inbox(), "item " + std::to_string(i));
  const NibbetCore& core = lib_.core();
  // Builds the expected reply straight from the core's snapshot, past the command's own reading of
  // arguments and defaults.
  auto page = [&](std::uint64_t offset, std::uint64_t limit) {
    auto snap = core.list_nibbet_page_snapshot({}, {.offset = offset, .limit = limit});
    return written(make_nibbet_page(std::move(*snap), offset, limit));
  };
  EXPECT_EQ(ok("list_nibbet_page"), page(0, 60));
  EXPECT_EQ(ok("list_nibbet_page", R"({"trashed":null,"filter":null})"), page(0, 60));
  auto reply = nlohmann::json::parse(ok("list_nibbet_page", R"({"offset":60,"limit":60})"));
  // Offset 60 plus this one item reaches the total of 61, so hasMore turns false.
  EXPECT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["hasMore"], false);
  EXPECT_EQ(nlohmann::json::parse(ok("list_nibbet_page", R"({"limit":60})"))["hasMore"], true);
  reply = nlohmann::json::parse(ok("list_nibbet_page", R"({"offset":100})"));
  // An offset past the end gives an empty page, not an error, and the total still counts all 61.
  EXPECT_EQ(reply["items"].size(), 0u);
  EXPECT_EQ(reply["total"], 61);
  // The effective limit travels in the reply.
  EXPECT_EQ(nlohmann::json::parse(ok("list_nibbet_page", R"({"limit":0})"))["limit"], 1);
  // Whole numbers out of range are moved to the nearest bound: 0 became 1 above, and 201 becomes
  // 200 here.
  EXPECT_EQ(nlohmann::json::parse(ok("list_nibbet_page", R"({"limit":201})"))["limit"], 200);
  // A negative, fractional or quoted limit is refused by the argument reader and never reaches
  // that adjustment.
  for (std::string_view bad : {R"({"limit":-1})", R"({"limit":1.5})", R"({"limit":"60"})"}) {
    EXPECT_TRUE(error("list_nibbet_page", bad)
                    .starts_with("invalid args `limit` for command `list_nibbet_page`: "))
        << bad;
  }
  EXPECT_TRUE(error("list_nibbet_page", R"({"trashed":1})").starts_with("invalid args `trashed`"));
  EXPECT_EQ(error("list_nibbet_page", R"({"frameId":"missing"})"), "Frame was not found");

  // Select-all: the query argument is the filter's query unless a filter is given.
  lib_.add_titled(lib_.inbox(), "a cat");
  std::string by_query = ok("list_nibbet_ids", R"({"query":"cat"})");
  // The other titles are "item" and a number, so only the new one matches.
  EXPECT_EQ(nlohmann::json::parse(by_query).size(), 1u);
  EXPECT_EQ(ok("list_nibbet_ids", R"({"filter":{"query":"cat"}})"), by_query);
  EXPECT_EQ(ok("list_nibbet_ids", R"({"query":"nothing","filter":{"query":"cat"}})"), by_query);
  EXPECT_EQ(error("list_nibbet_ids", R"({"sourceFilter":"web"})"),
            "invalid input: Unknown Nibbet source kind: web");
  // The 61 numbered items and the cat, all of them local.
  EXPECT_EQ(nlohmann::json::parse(ok("list_nibbet_ids", R"({"sourceFilter":"local"})")).size(),
            62u);
}

TEST_F(Commands, SnapshotAndRevision) {
  const NibbetCore& core = lib_.core();
  Frame inbox = core.ensure_default_frame().value();
  // Read once the default Frame is sure to exist, so that creating it cannot move the revision
  // between this line and the snapshot.
  std::string revision = std::to_string(core.library_revision().value());
  // Spelled out by hand, so that the order of the keys and the empty forms of lists and counts are
  // checked too.
  EXPECT_EQ(
      ok("load_library_snapshot"),
      "{\"defaultFrame\":" + written(inbox) + ",\"frames\":[" + written(inbox) +
          "],\"nibbets\":[],\"nibbetTotal\":0,\"trashTotal\":0,\"frameCounts\":{},\"revision\":\"" +
          revision + "\",\"assetRoot\":" + json_text(lib_.root().string()) + "}");
  EXPECT_EQ(ok("asset_root"), json_text(lib_.root().string()));
  EXPECT_EQ(ok("get_library_revision"), json_text(revision));

  // frameCounts in byte order of the ids; a trashed item counts in the trash.
  std::string frame = lib_.frame("Birds");
  lib_.add_titled(frame, "a");
  lib_.add_titled(lib_.inbox(), "b");
  Nibbet trashed = lib_.add_titled(lib_.inbox(), "c");
  ASSERT_TRUE(core.delete_nibbet_with_policy(trashed.id, 5));
  auto snap = nlohmann::ordered_json::parse(ok("load_library_snapshot", R"({"limit":1})"));
  // The limit of 1 cuts the list of items alone; the totals below still count the whole library.
  EXPECT_EQ(snap["nibbets"].size(), 1u);
  EXPECT_EQ(snap["nibbetTotal"], 2);
  EXPECT_EQ(snap["trashTotal"], 1);
  // The reply was parsed into an ordered_json, which keeps keys as they were sent. A plain json
  // would sort them and the check below could not fail.
  std::vector<std::string> keys;
  for (auto& [k, v] : snap["frameCounts"].items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Birds and the inbox, each with one active item.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_NE(ok("get_library_revision"), json_text(revision));
}

TEST_F(Commands, EditCommands) {
  const NibbetCore& core = lib_.core();
  Nibbet a = lib_.add({});
  Nibbet b = lib_.add({});
  // The batch limit counts ids as sent, duplicates included.
  std::vector<std::string> many(50001, a.id);
  EXPECT_EQ(error("delete_nibbets", args({{"ids", many}})),
            "A batch can contain at most 50000 Nibbets");
  EXPECT_EQ(error("restore_nibbets", args({{"ids", many}})),
            "A batch can contain at most 50000 Nibbets");
  // Still active, so the oversized batch was refused before the first deletion.
  EXPECT_TRUE(core.get_nibbet(a.id));
  EXPECT_EQ(error("delete_nibbets", "{}"),
            "invalid args `ids` for command `delete_nibbets`: command delete_nibbets missing "
            "required key ids");
  // An empty list is a valid batch that changes nothing, unlike the missing list above.
  EXPECT_EQ(ok("delete_nibbets", R"({"ids":[]})"), "0");
  // The reply counts items changed and not ids sent: the same id twice gives 1.
  EXPECT_EQ(ok("delete_nibbets", args({{"ids", {a.id, a.id}}, {"retentionDays", 7}})), "1");
  EXPECT_EQ(core.list_trashed_nibbets()->size(), 1u);
  EXPECT_EQ(ok("restore_nibbets", args({{"ids", {a.id, a.id}}})), "1");
  EXPECT_EQ(ok("delete_nibbets", args({{"ids", {b.id}}, {"retentionDays", 0}})), "1");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM nibbets WHERE id = '" + b.id + "'"), 0);

  // The trash is empty by now, since the first item was restored and the second deleted for good;
  // both commands therefore answer with zeros.
  std::string empty = R"({"nibbets":0,"frames":0,"assets":0,"cleanup":{"removed":0,"deferred":0}})";
  EXPECT_EQ(ok("empty_trash"), empty);
  EXPECT_EQ(ok("purge_expired_trash"), empty);

  // Memberships: move, link, count, and the duplicate text the page relies on.
  std::string birds = lib_.frame("Birds");
  // This takes the item out of the inbox, which leaves room there for the link made next.
  std::string moved = ok("move_nibbet_to_frame", args({{"id", a.id}, {"frameId", birds}}));
  EXPECT_EQ(moved, written(core.get_nibbet(a.id).value()));
  EXPECT_EQ(core.get_nibbet(a.id)->frame_id, birds);
  // A blank frameId stands for the inbox. The link is an item of its own, with its own id.
  std::string linked =
      ok("add_existing_nibbet_to_frame", args({{"existingNibbetId", a.id}, {"frameId", "   "}}));
  auto link_id = nlohmann::json::parse(linked)["id"].get<std::string>();
  EXPECT_EQ(linked, written(core.get_nibbet(link_id).value()));
  EXPECT_EQ(core.get_nibbet(link_id)->frame_id, lib_.inbox());
  // Without a frameId the inbox is meant again, and the link just made already holds the asset
  // there.
  EXPECT_TRUE(error("add_existing_nibbet_to_frame", args({{"existingNibbetId", a.id}}))
                  .starts_with("asset already belongs to Frame"));
  std::string third = lib_.frame("Third");
  ok("add_existing_nibbet_to_frame", args({{"existingNibbetId", a.id}, {"frameId", third}}));
  ok("delete_frame", args({{"id", third}}));
  // Birds, the inbox and Third: the membership in the trashed Frame still counts.
  EXPECT_EQ(ok("nibbet_membership_count", args({{"id", a.id}})), "3");
  // Moving needs a target, while adding above falls back to the inbox.
  EXPECT_EQ(
      error("move_nibbet_to_frame", args({{"id", a.id}})),
      "invalid args `frameId` for command `move_nibbet_to_frame`: command move_nibbet_to_frame "
      "missing required key frameId");
}

TEST_F(Commands, SharedStateCommands) {
  EXPECT_EQ(ok("cancel_import_job", R"({"jobId":"j1"})"), "null");
  // Cancelling twice is no error, and the set read below holds the job once.
  EXPECT_EQ(ok("cancel_import_job", R"({"jobId":"j1"})"), "null");
  std::set<std::string> jobs;
  state_->cancelled_import_jobs->with([&](auto& set) { jobs = set; });
  EXPECT_EQ(jobs, (std::set<std::string>{"j1"}));
  // A request that nobody knows is accepted quietly, so a cancel that comes too late does no harm.
  EXPECT_EQ(ok("cancel_svg_preview", R"({"requestId":"never-existed"})"), "null");
  EXPECT_TRUE(error("cancel_svg_preview", "{}").starts_with("invalid args `requestId`"));

  ok("set_palette_priority", R"({"nibbetId":"n","frameId":"f"})");
  std::optional<std::string> n, f;
  state_->palette_priority_nibbet->with([&](auto& v) { n = v; });
  state_->palette_priority_frame->with([&](auto& v) { f = v; });
  EXPECT_EQ(n, "n");
  EXPECT_EQ(f, "f");
  // Leaving both keys out clears both slots. The locals still hold "n" and "f" here, so the none
  // values below can only have come from the slots.
  EXPECT_EQ(ok("set_palette_priority"), "null");
  state_->palette_priority_nibbet->with([&](auto& v) { n = v; });
  state_->palette_priority_frame->with([&](auto& v) { f = v; });
  EXPECT_EQ(n, std::nullopt);
  EXPECT_EQ(f, std::nullopt);

  EXPECT_EQ(ok("start_palette_indexing"), "null");
  // start_palette_indexing returns false when the flag is already set, but the page gets the same
  // null both times.
  EXPECT_EQ(ok("start_palette_indexing"), "null");
  EXPECT_TRUE(state_->palette_indexing_started.load());

  // Comes last, as the set refuses its users from here on. A cancel reports this to the page,
  // whereas a poisoned priority slot is merely read as no priority.
  state_->cancelled_import_jobs->poison_for_test();
  EXPECT_EQ(error("cancel_import_job", R"({"jobId":"j2"})"),
            "poisoned lock: another task failed inside");
}

TEST_F(Commands, OpenSourceHandsTheSerialisedUrlToTheOpener) {
  struct Case {
    std::optional<std::string> source, page;
    std::string opened;  // empty: nothing opened
    // Empty means that the call succeeds, and "?" that it fails with a text that is not compared.
    std::string error;
  };
  // The opener gets the address as parsed, not as stored: a space becomes %20, scheme and host
  // turn to lower case, and a bare host gains its closing slash.
  const Case cases[] = {
      {"https://example.com/a b", "http://example.com/page", "https://example.com/a%20b", ""},
      {std::nullopt, "http://Example.com/page", "http://example.com/page", ""},
      {"HTTPS://EXAMPLE.com", std::nullopt, "https://example.com/", ""},
      {"mailto:someone@example.com", std::nullopt, "", "Source URL is not an HTTP or HTTPS URL"},
      // The page URL stands in only for an absent source URL.
      {"ftp://example.com/x", "http://example.com/", "", "Source URL is not an HTTP or HTTPS URL"},
      {std::nullopt, std::nullopt, "", "Nibbet has no Source URL"},
      {"http://exa mple.com", std::nullopt, "", "?"},
  };
  for (const auto& c : cases) {
    // The stubs add to one file of calls, so each case starts by removing it.
    std::filesystem::remove(lib_.root() / "temp" / "stubs" / "calls");
    ItemSpec spec;
    spec.source_url = c.source;
    spec.page_url = c.page;
    Nibbet item = lib_.add(spec);
    Answer a = invoke("open_nibbet_source", args({{"id", item.id}}));
    if (c.error.empty()) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(a.body, "null");
      // A recorded call is the program's name, then one argument to a line, then a closing --.
      EXPECT_EQ(stubs_.calls(), "xdg-open\n" + c.opened + "\n--\n");
    } else {
      EXPECT_EQ(a.status, 400) << a.body;
      if (c.error != "?") {
        EXPECT_EQ(a.body, json_text(c.error));
      }
      EXPECT_EQ(stubs_.calls(), "");
    }
  }
  // Only active items: a trashed one is not found.
  ItemSpec spec;
  // The address is a good one, so the refusal below can only come from the item being in the
  // trash.
  spec.source_url = "https://example.com/";
  Nibbet trashed = lib_.add(spec);
  ASSERT_TRUE(lib_.core().delete_nibbet_with_policy(trashed.id, 3));
  EXPECT_EQ(error("open_nibbet_source", args({{"id", trashed.id}})), "Nibbet was not found");
}

TEST_F(Commands, RevealUsesTheFileManagerThenTheFolder) {
  Nibbet item = lib_.add({});
  // The item stores a path relative to the library, while the programs are handed the full one.
  auto original = lib_.core().paths().resolve_relative_path(item.original_path).value();
  std::filesystem::path calls = lib_.root() / "temp" / "stubs" / "calls";

  EXPECT_EQ(ok("reveal_nibbet_in_finder", args({{"id", item.id}})), "null");
  // The file goes out as a list of one file URI. The empty line before the closing -- is the last
  // argument, an empty text.
  EXPECT_EQ(stubs_.calls(),
            "gdbus\ncall\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
            "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n['" +
                commands::file_uri(original) + "']\n\n--\n");

  // Without a file manager on the bus, the folder of the original opens.
  std::filesystem::remove(calls);
  // Adding the stub again with status 1 makes the call to the file manager fail.
  stubs_.add("gdbus", 1);
  EXPECT_EQ(ok("reveal_nibbet_in_finder", args({{"id", item.id}})), "null");
  // Only the end is compared, because the failed gdbus call was recorded first.
  EXPECT_TRUE(stubs_.calls().ends_with("xdg-open\n" + original.parent_path().string() + "\n--\n"))
      << stubs_.calls();

  std::filesystem::remove(calls);
  // The library folder is opened directly, with no gdbus call before it.
  EXPECT_EQ(ok("reveal_vault_in_finder"), "null");
  EXPECT_EQ(stubs_.calls(), "xdg-open\n" + lib_.root().string() + "\n--\n");

  stubs_.add("xdg-open", 3);
  EXPECT_EQ(error("reveal_vault_in_finder"), "could not open Finder (exit status 3)");
  // Both programs fail here, gdbus with 1 and xdg-open with 3; the page is told the status of the
  // last one tried.
  EXPECT_EQ(error("reveal_nibbet_in_finder", args({{"id", item.id}})),
            "could not open Finder (exit status 3)");

  // A stored path that would leave the library is refused before anything starts.
  lib_.exec("UPDATE assets SET original_path = '../outside.png' WHERE id = '" + *item.asset_id +
            "'");
  // The failed attempts above were recorded as well. Without this removal the empty check below
  // could not show that neither program ran.
  std::filesystem::remove(calls);
  EXPECT_TRUE(error("reveal_nibbet_in_finder", args({{"id", item.id}}))
                  .starts_with("path is outside the Nibbet vault"));
  EXPECT_EQ(stubs_.calls(), "");

  // No opener at all: the system's text.
  std::filesystem::remove(lib_.root() / "temp" / "stubs" / "xdg-open");
  std::filesystem::remove(lib_.root() / "temp" / "stubs" / "gdbus");
  // With no program to start there is no exit status to report, so the text names what was not
  // found.
  EXPECT_EQ(error("reveal_vault_in_finder"), "xdg-open was not found on PATH");
}

// Trashing, restoring and emptying many items report their progress on the
// channel the page passes, after each of their transactions, and end it; a
// call without one answers as before.
TEST_F(Commands, BulkCommandsReportProgressOnTheirChannel) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) ids.push_back(lib_.add({}).id);
  // Opened and waited for before the first command, so that no early progress message is missed.
  EventStream events(shell_->port());
  ASSERT_TRUE(events.wait_open());
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string reply;
  };
  // The order matters: the items are trashed, restored and trashed again, so that empty_trash
  // finds all 300. Its 900 removals are three for each of the 300 assets.
  const Case cases[] = {
      {"delete_nibbets", {{"ids", ids}, {"retentionDays", 7}}, "300"},
      {"restore_nibbets", {{"ids", ids}}, "300"},
      {"delete_nibbets", {{"ids", ids}, {"retentionDays", 7}}, "300"},
      {"empty_trash", nlohmann::json::object(),
       R"({"nibbets":300,"frames":0,"assets":300,"cleanup":{"removed":900,"deferred":0}})"},
  };
  // Raised before each use, so every case has a channel of its own, from 41 on, and cannot pick up
  // messages of the one before.
  int channel = 40;
  for (const Case& c : cases) {
    nlohmann::json with = c.args;
    with["onProgress"] = {{"__nibbetChannel", ++channel}};
    EXPECT_EQ(ok(c.command, with.dump()), c.reply) << c.command;
    auto messages = events.channel(channel);
    // At least two messages show that progress came during the work and not just at its end.
    ASSERT_GE(messages.size(), 2u) << c.command;
    for (std::size_t i = 1; i < messages.size(); ++i) {
      // The count must rise with each message, so a repeated one fails too.
      EXPECT_GT(messages[i]["done"].get<int>(), messages[i - 1]["done"].get<int>());
    }
    EXPECT_EQ(messages.back().dump(), R"({"done":300,"total":300})") << c.command;
  }
  EXPECT_TRUE(
      error("empty_trash", R"({"onProgress":7})")
          .starts_with("invalid args `onProgress` for command `empty_trash`: invalid type"));
}

}  // namespace
}  // namespace nibbet::desktop::testing
