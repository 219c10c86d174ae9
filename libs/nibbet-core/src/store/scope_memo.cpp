// The counts, orders and spans page reads keep between them (see scope_memo.hpp).

#include "scope_memo.hpp"

#include <algorithm>
#include <utility>

namespace nibbet::detail {

namespace {

PageScope unsorted(PageScope scope) {
  scope.sort_mode.reset();
  return scope;
}

// What `list` keeps of `scope`.
template <class Entry>
const auto* find(const std::vector<Entry>& list, const PageScope& scope) {
  for (const Entry& kept : list) {
    if (kept.scope == scope) return &kept.value;
  }
  return static_cast<const decltype(Entry::value)*>(nullptr);
}

// Drops what `list` keeps of `scope`.
template <class Entry>
void drop(std::vector<Entry>& list, const PageScope& scope) {
  std::erase_if(list, [&](const Entry& kept) { return kept.scope == scope; });
}

// Keeps `value` for `scope` in `list`, in place of what it held of the
// scope, the oldest entry dropped to keep at most `most`.
template <class Entry>
void keep(std::vector<Entry>& list, const PageScope& scope, decltype(Entry::value) value,
          std::size_t most) {
  drop(list, scope);
  if (list.size() >= most) list.erase(list.begin());
  list.push_back({scope, std::move(value)});
}

}  // namespace

Status ScopeMemo::begin(db::Connection& conn) {
  NIBBET_ASSIGN(std::uint32_t version, conn.data_version());
  if (version != version_) forget();
  version_ = version;
  return {};
}

std::optional<std::int64_t> ScopeMemo::count(const PageScope& scope) const {
  const std::int64_t* count = find(counts_, unsorted(scope));
  return count != nullptr ? std::optional<std::int64_t>(*count) : std::nullopt;
}

const KeptOrder* ScopeMemo::order(const PageScope& scope) const {
  return find(orders_, scope);
}

const KeptSpan* ScopeMemo::span(const PageScope& scope) const {
  return find(spans_, scope);
}

void ScopeMemo::keep_count(const PageScope& scope, std::int64_t count) {
  keep(counts_, unsorted(scope), count, kCounts);
}

void ScopeMemo::keep_order(const PageScope& scope, KeptOrder order) {
  keep_count(scope, static_cast<std::int64_t>(order.size()));
  if (order.ids.empty() ? order.rowids.size() > kMaxRowids : order.ids.size() > kMaxIds) return;
  drop(spans_, scope);
  keep(orders_, scope, std::move(order), kOrders);
}

void ScopeMemo::keep_span(const PageScope& scope, KeptSpan span) {
  if (span.rowids.size() > kMaxSpan) {
    drop(spans_, scope);
  } else {
    keep(spans_, scope, std::move(span), kSpans);
  }
}

void ScopeMemo::forget() {
  counts_.clear();
  orders_.clear();
  spans_.clear();
}

}  // namespace nibbet::detail
