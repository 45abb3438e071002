/*
 * Builds one outbox row and inserts it through the caller's executor, so the event shares that
 * executor's transaction.
 */
#include "core/idgen.h"
#include "model/stock.h"
#include "repo/stock_repo.h"

namespace norla::repo {

core::Status AppendEvent(EventOutboxRepo& outbox, db::Executor& ex, int64_t tenant_id, std::string_view event_type,
                         std::string event_data) {
  model::EventOutbox e;
  // When no identifier can be drawn, its error returns before anything is written.
  NORLA_ASSIGN_OR_RETURN(e.id, core::NextID());
  e.tenant_id = tenant_id;
  e.event_type = std::string(event_type);
  e.event_data = std::move(event_data);
  return outbox.Create(ex, e);
}

}  // namespace norla::repo
