#pragma once
// What page reads found in one state of the library, kept for the next reads
// of the same scope. The gallery asks for one scope page after page (and
// again for the pages it holds once something changed); without this, every
// page would count every match again, and a scope a set leads would also
// find and sort all of them again, for a total and an order that did not
// change.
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

class ScopeMemo {
 public:
  // At most this many orders are kept, none of more matches than these
  // (about 8 MB each), and this many totals.
  static constexpr std::size_t kOrders = 4;
  static constexpr std::size_t kMaxRowids = 1'000'000;
  static constexpr std::size_t kMaxIds = 100'000;
  static constexpr std::size_t kCounts = 16;

  // Forgets what was kept when the library has changed since; called in
  // the read transaction, once it has read something, before the read looks
  // anything up.
  Status begin(db::Connection& conn);

  // The number of matches of `scope` (its sort mode plays no part).
  std::optional<std::int64_t> count(const PageScope& scope) const;
  // Every match of `scope` in its order.
  const KeptOrder* order(const PageScope& scope) const;

  void keep_count(const PageScope& scope, std::int64_t count);
  void keep_order(const PageScope& scope, KeptOrder order);
  void forget();

 private:
  struct Count {
    PageScope scope;
    std::int64_t count = 0;
  };
  struct Order {
    PageScope scope;
    KeptOrder order;
  };
  // The data version of what is kept.
  std::optional<std::uint32_t> version_;
  // The most recently kept last.
  std::vector<Count> counts_;
  std::vector<Order> orders_;
};

}  // namespace nibbet::detail
