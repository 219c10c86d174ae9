// The frame tree: reading, creating, renaming and moving frames, and the
// protected default frame.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "nibbet/store/frames.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::TempDir;

using Rows = std::vector<std::string>;

// RFC 3339 in UTC as the library writes it: "+00:00", a fraction of 3, 6 or 9 digits only when
// it is not zero.
const char* const kTime =
    R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)";

// Each test runs on a fresh fixture object, so it gets its own temporary directory and library and
// can't see frames left by another. The write helpers go straight to SQL and skip the library's
// checks, which lets a test build states the public calls would refuse, such as a chosen id or a
// parent loop.
class FramesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use core_ and inbox_
  // without checking them. The default frame already exists once the library is open, so each test
  // starts with one top-level row.
  void SetUp() override {
    auto core = NibbetCore::from_paths(testing::make_paths(tmp_ / "vault"));
    ASSERT_OK(core);
    core_.emplace(std::move(*core));
    auto inbox = core_->default_frame_id();
    ASSERT_OK(inbox);
    inbox_ = *inbox;
  }

  // Tests reach the frame operations through a const reference, so creating, renaming and moving
  // frames must stay callable on a const core.
  const NibbetCore& core() const { return *core_; }

  // The guard lives only for this call, so a library call that follows can take the connection
  // itself. A failed assertion ends just this helper; the calling test goes on.
  void sql(const std::string& statement) {
    auto guard = core_->conn();
    ASSERT_OK(guard);
    ASSERT_OK((*guard)->execute(statement));
  }
  // If the connection can't be had, the error text becomes the single row, so the caller's
  // comparison fails and shows the reason. Columns come back joined by "|", with NULL spelled out.
  Rows query(const std::string& select) {
    auto guard = core_->conn();
    if (!guard) return {guard.error().message()};
    return testing::rows(**guard, select);
  }
  // The check is an EXPECT because fatal assertions need a void function; -1 then stands in for
  // the missing number.
  std::int64_t revision() {
    auto r = core_->library_revision();
    EXPECT_TRUE(r.has_value());
    return r ? static_cast<std::int64_t>(*r) : -1;
  }
  // A frame with chosen id, order and creation time.
  void add(const std::string& id, const std::optional<std::string>& parent, int sort_order,
           const std::string& created_at = "2024-01-01T00:00:00+00:00") {
    // The values are spliced into the statement, so ids and times must not contain a single quote.
    // Both stamps get the same old time, which lets a test tell a later write by its changed
    // updated_at.
    sql("INSERT INTO frames (id, parent_id, name, sort_order, created_at, updated_at) VALUES ('" +
        id + "', " + (parent ? "'" + *parent + "'" : "NULL") + ", 'name of " + id + "', " +
        std::to_string(sort_order) + ", '" + created_at + "', '" + created_at + "')");
  }
  // Marks this one row only. Its children stay active under a trashed parent, a state some tests
  // below depend on.
  void trash(const std::string& id) {
    sql("UPDATE frames SET deleted_at = '2024-06-01T00:00:00+00:00' WHERE id = '" + id + "'");
  }
  // "id:sort_order" of the active children, in sibling order.
  Rows children(const std::optional<std::string>& parent) {
    // For example, a child "b" numbered 2 gives "b:2". Ties fall back to creation time and then
    // id, so the expected lists are fully determined.
    return query(std::string("SELECT id || ':' || sort_order FROM frames WHERE ") +
                 (parent ? "parent_id = '" + *parent + "'" : "parent_id IS NULL") +
                 " AND deleted_at IS NULL ORDER BY sort_order, created_at, id");
  }
  // Everything of the frames table, and the revision: the state a refused
  // operation must leave alone.
  Rows state() {
    // The revision is part of the snapshot, so a refused call that advanced it would be noticed
    // even if the rows ended up the same.
    Rows out = query("SELECT * FROM frames ORDER BY id");
    out.push_back("revision " + std::to_string(revision()));
    return out;
  }

  // Declared before core_, so it is destroyed after it: the library is closed before its directory
  // goes away.
  TempDir tmp_;
  std::optional<NibbetCore> core_;
  std::string inbox_;
};

