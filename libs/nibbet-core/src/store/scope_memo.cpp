// The counts and orders page reads keep between them (see scope_memo.hpp).

#include "scope_memo.hpp"

#include <algorithm>
#include <utility>

namespace nibbet::detail {

namespace {

PageScope unsorted(PageScope scope) {
  scope.sort_mode.reset();
  return scope;
}

}  // namespace

Status ScopeMemo::begin(db::Connection& conn) {
  NIBBET_ASSIGN(std::uint32_t version, conn.data_version());
  if (version != version_) forget();
  version_ = version;
  return {};
}

std::optional<std::int64_t> ScopeMemo::count(const PageScope& scope) const {
  const PageScope key = unsorted(scope);
  for (const Count& kept : counts_) {
    if (kept.scope == key) return kept.count;
  }
  return std::nullopt;
}

const KeptOrder* ScopeMemo::order(const PageScope& scope) const {
  for (const Order& kept : orders_) {
    if (kept.scope == scope) return &kept.order;
  }
  return nullptr;
}

const KeptSpan* ScopeMemo::span(const PageScope& scope) const {
  for (const Span& kept : spans_) {
    if (kept.scope == scope) return &kept.span;
  }
  return nullptr;
}

void ScopeMemo::keep_count(const PageScope& scope, std::int64_t count) {
  PageScope key = unsorted(scope);
  std::erase_if(counts_, [&](const Count& kept) { return kept.scope == key; });
  if (counts_.size() >= kCounts) counts_.erase(counts_.begin());
  counts_.push_back({std::move(key), count});
}

void ScopeMemo::keep_order(const PageScope& scope, KeptOrder order) {
  keep_count(scope, static_cast<std::int64_t>(order.size()));
  if (order.ids.empty() ? order.rowids.size() > kMaxRowids : order.ids.size() > kMaxIds) return;
  std::erase_if(orders_, [&](const Order& kept) { return kept.scope == scope; });
  if (orders_.size() >= kOrders) orders_.erase(orders_.begin());
  std::erase_if(spans_, [&](const Span& kept) { return kept.scope == scope; });
  orders_.push_back({scope, std::move(order)});
}

void ScopeMemo::keep_span(const PageScope& scope, KeptSpan span) {
  std::erase_if(spans_, [&](const Span& kept) { return kept.scope == scope; });
  if (span.rowids.size() > kMaxSpan) return;
  if (spans_.size() >= kSpans) spans_.erase(spans_.begin());
  spans_.push_back({scope, std::move(span)});
}

void ScopeMemo::forget() {
  counts_.clear();
  orders_.clear();
  spans_.clear();
}

}  // namespace nibbet::detail
