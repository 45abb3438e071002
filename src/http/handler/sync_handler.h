#pragma once

// The device sync endpoints under /sync: registry, upload, download, status, trigger, conflicts and
// whole-table upload and download.

#include <memory>

#include "http/context.h"

namespace norla::service::sync {
class SyncService;
class DeviceService;
}  // namespace norla::service::sync

namespace norla::http::handler {

class SyncHandler {
 public:
  SyncHandler(std::shared_ptr<service::sync::SyncService> sync,
              std::shared_ptr<service::sync::DeviceService> devices);

  void Upload(Context& c);
  void Download(Context& c);
  void RegisterDevice(Context& c);
  void ListDevices(Context& c);
  void UpdateDevice(Context& c);
  void DeleteDevice(Context& c);
  void GetStatus(Context& c);
  void Trigger(Context& c);
  void ListConflicts(Context& c);
  void FullUpload(Context& c);
  void FullDownload(Context& c);

 private:
  std::shared_ptr<service::sync::SyncService> sync_;
  std::shared_ptr<service::sync::DeviceService> devices_;
};

}  // namespace norla::http::handler
