// The database wrapper's own behaviour: the wait of an immediate transaction
// for the write lock, the checkpoints left to the caller, and reading one
// column of a statement.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nibbet/store/db.hpp"
#include "test_support.hpp"

namespace nibbet {
namespace {

using testing::open_raw;
using testing::TempDir;

std::int64_t scalar(db::Connection& conn, const std::string& sql) {
  auto v = conn.query_int64(sql);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v && *v ? **v : -1;
}

struct TwoConnections {
  TempDir tmp;
  db::Connection holder = open_raw(tmp / "t.db");
  db::Connection waiter = open_raw(tmp / "t.db");

  explicit TwoConnections(int waiter_timeout_ms) {
    EXPECT_OK(holder.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x)"));
    EXPECT_OK(waiter.execute("PRAGMA busy_timeout = " + std::to_string(waiter_timeout_ms)));
  }
};

TEST(DbTransaction, AnImmediateBeginGivesUpAfterTheBusyTimeoutAndKeepsIt) {
  TwoConnections c(40);
  ASSERT_OK(c.holder.execute("BEGIN IMMEDIATE"));
  auto tx = db::Transaction::begin(c.waiter);
  ASSERT_FALSE(tx);
  ASSERT_EQ(tx.error().kind(), CoreError::Kind::Database);
  EXPECT_EQ(tx.error().database().code & 0xFF, SQLITE_BUSY);
  // SQLite's own handler is back with the same timeout: a write outside the
  // guard waits and gives up as before.
  EXPECT_EQ(scalar(c.waiter, "PRAGMA busy_timeout"), 40);
  auto plain = c.waiter.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().database().code & 0xFF, SQLITE_BUSY);
  ASSERT_OK(c.holder.execute("COMMIT"));
  ASSERT_OK_AND_ASSIGN(db::Transaction again, db::Transaction::begin(c.waiter));
  ASSERT_OK(c.waiter.execute("INSERT INTO t VALUES (2)"));
  ASSERT_OK(again.commit());
  EXPECT_EQ(scalar(c.holder, "SELECT count(*) FROM t"), 1);
}

TEST(DbTransaction, AnImmediateBeginWaitsForTheLockToBeFree) {
  TwoConnections c(5000);
  ASSERT_OK(c.holder.execute("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  std::optional<Status> begun;
  std::thread waiter([&] {
    auto tx = db::Transaction::begin(c.waiter);
    if (!tx) {
      begun = fail(tx.error());
      return;
    }
    begun = c.waiter.execute("INSERT INTO t VALUES (2)");
    if (*begun) begun = tx->commit();
  });
  ASSERT_OK(c.holder.execute("COMMIT"));
  waiter.join();
  ASSERT_TRUE(begun.has_value());
  EXPECT_OK(*begun);
  EXPECT_EQ(scalar(c.holder, "SELECT count(*) FROM t"), 2);
}

TEST(DbConnection, CommitsWithoutTheAutomaticCheckpointCountTheWal) {
  TwoConnections c(5000);
  c.holder.set_auto_checkpoint(false);
  for (int i = 0; i < 3; ++i) {
    ASSERT_OK(c.holder.execute("INSERT INTO t VALUES (randomblob(20000))"));
  }
  const int frames = c.holder.wal_frames();
  EXPECT_GT(frames, 3);
  // Another connection checkpoints it; the next commit starts the WAL anew.
  ASSERT_OK(c.waiter.checkpoint());
  ASSERT_OK(c.holder.execute("INSERT INTO t VALUES (1)"));
  EXPECT_LT(c.holder.wal_frames(), frames);
  // Back on, the commits checkpoint themselves again and leave the count.
  c.holder.set_auto_checkpoint(true);
  ASSERT_OK(c.holder.execute("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(scalar(c.holder, "SELECT count(*) FROM t"), 5);
}

TEST(DbConnection, QueryTextsReadsTheFirstColumnOfEveryRow) {
  TempDir tmp;
  db::Connection conn = open_raw(tmp / "t.db");
  ASSERT_OK(conn.execute("CREATE TABLE t (x, y); INSERT INTO t VALUES ('a', 1), ('b', 2)"));
  ASSERT_OK_AND_ASSIGN(auto all, conn.query_texts("SELECT x FROM t ORDER BY x"));
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
  ASSERT_OK_AND_ASSIGN(auto some, conn.query_texts("SELECT x FROM t WHERE y > ?1", 1));
  EXPECT_EQ(some, std::vector<std::string>{"b"});
  ASSERT_OK_AND_ASSIGN(auto none, conn.query_texts("SELECT x FROM t WHERE y > 5"));
  EXPECT_TRUE(none.empty());
  // A value that is not text fails the read, as a typed read does.
  EXPECT_FALSE(conn.query_texts("SELECT y FROM t"));
}

}  // namespace
}  // namespace nibbet