// The success check must be fatal, since error() may be read only from a failed result. The
// message is compared whole, including any "invalid input: " prefix.
void expect_error(const Result<Frame>& r, CoreError::Kind kind, const std::string& message) {
  ASSERT_FALSE(r.has_value()) << "expected: " << message;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

// --- reading ----------------------------------------------------------------------

TEST_F(FramesTest, ListsActiveFramesBySortOrderThenCreation) {
  // The Inbox moves to 5 so that it comes last. c leads with 0, and a and b tie at 1, where b wins
  // because it was created a day earlier.
  sql("UPDATE frames SET sort_order = 5 WHERE id = '" + inbox_ + "'");
  add("a", std::nullopt, 1, "2024-01-02T00:00:00+00:00");
  add("b", std::nullopt, 1, "2024-01-01T00:00:00+00:00");
  add("c", std::nullopt, 0, "2024-01-09T00:00:00+00:00");
  add("c1", "c", 0);
  add("gone", std::nullopt, 0);
  add("gone-child", "c", 1);
  trash("gone");
  trash("gone-child");

  // Dereferences the result unchecked, so each caller asserts success first.
  auto ids = [](const Result<std::vector<Frame>>& frames) {
    Rows out;
    for (const auto& f : *frames) out.push_back(f.id);
    return out;
  };
  auto top = core().list_child_frames(std::nullopt);
  ASSERT_OK(top);
  EXPECT_THAT(ids(top), ElementsAre("c", "b", "a", inbox_));
  auto all = core().list_frames();
  ASSERT_OK(all);
  // This is one flat list over all levels, not a walk of the tree: c1 and its parent c both have
  // sort_order 0, and c1 comes first because it was created earlier.
  EXPECT_THAT(ids(all), ElementsAre("c1", "c", "b", "a", inbox_));
  auto under_c = core().list_child_frames(std::string("c"));
  ASSERT_OK(under_c);
  EXPECT_THAT(ids(under_c), ElementsAre("c1"));
  // A missing or trashed parent simply has no active children.
  for (std::string parent : {"nowhere", "gone"}) {
    auto none = core().list_child_frames(parent);
    ASSERT_OK(none);
    EXPECT_TRUE(none->empty());
  }

  ASSERT_OK_AND_ASSIGN(Frame c1, core().get_frame("c1"));
  EXPECT_EQ(c1, (Frame{"c1", "c", "name of c1", std::nullopt, std::nullopt, 0,
                       "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00"}));
  expect_error(core().get_frame("gone"), CoreError::Kind::NotFound, "Frame was not found");
  expect_error(core().get_frame("nowhere"), CoreError::Kind::NotFound, "Frame was not found");
  // Ids are compared exactly.
  expect_error(core().get_frame("C1"), CoreError::Kind::NotFound, "Frame was not found");
  // Names are trimmed on input, but ids are not.
  expect_error(core().get_frame(" c1"), CoreError::Kind::NotFound, "Frame was not found");
}

// --- create -----------------------------------------------------------------------

TEST_F(FramesTest, CreateNumbersAfterTheActiveSiblingsAndTrimsTheName) {
  std::int64_t before = revision();
  // The no-break space and the ideographic space at the end show that trimming covers Unicode
  // white space, not only the ASCII kind.
  ASSERT_OK_AND_ASSIGN(Frame photos,
                       core().create_frame(std::nullopt, " \t Photos \u00a0\u3000\n"));
  EXPECT_EQ(photos.name, "Photos");
  EXPECT_EQ(photos.parent_id, std::nullopt);
  EXPECT_EQ(photos.description, std::nullopt);
  EXPECT_EQ(photos.icon, std::nullopt);
  EXPECT_EQ(photos.sort_order, 1);  // after the Inbox
  EXPECT_THAT(photos.created_at, MatchesRegex(kTime));
  EXPECT_EQ(photos.updated_at, photos.created_at);
  // The shape of a version 4 UUID: the third group opens with 4 and the fourth with 8, 9, a or b.
  EXPECT_THAT(photos.id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                      "[0-9a-f]{12}"));
  EXPECT_EQ(revision(), before + 1);
  // Reading the frame back shows that the returned value is what was stored, not just an echo of
  // the arguments.
  ASSERT_OK_AND_ASSIGN(Frame stored, core().get_frame(photos.id));
  EXPECT_EQ(stored, photos);
  EXPECT_EQ(query("SELECT is_system, deleted_at, delete_after, trash_group_id FROM frames WHERE "
                  "id = '" +
                  photos.id + "'"),
            Rows{"0|NULL|NULL|NULL"});

  // Numbers are counted per parent, so the first child of photos gets 0 although photos itself has
  // 1.
  ASSERT_OK_AND_ASSIGN(Frame first, core().create_frame(photos.id, "First"));
  ASSERT_OK_AND_ASSIGN(Frame second, core().create_frame(photos.id, "Second"));
  EXPECT_EQ(first.parent_id, photos.id);
  EXPECT_EQ(first.sort_order, 0);
  EXPECT_EQ(second.sort_order, 1);
  // Names need not be unique.
  ASSERT_OK_AND_ASSIGN(Frame again, core().create_frame(photos.id, "First"));
  EXPECT_EQ(again.sort_order, 2);

  // The next number follows the largest active one, gaps and trash aside.
  sql("UPDATE frames SET sort_order = 10 WHERE id = '" + second.id + "'");
  // Any non-null deleted_at takes a row out of the active set, so the value need not be a time.
  sql("UPDATE frames SET sort_order = 40, deleted_at = 'x' WHERE id = '" + again.id + "'");
  ASSERT_OK_AND_ASSIGN(Frame after_gap, core().create_frame(photos.id, "After gap"));
  // The active children now hold 0 and 10, so the next is 10 + 1 = 11. Counting the rows would
  // give 2, and including the trashed 40 would give 41.
  EXPECT_EQ(after_gap.sort_order, 11);
}

