#pragma once

// Count sheets: freeze a warehouse's book quantities, take the counted quantities, and on finalization
// turn the differences into stock adjustment documents (overage KI, shortage KO) that the stock engine
// audits like any other document.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/stock.h"
#include "repo/common.h"

namespace norla::db {
class Database;
class NamedLock;
}  // namespace norla::db
namespace norla::repo {
struct Repos;
class InvCountHeaderRepo;
class InvCountLineRepo;
}  // namespace norla::repo
namespace norla::service {
class LockTurn;
class LockTurns;
}  // namespace norla::service
namespace norla::service::document {
class Service;
struct LineReq;
}  // namespace norla::service::document

namespace norla::service::inventory {

class AdjustmentEngine;

struct CreateCountReq {
  int64_t warehouse_id = 0;
  std::string warehouse_name;
  std::string remark;
  static constexpr std::string_view kTable = "inv_count_header";
};
NORLA_FIELDS(CreateCountReq, warehouse_id, warehouse_name, remark)

struct UpdateLineReq {
  int64_t line_id = 0;
  double actual_qty = 0;
  static constexpr core::FieldRule kFieldRules[] = {core::NotNegative("actual_qty")};
};
NORLA_FIELDS(UpdateLineReq, line_id, actual_qty)

struct BatchUpdateReq {
  std::vector<UpdateLineReq> lines;
};
NORLA_FIELDS(BatchUpdateReq, lines)

struct FinalizeResult {
  std::string count_no;
  std::string overage_doc_no;   // empty: none made
  std::string shortage_doc_no;  // empty: none made
  int64_t overage_lines = 0;
  int64_t shortage_lines = 0;
};

struct DiffReportItem {
  int64_t product_id = 0;
  std::string product_code;
  std::string product_name;
  double system_qty = 0;
  double actual_qty = 0;
  double diff_qty = 0;
};
NORLA_FIELDS(DiffReportItem, product_id, product_code, product_name, system_qty, actual_qty, diff_qty)

struct CountDetail {
  model::InvCountHeader header;
  std::vector<model::InvCountLine> lines;
};

// The error of line updates and finalization on a sheet that is no longer open (10001).
const core::Error& ErrStocktakeFinalized();

class StocktakeService {
 public:
  // docs and engine may be null: the sheet then finalizes without making documents.
  StocktakeService(std::shared_ptr<repo::InvCountHeaderRepo> header_repo,
                   std::shared_ptr<repo::InvCountLineRepo> line_repo, std::shared_ptr<db::Database> db,
                   std::shared_ptr<document::Service> docs, std::shared_ptr<AdjustmentEngine> engine,
                   const core::Clock& clock = core::SystemClock());
  // Over the set's count-sheet stores and database.
  StocktakeService(const repo::Repos& repos, std::shared_ptr<document::Service> docs,
                   std::shared_ptr<AdjustmentEngine> engine);

  core::Result<model::InvCountHeader> Create(int64_t tenant_id, int64_t user_id, std::string_view user_name,
                                             const CreateCountReq& req);
  core::Result<repo::Paged<model::InvCountHeader>> List(int64_t tenant_id, core::PageQuery& q);
  core::Result<CountDetail> GetDetail(int64_t tenant_id, int64_t id);
  core::Status UpdateLine(int64_t tenant_id, int64_t id, const UpdateLineReq& req);
  core::Status BatchUpdateLines(int64_t tenant_id, int64_t id, const BatchUpdateReq& req);
  core::Result<FinalizeResult> Finalize(int64_t tenant_id, int64_t id);
  core::Result<std::vector<DiffReportItem>> DiffReport(int64_t tenant_id, int64_t id);

 private:
  core::Status CheckLine(int64_t tenant_id, const std::string& count_no, int64_t line_id);
  struct ExistingDoc {
    std::string doc_no;
    int8_t status = 0;
  };

  // Reads the sheet; a missing one (or a failing read) is ErrNotFound.
  core::Result<model::InvCountHeader> OpenHeader(int64_t tenant_id, int64_t id);
  core::Status GenerateAdjustmentDocs(int64_t tenant_id, const model::InvCountHeader& h, FinalizeResult& r);
  // Doc type -> the adjustment document to carry on with; voided ones are skipped.
  core::Result<std::map<std::string, ExistingDoc>> FindExistingAdjustments(int64_t tenant_id,
                                                                           std::string_view count_no);
  core::Result<std::string> CreateAndAudit(int64_t tenant_id, const model::InvCountHeader& h,
                                           const std::string& doc_type, const ExistingDoc* existing,
                                           const std::vector<document::LineReq>& lines);
  core::Result<int8_t> FindDocStatus(int64_t tenant_id, std::string_view doc_no);

  // One finalization or count entry per sheet at a time, across every server program on the database:
  // a second finalization waits and then finds the sheet finalized, and no count changes between the
  // lines a finalization posts and its status change.
  // A tenant's callers beyond a few waiting for its sheets here are answered 10006 (LockTurns).
  core::Result<LockTurn> SheetLock(int64_t tenant_id, int64_t id);

  std::shared_ptr<repo::InvCountHeaderRepo> header_repo_;
  std::shared_ptr<repo::InvCountLineRepo> line_repo_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<document::Service> docs_;
  std::shared_ptr<AdjustmentEngine> engine_;
  const core::Clock& clock_;
  std::shared_ptr<LockTurns> turns_;
};

}  // namespace norla::service::inventory
