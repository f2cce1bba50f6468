// The outbox's pending list and its statements on hub_outbox.
#include "orrinde/outbox.hpp"

#include "db/query.hpp"

template <> struct vantolo::db::RowColumns<vantolo::agent::OutboxRow> {
  static constexpr auto columns() {
    using R = vantolo::agent::OutboxRow;
    return std::tuple{column("id", &R::id), column("kind", &R::kind), column("data", &R::data),
                      column("at", &R::at)};
  }
};
template <> struct vantolo::db::RowColumns<vantolo::agent::OutboxSize> {
  static constexpr auto columns() {
    using R = vantolo::agent::OutboxSize;
    // The size is computed by the database, so sizes() need not load the data itself. The columns
    // have the order and wording of the SELECT there; keep the two in step.
    return std::tuple{column("id", &R::id), column("at", &R::at),
                      column("length(kind) + length(data) + length(at)", &R::size)};
  }
};

namespace vantolo::orrinde {

namespace {

// Keeps the readable text and the original error side by side, so callers can show one and examine
// the other.
std::unexpected<agent::OutboxError> failed(const core::AppError& e) {
  return std::unexpected(
      agent::OutboxError{agent::OutboxError::Kind::Database, core::app_error_text(e), e});
}

std::unexpected<agent::OutboxError> outbox_closing() {
  return std::unexpected(agent::OutboxError{agent::OutboxError::Kind::Closing, {}, {}});
}

}  // namespace

// Only touches memory, so the caller doesn't wait for the database. Once MAX_PENDING items wait, a
// new one is left out and the answer is still success.
agent::OutboxResult<> OrrindeOutbox::append(const std::string& kind, const std::string& data,
                                            const std::string& at) {
  std::lock_guard lock(mu_);
  if (pending_.size() >= MAX_PENDING) return {};
  pending_.push_back({kind, data, at});
  return {};
}

size_t OrrindeOutbox::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Takes the whole list under mu_, then writes without holding it, so append() can go on while the
// database is busy.
agent::OutboxResult<> OrrindeOutbox::flush() {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  std::deque<Item> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(pending_);
  }
  if (taken.empty()) return {};
  // All items go in one write, which stops at the first error. Putting the full batch back
  // afterwards relies on a failed write leaving none of its rows behind.
  auto written = sh->write([&](app::WriteCtx& ctx) -> core::Status {
    for (const auto& it : taken)
      VANTOLO_TRY(db::execute(ctx.conn,
                              "INSERT INTO hub_outbox (kind, data, at) VALUES (?1, ?2, ?3)",
                              it.kind, it.data, it.at));
    return {};
  });
  if (written) return {};
  // Items may have been appended during the write. The taken ones go in front to keep the order:
  // with A and B taken and C added since, the list becomes A, B, C.
  std::lock_guard lock(mu_);
  // No cap here: the taken items were accepted once and must not be dropped for newer ones.
  taken.insert(taken.end(), std::make_move_iterator(pending_.begin()),
               std::make_move_iterator(pending_.end()));
  pending_.swap(taken);
  return failed(written.error());
}

// Flushes first so that items still in memory are included. If that fails, the error is returned
// and no rows are read.
agent::OutboxResult<std::vector<agent::OutboxRow>> OrrindeOutbox::oldest(size_t limit) {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  VANTOLO_TRY(flush());
  auto g = sh->lock();
  // SQLite takes a negative LIMIT as no limit, so a huge size_t is capped before it becomes
  // signed.
  auto rows = db::query_all<agent::OutboxRow>(
      g.conn(), "SELECT id, kind, data, at FROM hub_outbox ORDER BY id LIMIT ?1",
      static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
  if (!rows) return failed(rows.error());
  return std::move(*rows);
}

// Deletes all the ids in one write. An id that no longer has a row deletes nothing and is not an
// error.
agent::OutboxResult<> OrrindeOutbox::remove(const std::vector<int64_t>& ids) {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  if (ids.empty()) return {};
  auto done = sh->write([&](app::WriteCtx& ctx) -> core::Status {
    for (int64_t id : ids)
      VANTOLO_TRY(db::execute(ctx.conn, "DELETE FROM hub_outbox WHERE id = ?1", id));
    return {};
  });
  if (!done) return failed(done.error());
  return {};
}

agent::OutboxResult<std::vector<agent::OutboxSize>> OrrindeOutbox::sizes() {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  VANTOLO_TRY(flush());
  auto g = sh->lock();
  auto rows = db::query_all<agent::OutboxSize>(
      g.conn(),
      "SELECT id, at, length(kind) + length(data) + length(at) FROM hub_outbox ORDER BY id");
  if (!rows) return failed(rows.error());
  return std::move(*rows);
}

// Doesn't flush, so asking for the number writes nothing: 3 items in memory and 10 rows give 13.
// pending() releases mu_ before the database lock is taken.
agent::OutboxResult<uint64_t> OrrindeOutbox::count() {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  const uint64_t waiting = pending();
  auto g = sh->lock();
  auto n = g.conn().query_int("SELECT count(*) FROM hub_outbox");
  if (!n) return failed(n.error());
  return waiting + static_cast<uint64_t>(n->value_or(0));
}

// Empties the memory list first, so a later flush() can't write those items back into the cleared
// table. If the delete then fails, the stored rows remain but the waiting items are gone.
agent::OutboxResult<> OrrindeOutbox::clear() {
  auto sh = shared_.lock();
  if (!sh) return outbox_closing();
  {
    std::lock_guard lock(mu_);
    pending_.clear();
  }
  auto done = sh->write(
      [&](app::WriteCtx& ctx) -> core::Status { return ctx.conn.exec("DELETE FROM hub_outbox"); });
  if (!done) return failed(done.error());
  return {};
}

}  // namespace vantolo::orrinde