// With no active child there is no largest number to follow, so the result must be 0 and not 8,
// the number after the trashed old2.
TEST_F(FramesTest, CreateUnderAParentWhoseChildrenAreAllTrashedStartsAtZero) {
  add("p", std::nullopt, 1);
  add("old1", "p", 0);
  add("old2", "p", 7);
  trash("old1");
  trash("old2");
  ASSERT_OK_AND_ASSIGN(Frame fresh, core().create_frame(std::string("p"), "Fresh"));
  EXPECT_EQ(fresh.sort_order, 0);
}

TEST_F(FramesTest, CreateRefusals) {
  add("trashed", std::nullopt, 1);
  trash("trashed");
  // Taken after the setup, so the single comparison at the end covers all the refused calls
  // together.
  Rows before = state();
  struct Case {
    std::optional<std::string> parent;
    std::string name;
    CoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {std::nullopt, "", CoreError::Kind::InvalidInput, "invalid input: Frame name is required"},
      {std::nullopt, " \t\n\u00a0\u2003\u3000", CoreError::Kind::InvalidInput,
       "invalid input: Frame name is required"},
      {std::string("nowhere"), "Name", CoreError::Kind::NotFound, "Frame was not found"},
      {std::string("trashed"), "Name", CoreError::Kind::NotFound, "Frame was not found"},
      // The name is checked first.
      {std::string("nowhere"), "  ", CoreError::Kind::InvalidInput,
       "invalid input: Frame name is required"},
  };
  for (const auto& c : cases) {
    // expect_error reports failures at its own lines, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.message);
    expect_error(core().create_frame(c.parent, c.name), c.kind, c.message);
  }
  EXPECT_EQ(state(), before);
}

// Runs `act` on another thread at the first statement the connection runs,
// while the statement's caller holds the connection. Where the system allows,
// that thread shares the caller's one processor at a real-time priority, so
// it takes the connection the moment the caller lets go of it, even between
// two statements.
struct FirstStatementHook {
  std::function<void()> act;
  // Must be set to the caller's processor before the first traced statement, because start() pins
  // the worker to it.
  int cpu = 0;
  // The worker's own statements run on the traced connection too and enter on_trace from its
  // thread. The flag keeps them from starting further workers, and it is atomic because two
  // threads touch it.
  std::atomic<bool> fired{false};
  // True once a thread exists, by either attempt. Only then is worker a valid handle, and it must
  // be joined.
  bool started = false;
  // True only when the real-time thread was granted, which is what makes the interleaving certain.
  bool preempts = false;
  pthread_t worker{};

  // Has the plain function signature pthread_create wants, and carries the object through the void
  // pointer.
  static void* run(void* self) {
    static_cast<FirstStatementHook*>(self)->act();
    return nullptr;
  }

