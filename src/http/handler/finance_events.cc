#include "http/handler/finance_events.h"

namespace norla::http::handler {

std::function<void()> StartFinanceDispatcher(const repo::Repos& /*repos*/) {
  return [] {};
}

}  // namespace norla::http::handler
