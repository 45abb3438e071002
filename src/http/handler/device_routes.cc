/*
 * Serves the shop devices over HTTP: the receipt template, receipt printing and the weighing
 * scale. Registration builds one print handler and one scale handler, and the route closures share
 * them, so they live as long as the routes do. A print request is checked against the spooler's
 * printer list, rendered with the tenant's template and then sent as raw bytes. In "saas" mode the
 * printer list and printing are refused, while the template and scale routes still work.
 */
#include "http/handler/device_routes.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/fields.h"
#include "core/json.h"
#include "core/logger.h"
#include "core/perm.h"
#include "http/handler/masterdata_bind.h"
#include "http/request_schema.h"
#include "service/printer/escpos.h"
#include "service/printer/receipt.h"
#include "service/printer/spooler.h"
#include "service/scale/scale.h"

namespace norla::http::handler {

namespace perm = core::perm;

namespace {

using service::printer::ReceiptTemplate;

// A paper_width of 0, which is also what a body without the field leaves, means that the
// template's width is used.
struct PrintReceiptReq {
  std::string txn_no;
  std::string printer_name;
  core::NumInt64 paper_width = 0;
};
NORLA_FIELDS(PrintReceiptReq, txn_no, printer_name, paper_width)

// The template fields BindTemplate reads by hand (each of its type or null), declared for the API
// description as a binder's record is.
struct TemplateFields {
  std::string shop_name, address, phone, title, footer;
  bool show_operator = false;
  bool show_member = false;
  std::string qrcode_content;
  int paper_width = 0;
  std::string font_size, updated_at;
};
NORLA_FIELDS(TemplateFields, shop_name, address, phone, title, footer, show_operator, show_member, qrcode_content,
             paper_width, font_size, updated_at)

struct WeighReq {
  std::string raw_data;
};
NORLA_FIELDS(WeighReq, raw_data)

struct PriceReq {
  double weight = 0;
  double unit_price = 0;
};
NORLA_FIELDS(PriceReq, weight, unit_price)

// The server's printers belong to the machine it runs on; in cloud mode that is nobody's shop.
void RefuseServerPrinting(Context& c) { c.FailWithCode(errcode::ErrBadRequest.code(), "云端模式不支持服务器打印,请使用浏览器打印"); }

// The spooler is touched only after the saas_ check, and it is dereferenced without a null test,
// so outside cloud mode the constructor must be given a real one.
class PrintHandler {
 public:
  PrintHandler(const repo::Repos& repos, bool saas, std::shared_ptr<service::printer::Spooler> spooler)
      : templates_(repos), receipts_(repos), saas_(saas), spooler_(std::move(spooler)) {}

  void GetTemplate(Context& c) {
    // Templates are loaded and saved by tenant id, so a request whose context has tenant 0 has no
    // template to work on and is refused.
    if (c.TenantID() == 0) return c.Fail(errcode::ErrUnauthorized);
    auto t = templates_.Load(c.TenantID());
    if (!t.ok()) return c.FailWithCode(errcode::ErrInternal.code(), "读取小票模板失败");
    c.OK(service::printer::TemplateToJson(*t));
  }

  void PutTemplate(Context& c) {
    if (c.TenantID() == 0) return c.Fail(errcode::ErrUnauthorized);
    ReceiptTemplate t;
    NoteBound<TemplateFields>();
    auto body = core::ParseJson(c.Body());
    if (!body.ok()) return c.FailWithCode(errcode::ErrBadRequest.code(), "请求参数错误: " + body.error().Text());
    auto st = service::printer::BindTemplate(*body, t);
    if (!st.ok()) return c.FailWithCode(errcode::ErrBadRequest.code(), "请求参数错误: " + st.error().Text());
    // Normalising comes before encoding, so the size check, the stored text and the answer all
    // work from the same normalised template.
    service::printer::NormalizeTemplate(t);
    std::string encoded = service::printer::EncodeTemplate(t);
    // The limit is on encoded bytes, not characters, and a template of exactly kMaxTemplateBytes
    // is accepted.
    if (encoded.size() > service::printer::kMaxTemplateBytes)
      return c.FailWithCode(errcode::ErrBadRequest.code(), "模板内容过大,请精简");
    auto saved = templates_.Save(c.TenantID(), encoded);
    if (!saved.ok()) {
      log::Error("receipt template save failed", {log::Err(saved.error())});
      return c.FailWithCode(errcode::ErrInternal.code(), "保存失败");
    }
    // Answers with the template just saved instead of reading it back.
    c.OK(service::printer::TemplateToJson(t));
  }