  void start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(cpu, &cpus);
    pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus);
    // Without this the new thread would inherit its creator's scheduling, and the policy and
    // priority set below would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param priority{};
    // The lowest SCHED_FIFO priority on Linux is enough, since a thread of that class runs ahead
    // of every ordinary one on the same processor.
    priority.sched_priority = 1;
    pthread_attr_setschedparam(&attr, &priority);
    // Fails when the process may not use real-time scheduling, which is common for ordinary users.
    preempts = pthread_create(&worker, &attr, run, this) == 0;
    pthread_attr_destroy(&attr);
    // The fallback thread has default attributes. It inherits the caller's affinity, so it still
    // shares the processor, but it no longer preempts the caller.
    started = preempts || pthread_create(&worker, nullptr, run, this) == 0;
  }

  // SQLite calls this on the thread that runs the statement, with ctx being the pointer given at
  // registration. It runs inside create_frame's hold of the connection, so the worker can do no
  // more than queue.
  static int on_trace(unsigned type, void* ctx, void*, void*) {
    auto* hook = static_cast<FirstStatementHook*>(ctx);
    // The type is tested first so that another kind of event can't use up the one-time flag.
    if (type == SQLITE_TRACE_STMT && !hook->fired.exchange(true)) {
      hook->start();
      // Give the worker time to queue on the connection lock.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
};

TEST_F(FramesTest, CreateChecksTheParentUnderTheLockHoldOfTheInsert) {
  add("parent", std::nullopt, 1);
  // Another caller of this process queues to trash the parent while create
  // checks it. Only if the check and the insert share one hold of the lock
  // does the trash come after the child exists.
  std::optional<std::int64_t> children_when_trashed;
  FirstStatementHook hook;
  hook.act = [&] {
    // The count and the trashing share one guard, so the number describes the very moment the
    // parent is trashed.
    auto guard = core().conn();
    ASSERT_OK(guard);
    children_when_trashed =
        testing::scalar(**guard, "SELECT COUNT(*) FROM frames WHERE parent_id = 'parent'");
    ASSERT_OK((*guard)->execute("UPDATE frames SET deleted_at = 'now' WHERE id = 'parent'"));
  };
  // Kept so that the old affinity can be put back; otherwise later tests in this process would
  // stay on one processor.
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  // Read before pinning, so the thread is fixed to a processor it is allowed to use, and the
  // worker is sent to the same one.
  hook.cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(hook.cpu, &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  {
    // The block releases the guard before create_frame needs the connection. Tracing starts after
    // the parent was added, so the first traced statement belongs to create_frame.
    auto guard = core().conn();
    ASSERT_OK(guard);
    sqlite3_trace_v2((*guard)->raw(), SQLITE_TRACE_STMT, FirstStatementHook::on_trace, &hook);
  }
  auto child = core().create_frame(std::string("parent"), "Child");
  // Joined before any further assertion: an early return would leave the worker using hook and the
  // captured locals after they are gone. The join also makes the worker's count visible to this
  // thread.
  if (hook.started) pthread_join(hook.worker, nullptr);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  {
    auto guard = core().conn();
    ASSERT_OK(guard);
    // Removes the callback, since the connection outlives hook, which is a local of this test.
    sqlite3_trace_v2((*guard)->raw(), 0, nullptr, nullptr);
  }
  ASSERT_TRUE(hook.started);
  // With an ordinary worker the caller may reach the insert first even if the lock is released in
  // between, so a pass then proves less.
  if (!hook.preempts) {
    std::cout << "note: no real-time priority here; the interleaving is not forced\n";
  }
  ASSERT_OK(child);
  // 1 means the insert was done before the worker got the connection. Had the lock been let go
  // between check and insert, the worker would have counted 0 and the child would have landed
  // under a trashed parent.
  EXPECT_EQ(children_when_trashed, 1);
}

// --- rename -----------------------------------------------------------------------

TEST_F(FramesTest, RenameStoresTheTrimmedNameAndReadsBack) {
  add("f", std::nullopt, 1);
  add("twin", std::nullopt, 2);
  std::int64_t before = revision();
  // The trimmed result equals the name that add gave to twin, so this also shows that a rename may
  // duplicate a sibling's name.
  ASSERT_OK_AND_ASSIGN(Frame renamed, core().rename_frame("f", "  name of twin \t"));
  EXPECT_EQ(renamed.name, "name of twin");
  EXPECT_EQ(renamed.created_at, "2024-01-01T00:00:00+00:00");
  EXPECT_THAT(renamed.updated_at, MatchesRegex(kTime));
  // add stamped both times with the same 2024 value, so a difference means that the rename set
  // updated_at anew.
  EXPECT_NE(renamed.updated_at, renamed.created_at);
  EXPECT_EQ(renamed.sort_order, 1);
  EXPECT_EQ(revision(), before + 1);
  ASSERT_OK_AND_ASSIGN(Frame stored, core().get_frame("f"));
  EXPECT_EQ(stored, renamed);
}

// Here the frame is looked up before the name is checked, the reverse of create. The Inbox is
// refused even when the new name is the one it already has.
TEST_F(FramesTest, RenameRefusals) {
  add("f", std::nullopt, 1);
  add("trashed", std::nullopt, 2);
  trash("trashed");
  Rows before = state();
  struct Case {
    std::string id;
    std::string name;
    CoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"f", "   ", CoreError::Kind::InvalidInput, "invalid input: Frame name is required"},
      {"f", "", CoreError::Kind::InvalidInput, "invalid input: Frame name is required"},
      {"nowhere", "Name", CoreError::Kind::NotFound, "Frame was not found"},
      // A missing frame is reported before a blank name.
      {"nowhere", " ", CoreError::Kind::NotFound, "Frame was not found"},
      {"trashed", "Name", CoreError::Kind::NotFound, "Frame was not found"},
      {inbox_, "Renamed", CoreError::Kind::InvalidInput,
       "invalid input: Inbox is a protected Frame"},
      {inbox_, "Inbox", CoreError::Kind::InvalidInput, "invalid input: Inbox is a protected Frame"},
  };
  for (const auto& c : cases) {
    // Several cases share a message, so the trace names the id and the new name instead.
    SCOPED_TRACE(c.id + " / " + c.name);
    expect_error(core().rename_frame(c.id, c.name), c.kind, c.message);
  }
  EXPECT_EQ(state(), before);
}

// --- move ---------------------------------------------------------------------------

TEST_F(FramesTest, MoveToTheFrontRenumbersTheSiblingsKeepingTheirOrder) {
  add("p", std::nullopt, 1);
  add("k1", "p", 2, "2024-01-01T00:00:00+00:00");
  add("k2", "p", 0, "2024-01-03T00:00:00+00:00");
  add("k3", "p", 0, "2024-01-02T00:00:00+00:00");
  // k5 is inserted before k4 with the same number and time, so the expected order k4, k5 can come
  // only from the id and not from insertion order.
  add("k5", "p", 1, "2024-01-01T00:00:00+00:00");
  add("k4", "p", 1, "2024-01-01T00:00:00+00:00");
  add("gone", "p", 0);
  trash("gone");
  // Ties in sort_order go by creation, then id.
  ASSERT_THAT(children("p"), ElementsAre("k3:0", "k2:0", "k4:1", "k5:1", "k1:2"));

  std::int64_t before = revision();
  // The others keep their listed order k3, k2, k4, k5; k1 goes in front and the whole list is
  // numbered 0 to 4, which also removes the ties.
  ASSERT_OK_AND_ASSIGN(Frame moved, core().move_frame("k1", std::string("p"), 0));
  EXPECT_EQ(moved.sort_order, 0);
  EXPECT_EQ(moved.parent_id, "p");
  EXPECT_THAT(children("p"), ElementsAre("k1:0", "k3:1", "k2:2", "k4:3", "k5:4"));
  // One write for the parent, one per listed sibling; the old list is the new one.
  EXPECT_EQ(revision(), before + 1 + 5);
  // One time for every stamp; the trashed sibling keeps its number and time.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT updated_at) FROM frames WHERE parent_id = 'p' AND "
                  "deleted_at IS NULL"),
            Rows{"1"});
  // One row is enough here, because the check above found a single distinct stamp.
  EXPECT_EQ(query("SELECT updated_at FROM frames WHERE parent_id = 'p' AND deleted_at IS NULL "
                  "LIMIT 1"),
            Rows{moved.updated_at});
  EXPECT_EQ(query("SELECT sort_order, updated_at FROM frames WHERE id = 'gone'"),
            Rows{"0|2024-01-01T00:00:00+00:00"});
}

