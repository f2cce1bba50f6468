// The registry lookups and the merge rule.
#include "core/sync_tables.hpp"

#include <algorithm>
#include <compare>

namespace vantolo::core {

bool SyncTable::has_column(std::string_view column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

const SyncTable* sync_table(std::string_view name) {
  for (const SyncTable& t : SYNC_TABLES)
    if (t.name == name) return &t;
  return nullptr;
}

size_t sync_table_position(std::string_view name) {
  for (size_t i = 0; i < SYNC_TABLES.size(); ++i)
    if (SYNC_TABLES[i].name == name) return i;
  return SYNC_TABLES.size();
}

std::optional<std::string_view> json_text_field(const DataObject& data, std::string_view key) {
  auto it = data.find(key);
  if (it == data.end() || !it->second.is_string()) return std::nullopt;
  return std::string_view(it->second.get_ref<const std::string&>());
}

RowVersion row_merge_fields(const DataObject& data) {
  RowVersion v;
  v.updated_at = json_text_field(data, "updated_at").value_or("");
  v.updated_by = json_text_field(data, "updated_by").value_or("");
  if (auto status = json_text_field(data, "status")) v.status = std::string(*status);
  v.has_explanation = json_text_field(data, "explanation").has_value();
  // A payment that reverses another of a sale, a movement that puts a sale's line back.
  v.undoes_sale = (json_text_field(data, "reverses_id") && json_text_field(data, "sale_id")) ||
                  (json_text_field(data, "type") == "void" && !json_text_field(data, "reason"));
  return v;
}

namespace {

// std::string_view compares unsigned bytes, a shorter prefix first: with fixed-width UTC times
// that is time order, and the writer's id breaks a same-millisecond tie the same way on every
// device.
std::strong_ordering write_order(const RowVersion& a, const RowVersion& b) {
  auto order = std::string_view(a.updated_at) <=> std::string_view(b.updated_at);
  if (order == 0) order = std::string_view(a.updated_by) <=> std::string_view(b.updated_by);
  return order;
}

bool both_voided(const RowVersion& stored, const RowVersion& incoming) {
  return stored.status == "voided" && incoming.status == "voided";
}

// Two voids of one sale made apart: the earlier write stands, on every device and at the
// service, for the sale row and for each row that undoes it alike. A version without a time
// never replaces one.
bool earlier_void(const RowVersion& stored, const RowVersion& incoming) {
  return !incoming.updated_at.empty() && write_order(incoming, stored) < 0;
}

}  // namespace

MergeDecision merge_decision(MergeKind kind, const std::optional<RowVersion>& stored,
                             const RowVersion& incoming) {
  if (!stored) return MergeDecision::Insert;
  switch (kind) {
  case MergeKind::LastWriteWins:
    return write_order(incoming, *stored) > 0 ? MergeDecision::TakeIncoming
                                              : MergeDecision::KeepStored;
  case MergeKind::InsertOnly:
    return stored->undoes_sale && incoming.undoes_sale && earlier_void(*stored, incoming)
               ? MergeDecision::TakeIncoming
               : MergeDecision::KeepStored;
  case MergeKind::SaleStatus:
    if (stored->status == "completed" && incoming.status == "voided")
      return MergeDecision::TakeIncoming;
    return both_voided(*stored, incoming) && earlier_void(*stored, incoming)
               ? MergeDecision::TakeIncoming
               : MergeDecision::KeepStored;
  case MergeKind::DayClose:
    return !stored->has_explanation && incoming.has_explanation ? MergeDecision::TakeIncoming
                                                                : MergeDecision::KeepStored;
  }
  return MergeDecision::KeepStored;
}

bool stored_wins_by_order(MergeKind kind, const RowVersion& stored, const RowVersion& incoming) {
  switch (kind) {
  case MergeKind::LastWriteWins:
    return write_order(stored, incoming) > 0;
  case MergeKind::InsertOnly:
    return stored.undoes_sale && incoming.undoes_sale && write_order(stored, incoming) < 0;
  case MergeKind::SaleStatus:
    return both_voided(stored, incoming) && write_order(stored, incoming) < 0;
  case MergeKind::DayClose:
    return false;
  }
  return false;
}

}  // namespace vantolo::core
