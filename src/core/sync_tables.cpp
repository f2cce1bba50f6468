// The registry lookups and the merge rule.
#include "core/sync_tables.hpp"

#include <algorithm>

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
  return v;
}

MergeDecision merge_decision(MergeKind kind, const std::optional<RowVersion>& stored,
                             const RowVersion& incoming) {
  if (!stored) return MergeDecision::Insert;
  switch (kind) {
  case MergeKind::LastWriteWins: {
    // std::string_view compares unsigned bytes, a shorter prefix first: with fixed-width UTC
    // times that is time order, and the writer's id breaks a same-millisecond tie the same way on
    // every device.
    auto order = std::string_view(incoming.updated_at) <=> std::string_view(stored->updated_at);
    if (order == 0)
      order = std::string_view(incoming.updated_by) <=> std::string_view(stored->updated_by);
    return order > 0 ? MergeDecision::TakeIncoming : MergeDecision::KeepStored;
  }
  case MergeKind::InsertOnly:
    return MergeDecision::KeepStored;
  case MergeKind::SaleStatus:
    return stored->status == "completed" && incoming.status == "voided"
               ? MergeDecision::TakeIncoming
               : MergeDecision::KeepStored;
  case MergeKind::DayClose:
    return !stored->has_explanation && incoming.has_explanation ? MergeDecision::TakeIncoming
                                                                : MergeDecision::KeepStored;
  }
  return MergeDecision::KeepStored;
}

}  // namespace vantolo::core
