#pragma once

// The till endpoints: checkout, refund, transactions, shifts and held orders.

#include <memory>

#include "http/context.h"

namespace norla::service::pos {
class CheckoutService;
class ShiftService;
class PendingService;
class TillStaff;
}  // namespace norla::service::pos

namespace norla::http::handler {

class PosHandler {
 public:
  PosHandler(std::shared_ptr<service::pos::CheckoutService> checkout,
             std::shared_ptr<service::pos::ShiftService> shifts,
             std::shared_ptr<service::pos::PendingService> pending,
             std::shared_ptr<service::pos::TillStaff> staff);

  void Checkout(Context& c);
  void Refund(Context& c);
  void ListTransactions(Context& c);
  void GetTransaction(Context& c);
  void StartShift(Context& c);
  void EndShift(Context& c);
  void GetCurrentShift(Context& c);
  void ListShifts(Context& c);
  void CreatePending(Context& c);
  void ListPending(Context& c);
  void DeletePending(Context& c);

 private:
  // The cashier a body names: the signed-in user when it names none, otherwise an active user of the
  // tenant (10001 when it is not).
  core::Result<int64_t> Cashier(const Context& c, int64_t named);
  // Whether the signed-in user may act on other cashiers' shifts and held orders.
  bool MayActForOthers(const Context& c);

  std::shared_ptr<service::pos::CheckoutService> checkout_;
  std::shared_ptr<service::pos::ShiftService> shifts_;
  std::shared_ptr<service::pos::PendingService> pending_;
  std::shared_ptr<service::pos::TillStaff> staff_;
};

}  // namespace norla::http::handler
