#pragma once

// The public demo tenant: which tenant it is (a global setting), its nightly wipe and reseed with a
// small sample data set, and the scheduler that runs the reset every day at 03:00 local time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/daily_task.h"
#include "core/error.h"
#include "core/result.h"

namespace norla::repo {
struct Repos;
}
namespace norla::db {
class Executor;
}

namespace norla::service::trialtenant {

// Reset with no demo tenant configured.
inline const core::Error ErrTrialNotConfigured = core::Error::New(400, "trial tenant not configured");

// The tables whose rows of the demo tenant a reset deletes, in order (children before parents). Users,
// roles and settings stay.
extern const std::string_view kResetTables[54];

// The next run at `hour`:00:00 local time: today's when it lies after `now`, else the next calendar
// day's (a calendar day, so a daylight-saving change does not move the hour).
core::TimePoint nextRunAt(core::TimePoint now, int hour);  // NOLINT: the name the system knows it by

class Service {
 public:
  // `standalone`: the desktop program has one tenant of its own, which is never a demo tenant.
  Service(repo::Repos& repos, bool standalone, const core::Clock& clock = core::SystemClock());
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // 0 without error: none configured. "trial.tenant_id" first, "demo.tenant_id" as fallback.
  core::Result<int64_t> TrialTenantID();
  // Refuses (business errors) what must never be wiped: the first tenant, a tenant that does not exist,
  // a tenant whose books are opened, and any tenant in standalone mode.
  core::Status CheckEligible(int64_t tenant_id);
  core::Status SetTrialTenantID(int64_t tenant_id);
  // Whether the user is the demo tenant's published one: `tenant_id` is the demo tenant and its user
  // `user_id` bears `username`. A read that fails answers false.
  bool IsPublishedUser(int64_t tenant_id, int64_t user_id, std::string_view username);
  // ErrTrialNotConfigured when none is configured.
  core::Status Reset();
  // Wipes and reseeds in one transaction; the eligibility is checked again first.
  core::Status ResetTenant(int64_t tenant_id);

  // The daily task; returns at once. Stop() ends and joins it.
  void StartScheduler();
  void Stop();

 private:
  core::Result<std::string> lookupConfig(std::string_view key);
  core::Status seedTrialData(db::Executor& tx, int64_t tenant_id);

  repo::Repos& repos_;
  bool standalone_;
  const core::Clock& clock_;
  std::mutex mu_;
  bool stopping_ = false;                       // guarded by mu_
  std::unique_ptr<core::DailyTask> scheduler_;  // guarded by mu_
};

// "invalid %s value %q: %w"
core::Result<int64_t> parseTenantID(std::string_view key, std::string_view text);  // NOLINT

}  // namespace norla::service::trialtenant
