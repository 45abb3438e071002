/*
 * Keeps usage heartbeats, crash reports and a blocklist of machines, and answers the statistics
 * drawn from them. Inserts stamp rows with the database's time, and the reports then count or
 * group the rows from a given time on. Blocking a machine also removes its heartbeats, while two
 * purge calls drop heartbeats and crashes older than a cut-off. The store does not consult the
 * blocklist when it inserts, so a caller that wants blocked machines left out asks IsBlocked
 * first.
 */
#include <memory>
#include <string>
#include <utility>

#include "db/db.h"
#include "repo/repos.h"
#include "repo/store/fill.h"
#include "repo/store/identity_sql.h"
#include "repo/telemetry_repo.h"

namespace norla::repo::store {
namespace {

using core::Result;
using core::Status;
using identity::Done;
using model::TelemetryBlock;
using model::TelemetryCrash;

// Shared by GetCrashByID and ListCrashes so that both fill the same fields; a new column is not
// read until it is added here.
constexpr const char* kCrashColumns =
    "id, machine_id, app_mode, client_version, os, source, err_type, message, fingerprint, url, "
    "user_agent, ip, stack, created_at";

// A DATETIME column read back reaches the records as the RFC 3339 form of its UTC time; computed
// values (a group's latest time, a day) stay as the database writes them.
std::string StampRFC3339(std::string s) {
  // Index 10 is the gap between date and time: YYYY-MM-DD hh:mm:ss, 19 characters, becomes
  // YYYY-MM-DDThh:mm:ssZ. Shorter text, or text that already has the T, passes unchanged, so a
  // second call does no harm.
  if (s.size() >= 19 && s[10] == ' ') {
    s[10] = 'T';
    s += 'Z';
  }
  return s;
}

// A limit out of range falls back and is not clamped: with max 200 and fallback 50, 200 stays 200
// but 500 gives 50, as does 0.
int Bounded(int limit, int max, int fallback) { return limit >= 1 && limit <= max ? limit : fallback; }

// One SQL text serves both engines: the stamps are UTC on both (the dialect's Now), and "since" and
// cut-off texts compare with them directly.
class TelemetryStore final : public TelemetryRepo {
 public:
  explicit TelemetryStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

  Status BlockMachine(std::string_view machine_id, std::string_view reason, int64_t admin_id) override {
    // created_at is not among the columns to update: blocking a machine again changes the reason
    // and the admin but keeps the time of the first block.
    static const db::PerDialect kUpsert([](const db::Dialect& d) {
      return "INSERT INTO telemetry_blocklist (machine_id, reason, created_by, created_at) VALUES (:m, :r, "
             ":a, " +
             std::string(d.Now()) + ")" + d.Upsert({"machine_id"}, {"reason", "created_by"});
    });
    // One transaction, so a machine is never left blocked with its heartbeats still counted
    // because the delete failed. Its crash reports stay.
    return db::InTx(*db_, [&](db::Tx& tx) -> Status {
      NORLA_TRY(Done(tx.Exec(kUpsert(tx.dialect()), {{"m", machine_id}, {"r", reason}, {"a", admin_id}})));
      return Done(tx.Exec("DELETE FROM telemetry_heartbeats WHERE machine_id = :m", {{"m", machine_id}}));
    });
  }

  // A machine counts once on each day it reported, so the days can add up to more than
  // CountDistinctMachinesSince gives. A day without heartbeats has no row.
  Result<std::vector<model::TelemetryDailyCount>> CountDistinctByDaySince(std::string_view since) override {
    static const db::PerDialect kSql([](const db::Dialect& d) {
      // The same expression goes into SELECT and GROUP BY, so the day shown is the day grouped by.
      const std::string day = d.Date("created_at");
      return "SELECT " + day +
             " AS day, COUNT(DISTINCT machine_id) AS count FROM telemetry_heartbeats WHERE created_at >= :s "
             "GROUP BY " +
             day + " ORDER BY day ASC";
    });
    return db_->Select<model::TelemetryDailyCount>(kSql(db_->dialect()), {{"s", since}});
  }

  // A machine seen in two modes counts in both. The second sort key keeps the order stable when
  // counts are equal.
  Result<std::vector<model::TelemetryModeCount>> CountDistinctByModeSince(std::string_view since) override {
    return db_->Select<model::TelemetryModeCount>(
        "SELECT app_mode, COUNT(DISTINCT machine_id) AS count FROM telemetry_heartbeats WHERE created_at >= "
        ":s "
        "GROUP BY app_mode ORDER BY count DESC, app_mode ASC",
        {{"s", since}});
  }

