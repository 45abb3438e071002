#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/router.h"

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

class VersionHandler;

// The telemetry intake (public) and the console's telemetry views (platform group).
void RegisterTelemetryRoutes(RouteGroup& public_api, RouteGroup& platform, const repo::Repos& repos);

// The update check and server version (public) and the release registry (platform group). Creates the
// package folder; returns the handler (tests read its folder).
std::shared_ptr<VersionHandler> RegisterVersionRoutes(RouteGroup& public_api, RouteGroup& platform,
                                                      const repo::Repos& repos,
                                                      const std::string& public_base_url,
                                                      const std::string& upload_dir,
                                                      const std::string& version,
                                                      const std::string& update_upstream = {});

// Starts the daily telemetry purge over the repository set's store; the returned function stops it.
std::function<void()> StartTelemetryPurger(const repo::Repos& repos);

// Routes a crash inside a request (caught by the recovery stage) to the installed crash reporter.
void InstallRequestCrashReporting();

}  // namespace norla::http::handler
