/*
 * Takes in heartbeat and crash reports and answers the console's questions about them, passing
 * every read and write to the telemetry service. The two intake methods share one path: parse the
 * body, read the text keys, trim and cut them, clip the record to its table, store it, and
 * acknowledge whatever the outcome. The Admin methods turn query parameters into windows, limits
 * and offsets, and unlike the intake they report bad input and most service failures to the
 * caller. The handler keeps no state between requests beyond the service pointer and the clock
 * reference.
 */
#include "http/handler/telemetry_handler.h"

#include <charconv>
#include <string>

#include "core/json.h"
#include "core/logger.h"
#include "core/text.h"
#include "db/columns.h"
#include "http/context.h"
#include "http/request_schema.h"
#include "service/telemetry/telemetry.h"

namespace norla::http::handler {
namespace {

using core::Json;

// Trimmed, then cut to `max` bytes at a character boundary.
std::string Norm(std::string_view s, size_t max) { return core::TruncateUTF8(core::TrimSpace(s), max); }

// The one answer of the intake, also sent when a report is dropped or its insert fails, so a
// sender cannot tell these cases from a stored report.
void Ack(Context& c) { c.OK(Json{{"ok", true}}); }

// The fields the intake and the blocklist read from their bodies by hand (a text or null each, the
// uptime a whole number; a key of another type drops the report, or refuses the block), declared for the
// API description as a binder's record is.
struct HeartbeatFields {
  std::string machine_id, app_mode, client_version, os, arch;
  int uptime_seconds = 0;
};
NORLA_FIELDS(HeartbeatFields, machine_id, app_mode, client_version, os, arch, uptime_seconds)
struct CrashFields {
  std::string machine_id, app_mode, client_version, os, source, err_type, message, fingerprint, url, stack;
};
NORLA_FIELDS(CrashFields, machine_id, app_mode, client_version, os, source, err_type, message, fingerprint, url,
             stack)
struct BlockFields {
  std::string machine_id, reason;
};
NORLA_FIELDS(BlockFields, machine_id, reason)

// The console's refusals carry the HTTP status as their code (400, 404), and answer with that status
// too: the code table would answer any code outside it with 500, as if the server had failed.
void RefuseInput(Context& c, std::string_view message) { c.FailWithStatus(400, 400, message); }

// Reads a text key of an intake body: absent or null is empty, anything but a text refuses the body.
bool TextKey(const Json& body, const char* key, std::string& out) {
  // True with `out` untouched means absent or null, so callers must pass an empty string to get an
  // empty value. False means the key is present with another type, such as a number.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The window start "YYYY-MM-DD HH:MM:SS" in UTC, `days` before now.
std::string DaysAgoUTC(const core::Clock& clock, int days) {
  return core::FormatUTC(clock.Now() - std::chrono::hours(24) * days);
}

// Days outside 1 to 90 fall back to 7 instead of being clamped: 90 stays 90, while 0, 91 and "abc"
// all give 7.
int WindowDays(const Context& c) {
  int days = AtoiDefault(c.Query("days"), 7);
  return days < 1 || days > 90 ? 7 : days;
}

// Row offset of a page counted from 1: page 3 with size 50 gives 2 * 50 = 100. Callers raise the
// page to at least 1 first, so the subtraction cannot overflow.
int64_t PageOffset(int page, int page_size) {
  // (page - 1) * size, saturating: a huge page number must not wrap into a negative offset.
  // Both factors are ints, so the product always fits in 64 bits.
  return static_cast<int64_t>(page - 1) * static_cast<int64_t>(page_size);
}

}  // namespace

// from_chars takes a minus sign but neither a plus sign nor leading spaces, hence the manual skip.
// "+7" gives 7; "7x" stops before the end, "+" has no digits and "99999999999" overflows an int,
// so these three give the fallback.
int AtoiDefault(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  int v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') ++b;  // a leading plus sign is part of a whole number
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || b == e) return fallback;
  return v;
}

void TelemetryHandler::Heartbeat(Context& c) {
  NoteBound<HeartbeatFields>();
  auto parsed = core::ParseJson(c.Body());
  // A body that is not a JSON object is acknowledged and nothing is stored.
  if (!parsed.ok() || !parsed->is_object()) return Ack(c);
  const Json& b = *parsed;
  model::TelemetryHeartbeat h;
  int64_t uptime = 0;
  if (auto it = b.find("uptime_seconds"); it != b.end() && !it->is_null()) {
    // A fraction such as 1.5 or a quoted "60" drops the whole report, while an absent or null
    // uptime is stored as 0.
    if (!it->is_number_integer()) return Ack(c);
    uptime = it->get<int64_t>();
  }
  if (!TextKey(b, "machine_id", h.machine_id) || !TextKey(b, "app_mode", h.app_mode) ||
      !TextKey(b, "client_version", h.client_version) || !TextKey(b, "os", h.os) ||
      !TextKey(b, "arch", h.arch))
    return Ack(c);
  h.machine_id = Norm(h.machine_id, 128);
  h.app_mode = Norm(h.app_mode, 20);
  h.client_version = Norm(h.client_version, 40);
  h.os = Norm(h.os, 40);
  h.arch = Norm(h.arch, 20);
  // The address and user agent come from the request, never from the body.
  h.ip = Norm(c.ClientIP(), 64);
  h.user_agent = Norm(c.Header("User-Agent"), 255);
  h.uptime_seconds = uptime;
  // Clipping comes after the last assignment, so the request's own fields pass through it as well
  // as those of the body.
  db::ClipToColumns(h, "telemetry_heartbeats");
  // A failed insert is only logged; the client still gets its acknowledgement.
  if (auto st = svc_->RecordHeartbeat(h); !st.ok())
    log::Warn("telemetry: insert heartbeat failed", {log::Err(st.error()), {"machine_id", h.machine_id}});
  Ack(c);
}

void TelemetryHandler::SubmitCrash(Context& c) {
  NoteBound<CrashFields>();
  auto parsed = core::ParseJson(c.Body());
  if (!parsed.ok() || !parsed->is_object()) return Ack(c);
  const Json& b = *parsed;
  model::TelemetryCrash r;
  if (!TextKey(b, "machine_id", r.machine_id) || !TextKey(b, "app_mode", r.app_mode) ||
      !TextKey(b, "client_version", r.client_version) || !TextKey(b, "os", r.os) ||
      !TextKey(b, "source", r.source) || !TextKey(b, "err_type", r.err_type) ||
      !TextKey(b, "message", r.message) || !TextKey(b, "fingerprint", r.fingerprint) ||
      !TextKey(b, "url", r.url) || !TextKey(b, "stack", r.stack))
    return Ack(c);
  r.machine_id = Norm(r.machine_id, 128);
  r.app_mode = Norm(r.app_mode, 20);
  r.client_version = Norm(r.client_version, 40);
  r.os = Norm(r.os, 40);
  // Lower-cased and trimmed before the comparison below, so " Go " is recognised as "go".
  r.source = Norm(core::ToLowerASCII(r.source), 16);
  // The stored source is one of two values: an empty or unknown text such as "ios" is filed under
  // "web".
  if (r.source != "web" && r.source != "go") r.source = "web";
  r.err_type = Norm(r.err_type, 80);
  r.message = Norm(r.message, 500);
  r.fingerprint = Norm(r.fingerprint, 64);
  r.url = Norm(r.url, 255);
  r.stack = Norm(r.stack, 8000);
  r.ip = Norm(c.ClientIP(), 64);
  r.user_agent = Norm(c.Header("User-Agent"), 255);
  db::ClipToColumns(r, "telemetry_crashes");
  if (auto st = svc_->RecordCrash(r); !st.ok())
    log::Warn("telemetry: insert crash failed", {log::Err(st.error()), {"machine_id", r.machine_id}});
  Ack(c);
}

// The window starts are computed once and reused, so the 30-day count and the three 30-day lists
// all begin at the same instant. Each figure fails on its own: one failing query does not stop the
// rest of the page.
void TelemetryHandler::AdminStats(Context& c) {
  const auto now = clock_.Now();
  const std::string d1 = DaysAgoUTC(clock_, 1), d7 = DaysAgoUTC(clock_, 7), d30 = DaysAgoUTC(clock_, 30);
  // A failed count is shown as 0.
  auto count = [&](const std::string& since) -> int64_t {
    auto n = svc_->CountDistinctMachinesSince(since);
    return n.ok() ? *n : 0;
  };
  // Generic because the three breakdowns return different row types. A failure becomes an empty
  // array, so the key still holds a list.
  auto list = [](auto r) { return r.ok() ? core::JsonList(*r) : Json::array(); };
  Json data;
  data["active_24h"] = count(d1);
  data["active_7d"] = count(d7);
  data["active_30d"] = count(d30);
  data["by_mode_30d"] = list(svc_->CountDistinctByModeSince(d30));
  data["by_version_30d"] = list(svc_->CountDistinctByVersionSince(d30, 20));
  data["daily_30d"] = list(svc_->CountDistinctByDaySince(d30));
  data["generated_at"] = core::FormatUTC(now, "%Y-%m-%dT%H:%M:%SZ");
  c.OK(data);
}

void TelemetryHandler::AdminListRecentMachines(Context& c) {
  const int days = WindowDays(c);
  // The limit goes to the service as sent, zero or negative included; only an absent or unreadable
  // one becomes 100.
  const int limit = AtoiDefault(c.Query("limit"), 100);
  auto r = svc_->ListRecentMachines(DaysAgoUTC(clock_, days), limit);
  if (!r.ok()) return c.FailWithCode(500, "list recent machines failed");
  c.OK(Json{{"items", core::JsonList(*r)}});
}

void TelemetryHandler::AdminListBlocked(Context& c) {
  int page = AtoiDefault(c.Query("page"), 1);
  // Zero and negative pages become the first page, and the answer below reports the corrected
  // number instead of the one sent.
  if (page <= 0) page = 1;
  const int page_size = AtoiDefault(c.Query("page_size"), 50);
  auto r = svc_->ListBlocked(page_size, PageOffset(page, page_size));
  if (!r.ok()) return c.FailWithCode(500, "list blocklist failed");
  c.OK(Json{
      {"items", core::JsonList(r->items)}, {"total", r->total}, {"page", page}, {"page_size", page_size}});
}

void TelemetryHandler::AdminAddBlock(Context& c) {
  NoteBound<BlockFields>();
  auto parsed = core::ParseJson(c.Body());
  std::string machine_id, reason;
  // The order matters: the parse result is dereferenced only once it is known to hold an object. A
  // wrong type in either key gets the same refusal as a missing machine_id.
  if (!parsed.ok() || !parsed->is_object() || !TextKey(*parsed, "machine_id", machine_id) ||
      !TextKey(*parsed, "reason", reason))
    return RefuseInput(c, "machine_id required");
  // Trimmed and cut to 128 bytes like the intake's machine_id, and before the emptiness check, so
  // an id of spaces alone is refused.
  machine_id = Norm(machine_id, 128);
  if (machine_id.empty()) return RefuseInput(c, "machine_id required");
  reason = Norm(reason, 255);
  if (auto st = svc_->BlockMachine(machine_id, reason, c.GetInt64("platform_admin_id")); !st.ok()) {
    log::Warn("telemetry: block machine failed", {log::Err(st.error()), {"machine_id", machine_id}});
    return c.FailWithCode(500, "block failed");
  }
  Ack(c);
}

void TelemetryHandler::AdminDeleteBlock(Context& c) {
  // Taken from the path as it stands, without the trimming and cutting that AdminAddBlock applies.
  const std::string machine_id(c.Param("machine_id"));
  if (machine_id.empty()) return RefuseInput(c, "machine_id required");
  if (!svc_->UnblockMachine(machine_id).ok()) return c.FailWithCode(500, "unblock failed");
  Ack(c);
}

void TelemetryHandler::AdminListCrashes(Context& c) {
  const int days = WindowDays(c);
  int page = AtoiDefault(c.Query("page"), 1);
  if (page <= 0) page = 1;
  const int page_size = AtoiDefault(c.Query("page_size"), 50);
  // The window, the page size and the offset are passed separately; the total in the answer comes
  // from the service, not from the length of this page.
  auto r = svc_->ListCrashes(DaysAgoUTC(clock_, days), page_size, PageOffset(page, page_size));
  if (!r.ok()) return c.FailWithCode(500, "list crashes failed");
  c.OK(Json{
      {"items", core::JsonList(r->items)}, {"total", r->total}, {"page", page}, {"page_size", page_size}});
}

void TelemetryHandler::AdminListCrashGroups(Context& c) {
  const int days = WindowDays(c);
  const int limit = AtoiDefault(c.Query("limit"), 50);
  auto r = svc_->ListCrashGroups(DaysAgoUTC(clock_, days), limit);
  if (!r.ok()) return c.FailWithCode(500, "list crash groups failed");
  c.OK(Json{{"items", core::JsonList(*r)}});
}

void TelemetryHandler::AdminGetCrash(Context& c) {
  int64_t id = 0;
  // Text that is not a number, zero and negative ids are refused with 400 before the service is
  // asked.
  if (!core::ParseInt64(c.Param("id"), id) || id <= 0) return RefuseInput(c, "invalid id");
  auto r = svc_->GetCrash(id);
  if (!r.ok()) return c.FailWithStatus(404, 404, "crash not found");
  c.OK(Json(*r));
}

}  // namespace norla::http::handler