  Result<std::vector<model::TelemetryVersionCount>> CountDistinctByVersionSince(std::string_view since,
                                                                                int limit) override {
    // Zero or a negative limit means 20; unlike Bounded there is no upper cap.
    return db_->Select<model::TelemetryVersionCount>(
        "SELECT client_version, COUNT(DISTINCT machine_id) AS count FROM telemetry_heartbeats "
        "WHERE created_at >= :s GROUP BY client_version ORDER BY count DESC, client_version ASC LIMIT :l",
        {{"s", since}, {"l", limit <= 0 ? 20 : limit}});
  }

  Result<int64_t> CountDistinctMachinesSince(std::string_view since) override {
    return db_->Get<int64_t>(
        "SELECT COUNT(DISTINCT machine_id) FROM telemetry_heartbeats WHERE created_at >= :s", {{"s", since}});
  }

  Result<TelemetryCrash> GetCrashByID(int64_t id) override {
    static const std::string sql =
        identity::Cat({"SELECT ", kCrashColumns, " FROM telemetry_crashes WHERE id = :id"});
    // An unknown id leaves here as Get's error, before the stamp is touched.
    NORLA_ASSIGN_OR_RETURN(auto c, db_->Get<TelemetryCrash>(sql, {{"id", id}}));
    c.created_at = StampRFC3339(std::move(c.created_at));
    return c;
  }

  // Any created_at in the record is ignored; the row gets the database's time.
  Status Insert(const model::TelemetryHeartbeat& h) override {
    return Done(db_->Exec(
        db::Sql<
            "INSERT INTO telemetry_heartbeats (machine_id, app_mode, client_version, os, arch, ip, "
            "user_agent, uptime_seconds, created_at) VALUES (:m, :am, :cv, :os, :ar, :ip, :ua, :up, {now})">(
            db_->dialect()),
        {{"m", h.machine_id},
         {"am", h.app_mode},
         {"cv", h.client_version},
         {"os", h.os},
         {"ar", h.arch},
         {"ip", h.ip},
         {"ua", h.user_agent},
         {"up", static_cast<int64_t>(h.uptime_seconds)}}));
  }

  // The id and created_at of the record are not used. The table assigns the id, and
  // ListCrashGroups counts on higher ids being newer.
  Status InsertCrash(const TelemetryCrash& c) override {
    return Done(db_->Exec(
        db::Sql<
            "INSERT INTO telemetry_crashes (machine_id, app_mode, client_version, os, source, err_type, "
            "message, fingerprint, url, user_agent, ip, stack, created_at) VALUES (:m, :am, :cv, :os, :src, "
            ":et, :msg, :fp, :url, :ua, :ip, :st, {now})">(db_->dialect()),
        {{"m", c.machine_id},
         {"am", c.app_mode},
         {"cv", c.client_version},
         {"os", c.os},
         {"src", c.source},
         {"et", c.err_type},
         {"msg", c.message},
         {"fp", c.fingerprint},
         {"url", c.url},
         {"ua", c.user_agent},
         {"ip", c.ip},
         {"st", c.stack}}));
  }

  Result<bool> IsBlocked(std::string_view machine_id) override {
    NORLA_ASSIGN_OR_RETURN(auto n,
                           db_->Get<int64_t>("SELECT COUNT(*) FROM telemetry_blocklist WHERE machine_id = :m",
                                             {{"m", machine_id}}));
    return n > 0;
  }

  Result<Paged<TelemetryBlock>> ListBlocked(int limit, int64_t offset) override {
    Paged<TelemetryBlock> out;
    // Count and page are two statements outside a transaction, so a block added between them can
    // make the total differ from what the pages show.
    NORLA_ASSIGN_OR_RETURN(out.total, db_->Get<int64_t>("SELECT COUNT(*) FROM telemetry_blocklist"));
    NORLA_ASSIGN_OR_RETURN(out.items,
                           db_->Select<TelemetryBlock>(
                               "SELECT machine_id, reason, created_by, created_at FROM telemetry_blocklist "
                               "ORDER BY created_at DESC, machine_id ASC LIMIT :l OFFSET :o",
                               {{"l", Bounded(limit, 200, 50)}, {"o", offset < 0 ? int64_t{0} : offset}}));
    for (auto& b : out.items) b.created_at = StampRFC3339(std::move(b.created_at));
    return out;
  }

