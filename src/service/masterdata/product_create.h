#pragma once

// Creating a product with its barcodes and its opening stock. Everything is written in one
// transaction: when a barcode or an opening-stock entry cannot be stored, nothing is kept and the
// caller gets the error. Writes are reported to the change tracker only after the commit.

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "model/product.h"
#include "repo/repos.h"

namespace norla::service::masterdata {

struct OpeningStockEntry {
  int64_t warehouse_id = 0;
  double qty = 0;
};

struct NewProduct {
  // Every column as it is to be stored; product_code is ignored when generate_code is set.
  model::Product product;
  bool generate_code = false;
  std::vector<std::string> barcodes;          // stored as "main" barcodes, in order
  std::vector<OpeningStockEntry> init_stock;  // honoured only while the tenant's books are not opened
};

// Refusals (code 10001) besides the store's own errors.
inline const core::Error ErrBarcodeExists = core::Error::New(errcode::ErrBadRequest.code(), "条码已存在");
inline const core::Error ErrWarehouseNotFound = core::Error::New(errcode::ErrBadRequest.code(), "仓库不存在");

// Returns the product as written (time stamps empty: the database fills them).
core::Result<model::Product> CreateProduct(const repo::Repos& repos, NewProduct in,
                                           const core::Clock& clock = core::SystemClock());

}  // namespace norla::service::masterdata
