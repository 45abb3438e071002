/*
 * Checks print requests and implements the in-memory spooler, with the platform default handed
 * over to CUPS. A job passes the argument checks, then the lookup of its printer, and is assembled
 * chunk by chunk before it joins the job list under the mutex.
 */
#include "service/printer/spooler.h"

#include <algorithm>

namespace norla::service::printer {

core::Status CheckRawPrintArgs(std::string_view printer, std::string_view data) {
  if (printer.empty()) return core::Error::Internal("RawPrint: printer name is empty");
  if (data.empty()) return core::Error::Internal("RawPrint: data is empty");
  return core::Ok();
}

core::Result<std::vector<std::string>> MemorySpooler::EnumPrinters() {
  std::lock_guard lock(mu_);
  // The text stays set after a failure, so listings keep failing until FailListing gets an empty
  // one.
  if (!fail_listing_.empty()) return core::Error::Internal(fail_listing_);
  std::vector<std::string> out;
  for (const auto& p : printers_) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

core::Status MemorySpooler::RawPrint(std::string_view printer, std::string_view data) {
  NORLA_TRY(CheckRawPrintArgs(printer, data));
  std::lock_guard lock(mu_);
  if (std::find(printers_.begin(), printers_.end(), printer) == printers_.end()) {
    return core::Error::Internal("OpenPrinter \"" + std::string(printer) + "\" failed: no such printer");
  }
  Job job{std::string(printer), std::string(kReceiptDocName), {}};
  // Like a spooler that takes fewer bytes than offered: each write starts at the offset reached.
  size_t offset = 0;
  while (offset < data.size()) {
    // With a chunk of 4, ten bytes arrive as 4, 4 and 2; the min keeps the last write in range.
    size_t n = chunk_ == 0 ? data.size() - offset : std::min(chunk_, data.size() - offset);
    job.data.append(data.substr(offset, n));
    offset += n;
  }
  jobs_.push_back(std::move(job));
  return core::Ok();
}

std::vector<MemorySpooler::Job> MemorySpooler::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::shared_ptr<Spooler> DefaultSpooler() { return NewCupsSpooler(); }

}  // namespace norla::service::printer