  Result<std::vector<model::TelemetryCrashGroup>> ListCrashGroups(std::string_view since,
                                                                  int limit) override {
    // The inner query reduces each fingerprint to its figures and its highest id; the join then
    // takes type, message and source from that one row. Crashes 4, 9 and 12 of one fingerprint
    // give a count of 3 and the message of 12. Selecting those columns directly beside GROUP BY
    // would leave open which row they come from.
    return db_->Select<model::TelemetryCrashGroup>(
        "SELECT g.fingerprint, c.err_type, c.message, c.source, g.count, g.machines, g.last_seen FROM "
        "(SELECT fingerprint, COUNT(*) AS count, COUNT(DISTINCT machine_id) AS machines, MAX(created_at) AS "
        "last_seen, MAX(id) AS max_id FROM telemetry_crashes WHERE created_at >= :s GROUP BY fingerprint) g "
        "JOIN telemetry_crashes c ON c.id = g.max_id ORDER BY g.count DESC, g.last_seen DESC LIMIT :l",
        {{"s", since}, {"l", Bounded(limit, 200, 50)}});
  }

  Result<Paged<TelemetryCrash>> ListCrashes(std::string_view since, int limit, int64_t offset) override {
    // The id settles ties between crashes of the same second; without it a row could show up on
    // two pages or on none.
    static const std::string sql = identity::Cat({"SELECT ", kCrashColumns,
                                                  " FROM telemetry_crashes WHERE created_at >= :s ORDER BY "
                                                  "created_at DESC, id DESC LIMIT :l OFFSET :o"});
    Paged<TelemetryCrash> out;
    // Must keep the same condition as the page query, or the total would not fit the pages.
    NORLA_ASSIGN_OR_RETURN(
        out.total,
        db_->Get<int64_t>("SELECT COUNT(*) FROM telemetry_crashes WHERE created_at >= :s", {{"s", since}}));
    NORLA_ASSIGN_OR_RETURN(
        out.items,
        db_->Select<TelemetryCrash>(
            sql, {{"s", since}, {"l", Bounded(limit, 200, 50)}, {"o", offset < 0 ? int64_t{0} : offset}}));
    for (auto& c : out.items) c.created_at = StampRFC3339(std::move(c.created_at));
    return out;
  }

  Result<std::vector<model::TelemetryRecentMachine>> ListRecentMachines(std::string_view since,
                                                                        int limit) override {
    // Built like ListCrashGroups: mode, version, system and address come from the machine's
    // heartbeat with the highest id. heartbeat_n counts only heartbeats since the given time.
    return db_->Select<model::TelemetryRecentMachine>(
        "SELECT g.machine_id, h.app_mode, h.client_version, h.os, h.ip, g.last_seen, g.heartbeat_n FROM "
        "(SELECT machine_id, MAX(created_at) AS last_seen, COUNT(*) AS heartbeat_n, MAX(id) AS max_id "
        "FROM telemetry_heartbeats WHERE created_at >= :s GROUP BY machine_id) g "
        "JOIN telemetry_heartbeats h ON h.id = g.max_id ORDER BY g.last_seen DESC, g.machine_id ASC LIMIT :l",
        {{"s", since}, {"l", Bounded(limit, 500, 100)}});
  }

  // Strictly older: a crash stamped exactly at the cut-off stays, which fits the reports'
  // inclusive "since". Answers the number of rows deleted.
  Result<int64_t> PurgeCrashesOlderThan(std::string_view cutoff) override {
    NORLA_ASSIGN_OR_RETURN(auto r,
                           db_->Exec("DELETE FROM telemetry_crashes WHERE created_at < :c", {{"c", cutoff}}));
    return r.rows_affected;
  }

  Result<int64_t> PurgeOlderThan(std::string_view cutoff) override {
    NORLA_ASSIGN_OR_RETURN(
        auto r, db_->Exec("DELETE FROM telemetry_heartbeats WHERE created_at < :c", {{"c", cutoff}}));
    return r.rows_affected;
  }

  // Lifts the block only; the heartbeats BlockMachine deleted do not come back.
  Status UnblockMachine(std::string_view machine_id) override {
    return Done(db_->Exec("DELETE FROM telemetry_blocklist WHERE machine_id = :m", {{"m", machine_id}}));
  }

 private:
  std::shared_ptr<db::Database> db_;
};

}  // namespace

// Needs r.db to be set already, as the store takes its own copy of the pointer.
void FillTelemetryStore(Repos& r) { r.telemetry = std::make_shared<TelemetryStore>(r.db); }

}  // namespace norla::repo::store