TEST_F(FramesTest, MoveToAnotherParentAppendsAndClosesTheOldGap) {
  add("p", std::nullopt, 1);
  add("q", std::nullopt, 2);
  add("a", "p", 0);
  add("b", "p", 1);
  add("c", "p", 2);
  add("x", "q", 0);
  add("y", "q", 1);
  // q has two children, so 2 is exactly the end, and anything larger is cut back to it. UINT64_MAX
  // does not fit a signed 64-bit integer and must still land at the end.
  for (std::uint64_t position : {std::uint64_t{2}, std::uint64_t{3}, UINT64_MAX}) {
    SCOPED_TRACE(position);
    std::int64_t before = revision();
    ASSERT_OK_AND_ASSIGN(Frame moved, core().move_frame("b", std::string("q"), position));
    EXPECT_EQ(moved.parent_id, "q");
    EXPECT_EQ(moved.sort_order, 2);
    EXPECT_THAT(children("q"), ElementsAre("x:0", "y:1", "b:2"));
    EXPECT_THAT(children("p"), ElementsAre("a:0", "c:1"));
    // Parent update, three in the new list, two in the old one.
    EXPECT_EQ(revision(), before + 1 + 3 + 2);
    // Puts b back between a and c, so that each round starts from the same tree.
    ASSERT_OK(core().move_frame("b", std::string("p"), 1));
    EXPECT_THAT(children("p"), ElementsAre("a:0", "b:1", "c:2"));
  }
}

