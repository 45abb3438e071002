#pragma once

// The print spooler as the till sees it: the printers a user can choose, the default one, and one raw
// job per receipt (the bytes go to the printer unprocessed). On Linux CUPS stands in for the system
// spooler; tests use the in-memory spooler.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace norla::service::printer {

// Document name of every receipt job.
inline constexpr std::string_view kReceiptDocName = "Morvel POS Receipt";

class Spooler {
 public:
  virtual ~Spooler() = default;
  // The printer names in the spooler's order, empty names left out; no printers is an empty list.
  virtual core::Result<std::vector<std::string>> EnumPrinters() = 0;
  // The default printer's name, or an empty text when there is none.
  virtual std::string DefaultPrinter() = 0;
  // One raw job with every byte of `data`. Refuses an empty name, then empty data, before it opens
  // anything.
  virtual core::Status RawPrint(std::string_view printer, std::string_view data) = 0;
  // The printing service the printers belong to, as the shop knows it ("CUPS"), for the pages that
  // say where the receipts go; empty when it has no such name.
  virtual std::string_view ServiceName() const { return {}; }
};

// The checks every backend makes before opening a printer.
core::Status CheckRawPrintArgs(std::string_view printer, std::string_view data);

// A spooler in memory: the printers it was given, and every job it took.
class MemorySpooler : public Spooler {
 public:
  struct Job {
    std::string printer;
    std::string doc_name;
    std::string data;
  };

  MemorySpooler(std::vector<std::string> printers, std::string default_printer)
      : printers_(std::move(printers)), default_(std::move(default_printer)) {}

  core::Result<std::vector<std::string>> EnumPrinters() override;
  std::string DefaultPrinter() override { return default_; }
  core::Status RawPrint(std::string_view printer, std::string_view data) override;

  std::vector<Job> Jobs() const;
  // At most this many bytes per write (0: no limit), so a job takes several writes.
  void SetChunk(size_t n) { chunk_ = n; }
  // The next listing fails with this text (empty: it succeeds).
  void FailListing(std::string text) { fail_listing_ = std::move(text); }

 private:
  std::vector<std::string> printers_;
  std::string default_;
  size_t chunk_ = 0;
  std::string fail_listing_;
  mutable std::mutex mu_;
  std::vector<Job> jobs_;
};

// The CUPS backend (the server named by CUPS_SERVER or the client configuration). Without CUPS at
// build time every call fails with a clear message and the printer list is empty.
std::shared_ptr<Spooler> NewCupsSpooler();
// The spooler of this platform.
std::shared_ptr<Spooler> DefaultSpooler();

}  // namespace norla::service::printer