  void ListPrinters(Context& c) {
    if (saas_) return RefuseServerPrinting(c);
    // The spooler can fail in two ways. A returned error reaches the client with its text; a
    // thrown std::exception is logged with its text and the client gets a fixed message.
    try {
      auto printers = spooler_->EnumPrinters();
      if (!printers.ok()) return c.FailWithCode(errcode::ErrInternal.code(), "枚举打印机失败: " + printers.error().Text());
      core::Json data = core::Json::object();
      data["printers"] = *printers;
      data["default_printer"] = spooler_->DefaultPrinter();
      data["print_service"] = std::string(spooler_->ServiceName());
      c.OK(data);
    } catch (const std::exception& e) {
      log::Error("printer listing crashed", {{"error", e.what()}});
      c.FailWithCode(errcode::ErrInternal.code(), "枚举打印机异常 (建议联系技术支持)");
    }
  }

  void PrintReceipt(Context& c) {
    if (saas_) return RefuseServerPrinting(c);
    PrintReceiptReq req;
    auto parsed = core::ParseJson(c.Body());
    // Valid JSON may also be an array or a bare number, so the object test is needed before the
    // fields are bound. It runs only when parsing succeeded, because there is no value to look at
    // otherwise.
    if (!parsed.ok() || !parsed->is_object())
      return c.FailWithCode(errcode::ErrBadRequest.code(), "请求参数错误: body is not a JSON object");
    NoteBound<PrintReceiptReq>();
    auto bound = core::FromJson(*parsed, req);
    if (!bound.ok()) return c.FailWithCode(errcode::ErrBadRequest.code(), bound.error().Text());
    if (req.txn_no.empty()) return c.FailWithCode(errcode::ErrBadRequest.code(), "txn_no is required");
    if (req.printer_name.empty()) return c.FailWithCode(errcode::ErrBadRequest.code(), "printer_name is required");

    // Only a printer the spooler lists: the name goes to the print system as it stands.
    auto printers = spooler_->EnumPrinters();
    if (!printers.ok()) return c.FailWithCode(errcode::ErrInternal.code(), "枚举打印机失败: " + printers.error().Text());
    // The name must equal a listed one exactly. The list is fetched anew for each print, so a
    // printer removed since the client last asked for the list is refused here.
    if (std::find(printers->begin(), printers->end(), req.printer_name) == printers->end()) {
      return c.FailWithCode(errcode::ErrBadRequest.code(), "打印机不存在: " + req.printer_name);
    }

    // LoadOrEmpty hands back a template rather than a result, so there is no load error to handle
    // here, unlike in GetTemplate.
    ReceiptTemplate tpl = templates_.LoadOrEmpty(c.TenantID());
    // A non-zero width in the request wins over the template's.
    int64_t paper = req.paper_width != 0 ? static_cast<int64_t>(req.paper_width) : tpl.paper_width;
    // Only a width of exactly 80 is passed on; everything else becomes 0. With a template of 80, a
    // request without a width gives 80 and a request of 58 gives 0. The comparison is made on the
    // 64-bit value before the cast, so a huge number cannot be cut down to 80.
    int width = service::printer::LineWidthForPaper(static_cast<int>(paper == 80 ? 80 : 0));
    // The whole receipt is built before anything goes to the printer, so a failure here leaves no
    // half-printed paper.
    auto bytes = receipts_.Generate(c.TenantID(), req.txn_no, tpl, width);
    if (!bytes.ok()) return c.FailWithCode(errcode::ErrInternal.code(), "生成小票失败: " + bytes.error().Text());
    auto st = spooler_->RawPrint(req.printer_name, *bytes);
    if (!st.ok()) return c.FailWithCode(errcode::ErrInternal.code(), "打印失败: " + st.error().Text());
    // printed_bytes is the size of the data handed to the spooler.
    c.OK(core::Json{{"printed_bytes", static_cast<int64_t>(bytes->size())}, {"printer", req.printer_name}});
  }

 private:
  service::printer::TemplateStore templates_;
  service::printer::ReceiptMaker receipts_;
  bool saas_;
  std::shared_ptr<service::printer::Spooler> spooler_;
};

// Every failure of the scale endpoints comes from what the caller sent (a body that does not bind, an
// unreadable frame, a weight or price of 0 or less): a bad request, not a server fault.
void ScaleFail(Context& c) { c.Fail(errcode::ErrBadRequest); }
// Used when the body did not bind: the bind error goes through BindFailure, with ErrBadRequest
// beside it, instead of being dropped.
void ScaleFail(Context& c, const core::Error& bind) { c.Fail(BindFailure(bind, errcode::ErrBadRequest)); }

// Keeps no readings itself: configuration, connection state and the last reading are all asked of
// the service by tenant id.
class ScaleHandler {
 public:
  explicit ScaleHandler(std::shared_ptr<service::scale::Service> svc) : svc_(std::move(svc)) {}