// There is no shortcut for a move that changes nothing: the frame's own update and the three
// renumbered siblings each advance the revision. The old and the new list are the same, so it is
// written just once.
TEST_F(FramesTest, MoveInPlaceStillRewritesEverySibling) {
  add("p", std::nullopt, 1);
  add("a", "p", 0);
  add("b", "p", 1);
  add("c", "p", 2);
  std::int64_t before = revision();
  ASSERT_OK_AND_ASSIGN(Frame moved, core().move_frame("b", std::string("p"), 1));
  EXPECT_THAT(children("p"), ElementsAre("a:0", "b:1", "c:2"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM frames WHERE parent_id = 'p' AND updated_at = '" +
                  moved.updated_at + "'"),
            Rows{"3"});
  EXPECT_EQ(revision(), before + 1 + 3);
}

TEST_F(FramesTest, MoveToTheTopPutsItBeforeTheInboxAndUnderTheInboxIsAllowed) {
  add("p", std::nullopt, 1);
  add("c", "p", 0);
  ASSERT_OK(core().move_frame("c", std::nullopt, 0));
  // The Inbox is renumbered from 0 to 1 like any other sibling. Its protection covers moving it,
  // not its place among the others.
  EXPECT_THAT(children(std::nullopt), ElementsAre("c:0", inbox_ + ":1", "p:2"));
  EXPECT_EQ(query("SELECT parent_id FROM frames WHERE id = 'c'"), Rows{"NULL"});
  EXPECT_TRUE(children("p").empty());

  ASSERT_OK_AND_ASSIGN(Frame under_inbox, core().move_frame("p", inbox_, 0));
  EXPECT_EQ(under_inbox.parent_id, inbox_);
  EXPECT_THAT(children(std::nullopt), ElementsAre("c:0", inbox_ + ":1"));
  EXPECT_THAT(children(inbox_), ElementsAre("p:0"));
}

// The two not-found messages tell which id was bad, the moved frame or the new parent. The chain a
// > a1 > a11 covers a direct child and a deeper one, so a check of the immediate parent alone
// would not do.
TEST_F(FramesTest, MoveRefusalsLeaveTheTreeAlone) {
  add("a", std::nullopt, 1);
  add("a1", "a", 0);
  add("a11", "a1", 0);
  add("t", std::nullopt, 2);
  add("trashed", std::nullopt, 3);
  trash("trashed");
  Rows before = state();
  struct Case {
    std::string id;
    std::optional<std::string> parent;
    CoreError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a", std::string("a"), CoreError::Kind::InvalidInput,
       "invalid input: a Frame cannot contain itself"},
      {"a", std::string("a1"), CoreError::Kind::InvalidInput,
       "invalid input: a Frame cannot move inside one of its Sub-frames"},
      {"a", std::string("a11"), CoreError::Kind::InvalidInput,
       "invalid input: a Frame cannot move inside one of its Sub-frames"},
      {"nowhere", std::string("t"), CoreError::Kind::NotFound, "Frame was not found"},
      {"trashed", std::string("t"), CoreError::Kind::NotFound, "Frame was not found"},
      {"trashed", std::nullopt, CoreError::Kind::NotFound, "Frame was not found"},
      {"a1", std::string("trashed"), CoreError::Kind::NotFound, "Parent Frame was not found"},
      {"a1", std::string("nowhere"), CoreError::Kind::NotFound, "Parent Frame was not found"},
      {inbox_, std::string("t"), CoreError::Kind::InvalidInput,
       "invalid input: Inbox is a protected Frame"},
      {inbox_, std::nullopt, CoreError::Kind::InvalidInput,
       "invalid input: Inbox is a protected Frame"},
      // The protected frame is refused before the self-parent test.
      {inbox_, inbox_, CoreError::Kind::InvalidInput, "invalid input: Inbox is a protected Frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " -> " + c.parent.value_or("top"));
    expect_error(core().move_frame(c.id, c.parent, 0), c.kind, c.message);
  }
  EXPECT_EQ(state(), before);
}

