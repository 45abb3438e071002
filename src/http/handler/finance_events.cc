/*
 * Connects the finance handlers to an outbox dispatcher and sets it running.
 */
#include "http/handler/finance_events.h"

#include <memory>

#include "service/finance/dispatcher.h"
#include "service/finance/events.h"

namespace norla::http::handler {

std::function<void()> StartFinanceDispatcher(const repo::Repos& repos) {
  auto dispatcher =
      std::make_shared<service::finance::Dispatcher>(repos.db, repos.event_outbox, repos.fin_event_fail_log);
  // Handlers are registered before Start, so the first poll already finds them.
  service::finance::RegisterHandlers(*dispatcher, std::make_shared<service::finance::FinanceService>(repos));
  dispatcher->Start();
  // The captured shared_ptr keeps the dispatcher alive after this function returns.
  return [dispatcher] { dispatcher->Stop(); };
}

}  // namespace norla::http::handler
