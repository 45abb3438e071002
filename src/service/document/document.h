#pragma once

// Business documents while they can still be edited (draft 0, saved 1): create with lines, replace
// header and lines, read, delete, list. Audit, unaudit and void belong to the stock engine.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/document.h"
#include "repo/common.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class DocHeaderRepo;
class DocLineRepo;
class SyncTracker;
}  // namespace norla::repo
namespace norla::service::docno {
class Service;
}

namespace norla::service::document {

// One line of a create or update body. Identifiers arrive as decimal strings.
struct LineReq {
  int64_t product_id = 0;
  std::string product_code;
  std::string product_name;
  std::string spec;
  std::string unit;
  std::string barcode;
  double qty = 0;
  double price = 0;
  double cost_price = 0;
  core::NumInt64 discount_rate = 0;  // per mille; 0 means none
  double discount_amount = 0;        // stored as sent
  std::string remark;
  std::string batch_no;
  std::string expire_date;
  static constexpr std::string_view kTable = "biz_doc_line";
};
NORLA_FIELDS(LineReq, product_id, product_code, product_name, spec, unit, barcode, qty, price, cost_price,
             discount_rate, discount_amount, remark, batch_no, expire_date)

// The body of create and update.
struct CreateReq {
  std::string doc_type;
  std::string doc_date;
  int64_t partner_id = 0;
  std::string partner_name;
  int64_t warehouse_id = 0;
  std::string warehouse_name;
  int64_t target_warehouse_id = 0;
  std::string target_warehouse_name;
  std::string ref_doc_no;
  std::string remark;
  int8_t status = 0;
  std::vector<LineReq> lines;
  static constexpr std::string_view kTable = "biz_doc_header";
};
NORLA_FIELDS(CreateReq, doc_type, doc_date, partner_id, partner_name, warehouse_id, warehouse_name,
             target_warehouse_id, target_warehouse_name, ref_doc_no, remark, status, lines)

// The binding rules of a body: doc_type not empty; every line with a product and a non-zero qty.
// Violations are ErrBadRequest (10001).
core::Status Validate(const CreateReq& req);

class Service {
 public:
  Service(std::shared_ptr<db::Database> db, std::shared_ptr<repo::DocHeaderRepo> header_repo,
          std::shared_ptr<repo::DocLineRepo> line_repo, std::shared_ptr<docno::Service> docno,
          std::shared_ptr<repo::SyncTracker> sync, const core::Clock& clock = core::SystemClock());

  // Takes the number first (used up even when the write then fails), then writes the header and its
  // lines in one transaction.
  core::Result<model::DocHeaderWithLines> Create(int64_t tenant_id, int64_t user_id, const CreateReq& req);
  // Replaces header fields and lines of a draft or saved document.
  core::Result<model::DocHeaderWithLines> Update(int64_t tenant_id, int64_t user_id, std::string_view doc_no,
                                                 const CreateReq& req);
  core::Result<model::DocHeaderWithLines> GetDetail(int64_t tenant_id, std::string_view doc_no);
  // Removes a draft or saved document with its lines for good.
  core::Status Delete(int64_t tenant_id, std::string_view doc_no);

  // Newest first; an empty type list means every type; the keyword matches the number or partner name.
  core::Result<repo::Paged<model::DocHeader>> List(int64_t tenant_id, core::PageQuery& q,
                                                   const std::vector<std::string>& doc_types,
                                                   std::optional<int8_t> status);

  docno::Service& DocNo() { return *docno_; }

 private:
  // Lines numbered from 1 with amounts and discounts; totals into the header.
  std::vector<model::DocLine> BuildLines(int64_t tenant_id, std::string_view doc_no, const CreateReq& req,
                                         model::DocHeader& header) const;

  std::shared_ptr<db::Database> db_;
  std::string guarded_update_sql_;
  std::shared_ptr<repo::DocHeaderRepo> header_repo_;
  std::shared_ptr<repo::DocLineRepo> line_repo_;
  std::shared_ptr<docno::Service> docno_;
  std::shared_ptr<repo::SyncTracker> sync_;
  const core::Clock& clock_;
};

}  // namespace norla::service::document
