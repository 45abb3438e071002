#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "http/router.h"

namespace norla::service::telemetry {
class AppVersionService;
}

namespace norla::http::handler {

// The update check, the server's version, and the platform console's release registry with its
// package uploads (stored under <upload folder>/apk/<platform>/, served under /uploads/).
class VersionHandler {
 public:
  struct Options {
    std::string public_base_url;
    std::string upload_dir;      // empty: ./data/uploads
    std::string server_version;  // empty: "dev"
    const core::Clock* clock = nullptr;
    // The desktop's cloud server (base address): its own registry is empty, so the update check asks
    // there first and answers from its own registry only when the cloud cannot be reached.
    std::string update_upstream;
  };
  VersionHandler(std::shared_ptr<service::telemetry::AppVersionService> releases, Options options);

  void CheckUpdate(Context& c);
  void GetVersion(Context& c);
  void AdminListVersions(Context& c);
  void AdminCreateVersion(Context& c);
  void AdminUploadAPK(Context& c);
  void AdminUpdateVersion(Context& c);
  void AdminSetPublished(Context& c);
  void AdminDeleteVersion(Context& c);

  // Creates <upload folder>/apk; "mkdir upload dir: ..." on failure.
  core::Status EnsureUploadDir() const;
  // A stored link -> the file under the upload folder it names, or "" when it names none there.
  std::string LocalPathFromURL(std::string_view link) const;
  // The link as a client can fetch it: absolute links unchanged, relative ones on the public base URL
  // or on the request's own scheme and Host.
  std::string AbsoluteURL(const Context& c, std::string_view link) const;

  const std::string& upload_dir() const { return upload_dir_; }

 private:
  const core::Clock& Clock() const { return clock_ != nullptr ? *clock_ : core::SystemClock(); }

  std::shared_ptr<service::telemetry::AppVersionService> releases_;
  std::string public_base_url_;
  std::string upload_dir_;
  std::string server_version_;
  const core::Clock* clock_ = nullptr;
  std::string update_upstream_;
  std::set<std::string, std::less<>> allowed_ext_;
};

// major * 10000 + minor * 100 + patch of a version text ("v1.2.3" -> 10203), saturating.
int64_t ParseVersionCode(std::string_view version);
// -1 when a is older than b, 0, 1: by code, ties by the texts.
int CompareVersion(std::string_view a, std::string_view b);
// true for "true", "1", "yes", "on" (trimmed, any case).
bool ParseBoolForm(std::string_view v);

}  // namespace norla::http::handler
