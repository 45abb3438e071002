#pragma once

// The weighing scale: text frames posted by whatever reads the scale become weight readings, parsed
// by the configured protocol; the last reading and the settings live in memory, one set per tenant (a
// shop's scale is nobody else's), and are gone after a restart.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/fields.h"
#include "core/result.h"

namespace norla::service::scale {

inline constexpr int64_t kCAS = 1, kDIGI = 2;  // any other value: generic

struct Config {
  std::string port;
  core::NumInt64 baud_rate = 0;
  core::NumInt64 protocol = 0;
};
NORLA_FIELDS(Config, port, baud_rate, protocol)

struct WeighResult {
  double weight = 0;
  std::string unit;  // lower case
  bool stable = false;
};
NORLA_FIELDS(WeighResult, weight, unit, stable)

// A decimal number (sign, digits with an optional fraction, an optional exponent) that is finite.
bool ParseDecimal(std::string_view text, double& out);
// White-space separated: weight [unit]; always stable.
core::Result<WeighResult> ParseGeneric(std::string_view frame);
// Comma separated: status,kind,weight[unit] (CAS and DIGI alike); stable only for "ST".
core::Result<WeighResult> ParseCAS(std::string_view frame);
// The price of a weighed article: unit price × weight rounded to cents, halves up.
core::Result<double> CalculatePrice(double weight, double unit_price);

class Service {
 public:
  void Configure(int64_t tenant_id, const Config& c);
  std::optional<WeighResult> GetLastReading(int64_t tenant_id) const;
  // Nothing ever opens a device here, so this stays false.
  bool IsConnected(int64_t tenant_id) const;
  // Parses the frame by the tenant's protocol; a reading becomes the last one, a failure keeps it.
  core::Result<WeighResult> SimulateWeight(int64_t tenant_id, std::string_view frame);

 private:
  struct State {
    std::optional<Config> config;
    std::optional<WeighResult> last;
    bool connected = false;
  };
  mutable std::shared_mutex mu_;
  std::map<int64_t, State> states_;
};

}  // namespace norla::service::scale