TEST_F(FramesTest, MoveBelowATrashedDescendantIsRefused) {
  // a > b (trashed) > c > d: restoring b would bring c and d back under a,
  // so a may not go below either of them.
  add("a", std::nullopt, 1);
  add("b", "a", 0);
  add("c", "b", 0);
  add("d", "c", 0);
  // Only b is marked, so c and d stay active beneath it. A descendant walk that skipped trashed
  // rows would stop at b and miss them.
  trash("b");
  Rows before = state();
  for (std::string target : {"c", "d"}) {
    SCOPED_TRACE(target);
    expect_error(core().move_frame("a", target, 0), CoreError::Kind::InvalidInput,
                 "invalid input: a Frame cannot move inside one of its Sub-frames");
  }
  EXPECT_EQ(state(), before);
  // Elsewhere is fine, and so is moving the active part away.
  ASSERT_OK(core().move_frame("c", std::nullopt, 9));
  // Works only after the move above: d left a's subtree along with c, so putting a below d no
  // longer makes a loop.
  ASSERT_OK(core().move_frame("a", std::string("d"), 0));
}

TEST_F(FramesTest, AMoveEndsOnALoopAlreadyInTheTable) {
  // An older library may hold frames that are each other's parents.
  add("l1", std::nullopt, 1);
  add("l2", "l1", 0);
  // Plain SQL is needed because move_frame refuses to build such a loop. l1 and l2 now name each
  // other as parent.
  sql("UPDATE frames SET parent_id = 'l2' WHERE id = 'l1'");
  add("t", std::nullopt, 2);
  // The walk below l1 meets l1 again and stops there; the move breaks the loop.
  ASSERT_OK_AND_ASSIGN(Frame moved, core().move_frame("l1", std::string("t"), 0));
  EXPECT_EQ(moved.parent_id, "t");
  // Only l1 was moved, so the chain is now t > l1 > l2, and moving t under l2 is refused as an
  // ordinary descendant case.
  EXPECT_EQ(query("SELECT parent_id FROM frames WHERE id = 'l2'"), Rows{"l1"});
  expect_error(core().move_frame("t", std::string("l2"), 0), CoreError::Kind::InvalidInput,
               "invalid input: a Frame cannot move inside one of its Sub-frames");
}

// --- the protected frame --------------------------------------------------------------

TEST_F(FramesTest, EnsureDefaultFrameReturnsTheStoredOneUnchanged) {
  // Opening the library has already made the frame, so neither call creates one and the revision
  // stays put.
  ASSERT_OK_AND_ASSIGN(Frame first, core().ensure_default_frame());
  std::int64_t before = revision();
  ASSERT_OK_AND_ASSIGN(Frame again, core().ensure_default_frame());
  EXPECT_EQ(again, first);
  EXPECT_EQ(first.id, inbox_);
  EXPECT_EQ(first.name, "Inbox");
  EXPECT_EQ(revision(), before);
  ASSERT_OK_AND_ASSIGN(std::string id, core().default_frame_id());
  EXPECT_EQ(id, inbox_);
}

TEST_F(FramesTest, EnsureDefaultFrameCreatesAMissingOneAtTheTop) {
  add("a", std::nullopt, 0);
  add("b", std::nullopt, 1);
  // The is_system flag marks the default frame, not its name. Clearing it leaves an ordinary frame
  // that is still called "Inbox" beside the new one.
  sql("UPDATE frames SET is_system = 0 WHERE id = '" + inbox_ + "'");
  std::int64_t before = revision();
  ASSERT_OK_AND_ASSIGN(Frame created, core().ensure_default_frame());
  EXPECT_NE(created.id, inbox_);
  EXPECT_EQ(created.name, "Inbox");
  EXPECT_EQ(created.parent_id, std::nullopt);
  EXPECT_EQ(created.sort_order, 0);  // whatever the others hold
  EXPECT_EQ(created.description, std::nullopt);
  EXPECT_EQ(created.icon, std::nullopt);
  EXPECT_EQ(created.updated_at, created.created_at);
  // One step means that only the new row was written: the siblings are not renumbered, even though
  // "a" already holds 0.
  EXPECT_EQ(revision(), before + 1);
  ASSERT_OK_AND_ASSIGN(Frame stored, core().get_frame(created.id));
  EXPECT_EQ(stored, created);
  EXPECT_EQ(query("SELECT id FROM frames WHERE is_system = 1"), Rows{created.id});
  ASSERT_OK_AND_ASSIGN(std::string id, core().default_frame_id());
  EXPECT_EQ(id, created.id);
  // The former Inbox is an ordinary frame now.
  EXPECT_OK(core().rename_frame(inbox_, "Former Inbox"));
}

