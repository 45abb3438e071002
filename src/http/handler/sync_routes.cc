/*
 * Wires the device sync endpoints to one SyncHandler built over the repository set. A local table
 * pairs each method and path with a permission code and a bound member function, and a loop
 * registers the rows on the group. Installing the change-log recorder is a separate call that
 * changes the repository set itself, which is why it takes a non-const reference.
 */
#include "http/handler/sync_routes.h"

#include <memory>
#include <string_view>

#include "core/perm.h"
#include "http/handler/sync_handler.h"
#include "service/sync/changelog.h"
#include "service/sync/device.h"
#include "service/sync/sync.h"

namespace norla::http::handler {

namespace perm = core::perm;

void InstallChangeLog(repo::Repos& repos) { service::sync::InstallChangeLog(repos); }

void RegisterSyncRoutes(RouteGroup& g, const repo::Repos& repos) {
  auto h = std::make_shared<SyncHandler>(std::make_shared<service::sync::SyncService>(repos),
                                         std::make_shared<service::sync::DeviceService>(repos));
  // Captures the shared pointer by value, so each route's closure keeps the handler alive after
  // this function returns. A reference to the local h would dangle by the time a request arrives.
  auto bind = [h](void (SyncHandler::*fn)(Context&)) -> HandlerFunc {
    return [h, fn](Context& c) { ((*h).*fn)(c); };
  };
  using H = SyncHandler;
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // A device's own exchange needs the sync code; managing devices, reading conflicts and moving whole
  // tables need the settings code.
  const Row routes[] = {
      {"POST", "/sync/upload", perm::SyncManage, bind(&H::Upload)},
      {"POST", "/sync/download", perm::SyncManage, bind(&H::Download)},
      {"POST", "/sync/register-device", perm::SyncManage, bind(&H::RegisterDevice)},
      {"GET", "/sync/devices", perm::SystemConfigManage, bind(&H::ListDevices)},
      {"PUT", "/sync/devices/:id", perm::SystemConfigManage, bind(&H::UpdateDevice)},
      {"DELETE", "/sync/devices/:id", perm::SystemConfigManage, bind(&H::DeleteDevice)},
      {"GET", "/sync/status", perm::SyncManage, bind(&H::GetStatus)},
      {"POST", "/sync/trigger", perm::SyncManage, bind(&H::Trigger)},
      {"GET", "/sync/conflicts", perm::SystemConfigManage, bind(&H::ListConflicts)},
      {"POST", "/sync/full-upload", perm::SystemConfigManage, bind(&H::FullUpload)},
      {"POST", "/sync/full-download", perm::SystemConfigManage, bind(&H::FullDownload)},
  };
  // The rows hold no body limit, so none is passed for the sync routes, uploads included.
  for (const auto& r : routes) g.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
