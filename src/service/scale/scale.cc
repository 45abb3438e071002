/*
 * Parses text frames from a scale into weight, unit and stability, prices a weighed item, and
 * keeps a configuration and last reading per tenant. Configure stores the protocol, SimulateWeight
 * uses it to choose a parser and records the result, and GetLastReading hands that back. The
 * tenants' states are shared between threads under mu_: lookups take it shared, changes take it
 * exclusively, and parsing runs with no lock held.
 */
#include "service/scale/scale.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/logger.h"
#include "core/text.h"

namespace norla::service::scale {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Lower(std::string_view s) { return core::ToLowerASCII(s); }

// The size check comes first because the subtraction would wrap on a shorter text and substr would
// throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// The whole text must be one number: ".5", "5." and "+1e3" pass, "2e" and "1 kg" do not. `out` is
// written only on success.
bool ParseDecimal(std::string_view text, double& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The sign is taken off by hand because from_chars does not accept a leading plus.
  std::string_view body = text.substr(i);
  // Only digits, one point and an exponent: no "inf", "nan", hexadecimal or blanks.
  size_t digits = 0, k = 0;
  while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
  if (k < body.size() && body[k] == '.') {
    ++k;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++digits;
  }
  if (digits == 0) return false;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) ++k;
    size_t exp_digits = 0;
    while (k < body.size() && body[k] >= '0' && body[k] <= '9') ++k, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (k != body.size()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // A well-formed number can still be out of a double's range, as "1e999" is, and is refused here.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return false;
  out = negative ? -v : v;
  return true;
}

// Reads "1.25 KG" as 1.25 and "kg". Fields after the second are ignored, and a missing unit means
// kg.
core::Result<WeighResult> ParseGeneric(std::string_view frame) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < frame.size()) {
    while (i < frame.size() && IsSpace(frame[i])) ++i;
    size_t start = i;
    while (i < frame.size() && !IsSpace(frame[i])) ++i;
    if (i > start) fields.push_back(frame.substr(start, i - start));
  }
  if (fields.empty()) return core::Error::Internal("empty scale data");
  WeighResult r;
  if (!ParseDecimal(fields[0], r.weight))
    return core::Error::Internal("invalid weight: " + std::string(fields[0]));
  r.unit = fields.size() > 1 ? Lower(fields[1]) : "kg";
  r.stable = true;
  return r;
}

// Reads "ST,GS, 1.250 kg" as a stable 1.25 kg. The second field is not looked at, and any first
// field other than exactly "ST" means unstable.
core::Result<WeighResult> ParseCAS(std::string_view frame) {
  std::string_view text = core::TrimSpace(frame);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 3) return core::Error::Internal("invalid CAS data: " + std::string(text));
  WeighResult r;
  r.stable = parts[0] == "ST";
  std::string_view w = parts[2];
  while (!w.empty() && (w.front() == '+' || w.front() == '-' || w.front() == ' ')) w.remove_prefix(1);
  const std::string lower = Lower(w);
  r.unit = "kg";
  // "kg" must be tried before "g": "1.2kg" also ends in "g", and cutting only that would leave
  // "1.2k", which does not parse.
  for (std::string_view unit : {"kg", "g", "lb", "oz"}) {
    if (EndsWith(lower, unit)) {
      r.unit = std::string(unit);
      w.remove_suffix(unit.size());
      break;
    }
  }
  // Trimmed again because removing the unit from "1.250 kg" leaves a trailing blank, which
  // ParseDecimal refuses.
  if (!ParseDecimal(core::TrimSpace(w), r.weight)) {
    return core::Error::Internal("invalid CAS weight: " + std::string(parts[2]));
  }
  return r;
}

core::Result<double> CalculatePrice(double weight, double unit_price) {
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(weight > 0)) return core::Error::Internal("invalid weight: " + Fixed(weight, 3));
  if (!(unit_price > 0)) return core::Error::Internal("invalid unit price: " + Fixed(unit_price, 2));
  // Rounds to cents, halves up: 12.50 * 0.333 is 4.1625, which becomes 4.16.
  return std::floor(unit_price * weight * 100 + 0.5) / 100;
}

void Service::Configure(int64_t tenant_id, const Config& c) {
  {
    std::unique_lock lock(mu_);
    // Creates the tenant's state if needed and replaces only its configuration, so an earlier
    // reading stays.
    states_[tenant_id].config = c;
  }
  log::Info("scale configured", {{"port", c.port}, {"baud", c.baud_rate}});
}

std::optional<WeighResult> Service::GetLastReading(int64_t tenant_id) const {
  std::shared_lock lock(mu_);
  // Uses find because operator[] could insert, which a shared lock does not allow.
  auto it = states_.find(tenant_id);
  if (it == states_.end()) return std::nullopt;
  return it->second.last;
}

bool Service::IsConnected(int64_t tenant_id) const {
  std::shared_lock lock(mu_);
  auto it = states_.find(tenant_id);
  return it != states_.end() && it->second.connected;
}

core::Result<WeighResult> Service::SimulateWeight(int64_t tenant_id, std::string_view frame) {
  int64_t protocol = 0;
  {
    std::shared_lock lock(mu_);
    auto it = states_.find(tenant_id);
    if (it != states_.end() && it->second.config) protocol = it->second.config->protocol;
  }
  auto r = (protocol == kCAS || protocol == kDIGI) ? ParseCAS(frame) : ParseGeneric(frame);
  // A bad frame returns before anything is stored, so the previous reading survives.
  if (!r.ok()) return r.error();
  std::unique_lock lock(mu_);
  states_[tenant_id].last = *r;
  return r;
}

}  // namespace norla::service::scale
