#pragma once

// Members, member levels and stored-value recharges of a tenant. Every read and write names the
// tenant, so an identifier of another tenant's row behaves as a missing row. Every member or level row
// written here is reported to the sync tracker.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <vector>

#include "core/fields.h"
#include "core/result.h"
#include "core/types.h"
#include "model/member.h"
#include "repo/common.h"

namespace norla::db {
class Database;
}
namespace norla::repo {
class MbrMemberRepo;
class MbrLevelRepo;
class MbrRechargeLogRepo;
class MbrPointsLogRepo;
class EventOutboxRepo;
class SyncTracker;
struct Repos;
}  // namespace norla::repo

namespace norla::service::member {

struct CreateMemberReq {
  std::string member_name;  // required
  std::string mobile;       // required
  std::string card_no;
  int8_t gender = 0;
  std::string birthday;
  std::string wechat;
  int64_t level_id = 0;
  std::string tags;
  std::string source;
  static constexpr std::string_view kTable = "mbr_member";
};
NORLA_FIELDS(CreateMemberReq, member_name, mobile, card_no, gender, birthday, wechat, level_id, tags, source)

// A partial update: empty texts and a level of 0 keep the stored values.
struct UpdateMemberReq {
  std::string member_name;
  std::string mobile;
  std::string card_no;
  int8_t gender = 0;
  std::string birthday;
  std::string wechat;
  int64_t level_id = 0;
  std::string tags;
  int8_t is_active = 0;
  bool has_is_active = false;  // the body carried is_active (0 is a value, not absence)
  static constexpr std::string_view kTable = "mbr_member";
};
NORLA_FIELDS(UpdateMemberReq, member_name, mobile, card_no, gender, birthday, wechat, level_id, tags,
             is_active)

// Body of both creating and updating a level.
struct CreateLevelReq {
  std::string level_name;  // required
  double min_amount = 0;
  core::NumInt64 discount_rate = 0;
  double points_rate = 0;
  int8_t auto_upgrade = 0;
  int8_t auto_downgrade = 0;
  core::NumInt64 sort_order = 0;
  static constexpr std::string_view kTable = "mbr_level";
};
NORLA_FIELDS(CreateLevelReq, level_name, min_amount, discount_rate, points_rate, auto_upgrade, auto_downgrade,
             sort_order)

struct RechargeReq {
  double amount = 0;        // paid in; above 0
  double bonus_amount = 0;  // credited on top; 0 or more
  std::string remark;
  static constexpr std::string_view kTable = "mbr_recharge_log";
};
NORLA_FIELDS(RechargeReq, amount, bonus_amount, remark)

// The payment method a recharge's remark names in brackets at its start ("[微信] 活动" names 微信);
// empty when it names none.
std::string RechargeMethod(std::string_view remark);

// The member's balances as a change (points, stored value, spend) would leave them, held to what an
// import or a backup restore takes (core::CheckKept): 10001 naming the balance, so that the change is
// refused before anything is written. Every write of a member's balances checks here first.
core::Status CheckBalances(const model::MbrMember& m, int64_t points_delta, double stored_delta,
                           double amount_delta);

// Creating a member with a mobile number that another member of the tenant already has. Its code is
// the member service's own, outside the code table (so it answers HTTP 500).
inline constexpr int kMobileExistsCode = 20003;
const core::Error& ErrMobileExists();

class Service {
 public:
  // Uses the member, level and recharge-log stores, the event outbox, the database handle (recharges
  // run in one transaction) and the sync tracker of the set; without a tracker nothing is reported.
  explicit Service(const repo::Repos& repos);

  core::Result<model::MbrMember> CreateMember(int64_t tenant_id, const CreateMemberReq& req, int64_t user_id);
  core::Result<model::MbrMember> GetMember(int64_t tenant_id, int64_t id);
  core::Result<model::MbrMember> GetByMobile(int64_t tenant_id, std::string_view mobile);
  core::Status UpdateMember(int64_t tenant_id, int64_t id, const UpdateMemberReq& req);

  core::Result<model::MbrLevel> CreateLevel(int64_t tenant_id, const CreateLevelReq& req);
  core::Status UpdateLevel(int64_t tenant_id, int64_t id, const CreateLevelReq& req);
  core::Status DeleteLevel(int64_t tenant_id, int64_t id);

  // Credits amount + bonus to the stored value and writes its recharge-log row and the event that books
  // the amount paid in (not the bonus) as income, all or none. The payment method is the one the
  // remark names in brackets at its start ("[现金] ..."), as the member page writes it; none otherwise.
  core::Status Recharge(int64_t tenant_id, int64_t member_id, const RechargeReq& req, int64_t operator_id);

  // The list reads, as the stores answer them. A level_id of 0 lists members of every level.
  core::Result<repo::Paged<model::MbrMember>> ListMembers(int64_t tenant_id, core::PageQuery& q,
                                                          int64_t level_id);
  core::Result<std::vector<model::MbrLevel>> ListLevels(int64_t tenant_id);
  core::Result<repo::Paged<model::MbrPointsLog>> ListPointsLog(int64_t tenant_id, int64_t member_id,
                                                               core::PageQuery& q);
  core::Result<repo::Paged<model::MbrRechargeLog>> ListRechargeLog(int64_t tenant_id, int64_t member_id,
                                                                   core::PageQuery& q);

 private:
  core::Status CheckLevel(int64_t tenant_id, int64_t level_id);

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<repo::MbrMemberRepo> members_;
  std::shared_ptr<repo::MbrLevelRepo> levels_;
  std::shared_ptr<repo::MbrRechargeLogRepo> recharge_log_;
  std::shared_ptr<repo::MbrPointsLogRepo> points_log_;
  std::shared_ptr<repo::EventOutboxRepo> outbox_;
  std::shared_ptr<repo::SyncTracker> tracker_;
};

}  // namespace norla::service::member
