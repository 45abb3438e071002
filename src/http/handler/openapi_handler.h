/*
 * Each handler class here holds a shared pointer to one service and offers request methods that
 * all take a Context&. That common shape lets the route table bind an object and a member function
 * to a path, with one object serving several routes. Apart from the demo handler's two strings,
 * the service pointer is the whole state.
 */
#pragma once

// Handlers of API keys, webhook registrations, notifications, the signed open read API and the demo
// tenant.

#include <memory>
#include <string>
#include <utility>

#include "http/context.h"

namespace norla::service::openapi {
// Forward declarations are enough because the classes store just shared pointers; the full types
// are needed where the services are built.
class APIKeyService;
class WebhookService;
class OpenReads;
}  // namespace norla::service::openapi
namespace norla::service::notify {
class Service;
}
namespace norla::service::trialtenant {
class Service;
}

namespace norla::http::handler {

class APIKeyHandler {
 public:
  explicit APIKeyHandler(std::shared_ptr<service::openapi::APIKeyService> svc) : svc_(std::move(svc)) {}
  void List(Context& c);
  void Create(Context& c);
  void Delete(Context& c);

 private:
  // RegisterNotifyAndKeyRoutes passes in OpenAPIServices::keys, so the handler builds no key
  // service of its own.
  std::shared_ptr<service::openapi::APIKeyService> svc_;
};

class WebhookHandler {
 public:
  explicit WebhookHandler(std::shared_ptr<service::openapi::WebhookService> svc) : svc_(std::move(svc)) {}
  void List(Context& c);
  void Create(Context& c);
  void Update(Context& c);
  void Delete(Context& c);
  void ListLogs(Context& c);

 private:
  std::shared_ptr<service::openapi::WebhookService> svc_;
};

class NotificationHandler {
 public:
  explicit NotificationHandler(std::shared_ptr<service::notify::Service> svc) : svc_(std::move(svc)) {}
  void List(Context& c);
  void UnreadCount(Context& c);
  void MarkRead(Context& c);
  void MarkAllRead(Context& c);

 private:
  std::shared_ptr<service::notify::Service> svc_;
};

// The tenant is the key's, set by the open-API chain.
class OpenAPIHandler {
 public:
  explicit OpenAPIHandler(std::shared_ptr<service::openapi::OpenReads> reads) : reads_(std::move(reads)) {}
  void ListProducts(Context& c);
  void GetProduct(Context& c);
  void ListPartners(Context& c);
  void ListInventory(Context& c);
  void ListOrders(Context& c);
  void ListMembers(Context& c);

 private:
  std::shared_ptr<service::openapi::OpenReads> reads_;
};

class TrialHandler {
 public:
  // The strings are taken by value and moved in, so the handler owns them and does not depend on
  // the lifetime of the caller's configuration.
  TrialHandler(std::shared_ptr<service::trialtenant::Service> svc, std::string username, std::string password)
      : svc_(std::move(svc)), username_(std::move(username)), password_(std::move(password)) {}
  void GetTrialInfo(Context& c);
  void SetTrialTenant(Context& c);
  void ResetTrial(Context& c);

 private:
  std::shared_ptr<service::trialtenant::Service> svc_;
  std::string username_;
  std::string password_;
};

}  // namespace norla::http::handler
