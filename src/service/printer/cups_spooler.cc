/*
 * Lists CUPS printers and sends them ready-made print bytes; a build without NORLA_HAVE_CUPS gets
 * a class that lists none and refuses to print. Each call opens its own connection and the
 * destructors close it on every way out, so the spooler holds no state. A job goes through create,
 * start document, write and finish in that order, and a failure while starting or writing cancels
 * it.
 */
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "service/printer/spooler.h"

#ifdef NORLA_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace norla::service::printer {

namespace {

#ifdef NORLA_HAVE_CUPS

// %q of a name: in double quotes, with quotes and backslashes escaped.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Read it straight after the call that failed, since a later CUPS call can replace the text.
std::string LastError() {
  const char* text = cupsLastErrorString();
  return text ? text : "unknown error";
}

// One connection per call: the scheduler named by CUPS_SERVER (or the client configuration), so calls
// from several request threads never share a connection.
struct Connection {
  http_t* http = nullptr;
  Connection() {
    // A blocking connection that waits at most 30000 ms to connect. On failure http stays null,
    // which each user tests before going on.
    http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
  }
  ~Connection() {
    if (http) httpClose(http);
  }
  // A copy would close the same connection twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
};

// Owns the array filled in by cupsGetDests2. The count is kept with it because cupsFreeDests needs
// both.
struct Dests {
  cups_dest_t* dests = nullptr;
  int count = 0;
  ~Dests() {
    if (dests) cupsFreeDests(count, dests);
  }
};

class CupsSpooler : public Spooler {
 public:
  std::string_view ServiceName() const override { return "CUPS"; }
  core::Result<std::vector<std::string>> EnumPrinters() override {
    Connection conn;
    if (!conn.http) {
      // No scheduler running on this machine: it has no printers.
      log::Warn("printer list: no print scheduler reachable", {{"error", LastError()}});
      return std::vector<std::string>{};
    }
    Dests d;
    d.count = cupsGetDests2(conn.http, &d.dests);
    std::vector<std::string> out;
    if (d.count == 0) {
      // A scheduler without printers answers "not found"; anything worse is a failure.
      ipp_status_t st = cupsLastError();
      // IPP_STATUS_OK_EVENTS_COMPLETE is the highest success code, so a greater value is an error.
      if (st > IPP_STATUS_OK_EVENTS_COMPLETE && st != IPP_STATUS_ERROR_NOT_FOUND) {
        return core::Error::Internal("EnumPrinters failed: " + LastError());
      }
      return out;
    }
    for (int i = 0; i < d.count; ++i) {
      const cups_dest_t& dest = d.dests[i];
      // An instance is a saved set of options for a printer, not another printer; skipping it
      // keeps a name from appearing twice.
      if (dest.instance != nullptr || dest.name == nullptr || dest.name[0] == '\0') continue;
      out.emplace_back(dest.name);
    }
    return out;
  }

  std::string DefaultPrinter() override {
    Connection conn;
    if (!conn.http) return {};
    Dests d;
    d.count = cupsGetDests2(conn.http, &d.dests);
    // With both names null, CUPS picks the default destination. The result points into d, so the
    // name is copied into the returned string before d is freed.
    cups_dest_t* def = cupsGetDest(nullptr, nullptr, d.count, d.dests);
    if (def == nullptr || def->name == nullptr) return {};
    return def->name;
  }

  core::Status RawPrint(std::string_view printer_name, std::string_view data) override {
    NORLA_TRY(CheckRawPrintArgs(printer_name, data));
    const std::string printer(printer_name);
    // c_str() would end the name at an embedded NUL and address a different printer.
    if (printer.find('\0') != std::string::npos) {
      return core::Error::Internal("OpenPrinter " + Quoted(printer) + " failed: invalid name");
    }
    Connection conn;
    if (!conn.http)
      return core::Error::Internal("OpenPrinter " + Quoted(printer) + " failed: " + LastError());
    const std::string doc(kReceiptDocName);
    int job_id = cupsCreateJob(conn.http, printer.c_str(), doc.c_str(), 0, nullptr);
    if (job_id == 0) {
      return core::Error::Internal("OpenPrinter " + Quoted(printer) + " failed: " + LastError());
    }
    // The raw format passes the bytes on unfiltered, so printer commands in them survive. The
    // final 1 marks the job's last document.
    if (cupsStartDocument(conn.http, printer.c_str(), job_id, doc.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
      // Taken before the cancel, which can overwrite the error text.
      std::string err = "StartDocPrinter failed: " + LastError();
      cupsCancelJob2(conn.http, printer.c_str(), job_id, 0);
      return core::Error::Internal(err);
    }
    // The library takes the bytes in pieces; each write starts at the offset reached.
    constexpr size_t kChunk = 64 * 1024;
    size_t offset = 0;
    while (offset < data.size()) {
      // 150000 bytes go out as 65536, 65536 and 18928.
      size_t n = std::min(kChunk, data.size() - offset);
      if (cupsWriteRequestData(conn.http, data.data() + offset, n) != HTTP_STATUS_CONTINUE) {
        std::string err = "WritePrinter failed at offset " + std::to_string(offset) + ": " + LastError();
        (void)cupsFinishDocument(conn.http, printer.c_str());
        cupsCancelJob2(conn.http, printer.c_str(), job_id, 0);
        return core::Error::Internal(err);
      }
      offset += n;
    }
    if (cupsFinishDocument(conn.http, printer.c_str()) > IPP_STATUS_OK_EVENTS_COMPLETE) {
      return core::Error::Internal("EndDocPrinter failed: " + LastError());
    }
    // Reached once the scheduler has taken the job; it does not mean that paper has come out.
    log::Info("receipt job sent", {{"printer", printer}, {"job", job_id}, {"bytes", data.size()}});
    return core::Ok();
  }
};

#else

class CupsSpooler : public Spooler {
 public:
  std::string_view ServiceName() const override { return "CUPS"; }
  core::Result<std::vector<std::string>> EnumPrinters() override { return std::vector<std::string>{}; }
  std::string DefaultPrinter() override { return {}; }
  core::Status RawPrint(std::string_view printer, std::string_view data) override {
    // Arguments are checked first here too, so a bad call gets the same error in both builds.
    NORLA_TRY(CheckRawPrintArgs(printer, data));
    return core::Error::Internal("printing is not available: built without CUPS");
  }
};

#endif

}  // namespace

std::shared_ptr<Spooler> NewCupsSpooler() { return std::make_shared<CupsSpooler>(); }

}  // namespace norla::service::printer