  void Configure(Context& c) {
    service::scale::Config cfg;
    if (auto bound = BindBody(c, cfg); !bound.ok()) return ScaleFail(c, bound.error());
    svc_->Configure(c.TenantID(), cfg);
    c.OK();
  }

  void GetStatus(Context& c) {
    auto last = svc_->GetLastReading(c.TenantID());
    core::Json data = core::Json::object();
    data["connected"] = svc_->IsConnected(c.TenantID());
    // Without a reading the key is still sent, as null. The explicit Json(nullptr) gives both
    // branches of the conditional the same type.
    data["last_reading"] = last ? core::ToJson(*last) : core::Json(nullptr);
    c.OK(data);
  }

  void SimulateWeight(Context& c) {
    WeighReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return ScaleFail(c, bound.error());
    if (req.raw_data.empty()) return ScaleFail(c);
    auto r = svc_->SimulateWeight(c.TenantID(), req.raw_data);
    if (!r.ok()) return ScaleFail(c);
    c.OK(core::ToJson(*r));
  }

  void CalculatePrice(Context& c) {
    PriceReq req;
    if (auto bound = BindBody(c, req); !bound.ok()) return ScaleFail(c, bound.error());
    // Both fields start at 0, so one left out of the body looks the same as an explicit 0, and
    // both are refused. A negative value goes on to the calculation, whose error is answered the
    // same way.
    if (req.weight == 0 || req.unit_price == 0) return ScaleFail(c);
    auto price = service::scale::CalculatePrice(req.weight, req.unit_price);
    if (!price.ok()) return ScaleFail(c);
    c.OK(core::Json{{"price", *price}, {"weight", req.weight}, {"unit_price", req.unit_price}});
  }

 private:
  std::shared_ptr<service::scale::Service> svc_;
};

}  // namespace

void RegisterDeviceRoutes(RouteGroup& tenant, const repo::Repos& repos, const std::string& mode,
                          std::shared_ptr<service::printer::Spooler> spooler) {
  // This has to come before the move into the handler below, which stores the pointer as it is.
  if (!spooler) spooler = service::printer::DefaultSpooler();
  // The comparison is exact and case-sensitive: only "saas" turns server printing off.
  auto print = std::make_shared<PrintHandler>(repos, mode == "saas", std::move(spooler));
  // One service object stands behind all the scale routes, so the status route asks the same
  // object that the configure and weigh routes worked on.
  auto scale = std::make_shared<ScaleHandler>(std::make_shared<service::scale::Service>());
  // Each closure copies the shared pointer, which keeps the handler alive after this function
  // returns.
  auto p = [print](void (PrintHandler::*fn)(Context&)) -> HandlerFunc {
    return [print, fn](Context& c) { ((*print).*fn)(c); };
  };
  auto s = [scale](void (ScaleHandler::*fn)(Context&)) -> HandlerFunc {
    return [scale, fn](Context& c) { ((*scale).*fn)(c); };
  };
  struct Row {
    std::string_view method, path, perm;
    HandlerFunc handler;
  };
  // Reading the template needs only the retail permission, while changing it needs PrintManage. In
  // the same way the scale's configuration asks for SystemConfigManage and its daily use does not.
  const Row routes[] = {
      {"PUT", "/scale/config", perm::SystemConfigManage, s(&ScaleHandler::Configure)},
      {"GET", "/scale/status", perm::PosRetail, s(&ScaleHandler::GetStatus)},
      {"POST", "/scale/weigh", perm::PosRetail, s(&ScaleHandler::SimulateWeight)},
      {"POST", "/scale/calculate", perm::PosRetail, s(&ScaleHandler::CalculatePrice)},
      {"GET", "/pos/receipt-template", perm::PosRetail, p(&PrintHandler::GetTemplate)},
      {"PUT", "/pos/receipt-template", perm::PrintManage, p(&PrintHandler::PutTemplate)},
      {"GET", "/pos/print/printers", perm::PosRetail, p(&PrintHandler::ListPrinters)},
      {"POST", "/pos/print/receipt", perm::PosRetail, p(&PrintHandler::PrintReceipt)},
  };
  for (const auto& r : routes) tenant.Handle(r.method, r.path, {}, r.handler, r.perm);
}

}  // namespace norla::http::handler
