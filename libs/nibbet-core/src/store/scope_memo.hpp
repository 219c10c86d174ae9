#pragma once
// What page reads found in one state of the library, kept for the next reads
// of the same scope. The gallery asks for one scope page after page (and
// again for the pages it holds once something changed); without this, every
// page would count every match again, and a scope a set leads would also
// find and sort all of them again, for a total and an order that did not
// change. A scope paged on past its first pages, whose pages are found by
// walking an index from its start, reads on ahead of the page asked for, so
// that the pages after it are not walked to again.
//
// The state is told by the connection's data version, which moves with
// every commit to the library, of this connection or any other (another
// process, another handle). A read that finds it moved forgets everything
// kept. Only the page query uses it, holding the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nibbet/base/errors.hpp"
#include "nibbet/store/db.hpp"
#include "nibbet/store/page_query.hpp"

namespace nibbet::detail {

// Every match of a scope in its order: as item rowids, or as item ids where
// the read that found them had only those.
struct KeptOrder {
  std::vector<std::int64_t> rowids;
  std::vector<std::string> ids;
  std::size_t size() const { return ids.empty() ? rowids.size() : ids.size(); }
};

// The matches of a scope from the `from`th in its order, as item rowids: a
// page read and what was read on ahead of it. `to_end` when they run to the
// last match.
struct KeptSpan {
  std::uint64_t from = 0;
  std::vector<std::int64_t> rowids;
  bool to_end = false;
  std::uint64_t end() const { return from + rowids.size(); }
};

class ScopeMemo {
 public:
  // At most this many orders are kept, none of more matches than these
  // (about 8 MB each), and this many totals.
  static constexpr std::size_t kOrders = 4;
  static constexpr std::size_t kMaxRowids = 1'000'000;
  static constexpr std::size_t kMaxIds = 100'000;
  static constexpr std::size_t kCounts = 16;
  // And this many spans, none of more rowids than these.
  static constexpr std::size_t kSpans = 4;
  static constexpr std::size_t kMaxSpan = 200'000;

  // Forgets what was kept when the library has changed since; called in
  // the read transaction, once it has read something, before the read looks
  // anything up.
  Status begin(db::Connection& conn);

  // The number of matches of `scope` (its sort mode plays no part).
  std::optional<std::int64_t> count(const PageScope& scope) const;
  // Every match of `scope` in its order.
  const KeptOrder* order(const PageScope& scope) const;
  // The last page read of `scope` with what was read ahead of it, unless
  // its whole order is kept.
  const KeptSpan* span(const PageScope& scope) const;

  void keep_count(const PageScope& scope, std::int64_t count);
  void keep_order(const PageScope& scope, KeptOrder order);
  void keep_span(const PageScope& scope, KeptSpan span);
  void forget();

 private:
  // What is kept of one scope.
  template <class T>
  struct Kept {
    PageScope scope;
    T value;
  };
  // The data version of what is kept.
  std::optional<std::uint32_t> version_;
  // The most recently kept last.
  std::vector<Kept<std::int64_t>> counts_;
  std::vector<Kept<KeptOrder>> orders_;
  std::vector<Kept<KeptSpan>> spans_;
};

}  // namespace nibbet::detail
