/*
 * Builds each service after the ones it needs: numbering goes into the document service, settings
 * into the stock engine and the pricing, so the order of the statements matters. Every service
 * works on the stores of the one set passed in.
 */
#include "service/document/area.h"

#include "repo/repos.h"
#include "repo/sync_tracker.h"
#include "service/docno/docno.h"
#include "service/document/document.h"
#include "service/finance/events.h"
#include "service/inventory/engine.h"
#include "service/pricing/pricing.h"
#include "service/settings/settings.h"

namespace norla::service::document {

AreaServices BuildAreaServices(const repo::Repos& repos) {
  AreaServices s;
  // A set without a tracker gets the no-op one, and the documents and the engine share whichever
  // is chosen.
  auto sync = repos.sync ? repos.sync : repo::NoopSyncTracker();
  s.docno = std::make_shared<docno::Service>(repos.db, repos.doc_sequence, "0001");
  s.documents = std::make_shared<Service>(repos.db, repos.doc_header, repos.doc_line, s.docno, sync);
  s.settings = std::make_shared<settings::Service>(repos.sys_config);
  s.engine = std::make_shared<inventory::Engine>(repos.db, repos.doc_header, repos.doc_line, repos.inv_stock,
                                                 repos.inv_stock_log, repos.event_outbox);
  s.engine->WithSettings(s.settings).WithSyncTracker(sync).WithLedger(
      std::make_shared<finance::FinanceService>(repos));
  s.pricing = std::make_shared<pricing::Service>(repos.db, s.settings, repos.doc_header, repos.doc_line);
  return s;
}

}  // namespace norla::service::document