// Unlike get_frame, this check also finds trashed rows, so "trashed" passes while an id with no
// row is reported as not found.
TEST_F(FramesTest, EnsureFrameIsNotDefault) {
  add("f", std::nullopt, 1);
  add("trashed", std::nullopt, 2);
  trash("trashed");
  EXPECT_OK(core().ensure_frame_is_not_default("f"));
  EXPECT_OK(core().ensure_frame_is_not_default("trashed"));
  Status inbox = core().ensure_frame_is_not_default(inbox_);
  ASSERT_FALSE(inbox);
  EXPECT_EQ(inbox.error().message(), "invalid input: Inbox is a protected Frame");
  Status missing = core().ensure_frame_is_not_default("nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "Frame was not found");
}

// --- the sibling helpers --------------------------------------------------------------

TEST_F(FramesTest, SiblingHelpers) {
  add("p", std::nullopt, 1);
  add("b", "p", 3, "2024-01-02T00:00:00+00:00");
  add("a", "p", 3, "2024-01-02T00:00:00+00:00");
  add("z", "p", 3, "2024-01-01T00:00:00+00:00");
  add("t", "p", 9);
  trash("t");
  // Held to the end of the test. The helpers work on the caller's connection, so the rows are read
  // through conn and not through query(), which would ask for the connection again.
  auto guard = core().conn();
  ASSERT_OK(guard);
  db::Connection& conn = **guard;

  ASSERT_OK_AND_ASSIGN(auto ids, frames::sibling_ids(conn, std::string("p"), std::nullopt));
  // z is the oldest; a and b tie on number and time, so the id decides, although b was inserted
  // first.
  EXPECT_THAT(ids, ElementsAre("z", "a", "b"));
  ASSERT_OK_AND_ASSIGN(auto without, frames::sibling_ids(conn, std::string("p"), std::string("a")));
  EXPECT_THAT(without, ElementsAre("z", "b"));
  ASSERT_OK_AND_ASSIGN(auto top, frames::sibling_ids(conn, std::nullopt, std::nullopt));
  EXPECT_THAT(top, ElementsAre(inbox_, "p"));
  ASSERT_OK_AND_ASSIGN(auto none, frames::sibling_ids(conn, std::string("z"), std::nullopt));
  EXPECT_TRUE(none.empty());

  ASSERT_OK_AND_ASSIGN(std::int64_t next, frames::next_sibling_sort_order(conn, std::string("p")));
  // The largest active number is 3, so the next is 4; the trashed t with 9 does not count.
  EXPECT_EQ(next, 4);
  ASSERT_OK_AND_ASSIGN(std::int64_t first, frames::next_sibling_sort_order(conn, std::string("z")));
  EXPECT_EQ(first, 0);
  ASSERT_OK_AND_ASSIGN(std::int64_t top_next, frames::next_sibling_sort_order(conn, std::nullopt));
  EXPECT_EQ(top_next, 2);

  // A frame's place in the list becomes its number: b 0, z 1, a 2. The unknown id matches no row
  // and is no error, and t is not listed, so it keeps its number and time.
  ASSERT_OK(frames::rewrite_sibling_order(conn, {"b", "z", "a", "unknown"}, "T"));
  EXPECT_EQ(testing::rows(conn,
                          "SELECT id, sort_order, updated_at FROM frames WHERE parent_id = "
                          "'p' ORDER BY id"),
            (Rows{"a|2|T", "b|0|T", "t|9|2024-01-01T00:00:00+00:00", "z|1|T"}));
  // An empty list is valid input and succeeds.
  ASSERT_OK(frames::rewrite_sibling_order(conn, {}, "U"));
}

}  // namespace
}  // namespace nibbet
