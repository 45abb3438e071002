/*
 * Registers the product, partner and warehouse endpoints, with one handler per area built over its
 * own service. The bound handlers are what the group keeps, so the local pointers may go out of
 * scope when the function ends. Reads generally take the area's view code and writes its manage
 * code; the exceptions are noted beside their routes. Path parameter names such as :id and :bid
 * are a contract with the handlers, so rename them in both places.
 */
#include "http/handler/masterdata_routes.h"

#include <memory>

#include "core/perm.h"
#include "http/handler/bind.h"
#include "http/handler/partner_handler.h"
#include "http/handler/product_handler.h"
#include "http/handler/warehouse_handler.h"
#include "service/masterdata/partner.h"
#include "service/masterdata/product.h"
#include "service/masterdata/warehouse.h"

namespace norla::http::handler {

namespace perm = core::perm;

void RegisterMasterDataRoutes(RouteGroup& g, const repo::Repos& repos) {
  // The three services take the same repository set but are separate objects; a handler is shared
  // by the routes bound to it below.
  auto product =
      std::make_shared<ProductHandler>(std::make_shared<service::masterdata::ProductService>(repos));
  auto partner =
      std::make_shared<PartnerHandler>(std::make_shared<service::masterdata::PartnerService>(repos));
  auto warehouse =
      std::make_shared<WarehouseHandler>(std::make_shared<service::masterdata::WarehouseService>(repos));
  using P = ProductHandler;
  using R = PartnerHandler;
  using W = WarehouseHandler;

  g.GET("/products", Bind(product, &P::ListProducts), perm::GoodsView);
  g.POST("/products", Bind(product, &P::CreateProduct), perm::GoodsManage);
  // A read that needs the manage code, so users with view rights alone cannot list deleted
  // products. Its fixed segment also fits the shape of /products/:id, so keep it ahead of that
  // route if the router matches in order of registration.
  g.GET("/products/recycle-bin", Bind(product, &P::ListDeletedProducts), perm::GoodsManage);
  g.GET("/products/by-barcode/:barcode", Bind(product, &P::GetByBarcode), perm::GoodsView);
  g.GET("/products/:id", Bind(product, &P::GetProduct), perm::GoodsView);
  g.PUT("/products/:id", Bind(product, &P::UpdateProduct), perm::GoodsManage);
  g.DELETE("/products/:id", Bind(product, &P::DeleteProduct), perm::GoodsManage);
  // Restore and permanent delete have paths of their own, so the plain DELETE above cannot be
  // turned into either by a parameter.
  g.POST("/products/:id/restore", Bind(product, &P::RestoreProduct), perm::GoodsManage);
  g.DELETE("/products/:id/permanent", Bind(product, &P::PermanentDeleteProduct), perm::GoodsManage);
  // Barcode routes are nested: :id is the product and :bid the barcode, so the delete request
  // carries both identifiers.
  g.POST("/products/:id/barcodes", Bind(product, &P::AddBarcode), perm::GoodsManage);
  g.DELETE("/products/:id/barcodes/:bid", Bind(product, &P::DeleteBarcode), perm::GoodsManage);
  // Categories, brands and units are served by the product handler and guarded by the goods codes;
  // there is no separate right for them, so whoever may edit products may edit these too.
  g.GET("/categories", Bind(product, &P::ListCategories), perm::GoodsView);
  g.GET("/categories/tree", Bind(product, &P::ListCategoryTree), perm::GoodsView);
  g.POST("/categories", Bind(product, &P::CreateCategory), perm::GoodsManage);
  g.PUT("/categories/:id", Bind(product, &P::UpdateCategory), perm::GoodsManage);
  g.DELETE("/categories/:id", Bind(product, &P::DeleteCategory), perm::GoodsManage);
  g.GET("/brands", Bind(product, &P::ListBrands), perm::GoodsView);
  g.POST("/brands", Bind(product, &P::CreateBrand), perm::GoodsManage);
  g.PUT("/brands/:id", Bind(product, &P::UpdateBrand), perm::GoodsManage);
  g.DELETE("/brands/:id", Bind(product, &P::DeleteBrand), perm::GoodsManage);
  g.GET("/units", Bind(product, &P::ListUnits), perm::GoodsView);
  g.POST("/units", Bind(product, &P::CreateUnit), perm::GoodsManage);
  g.PUT("/units/:id", Bind(product, &P::UpdateUnit), perm::GoodsManage);
  g.DELETE("/units/:id", Bind(product, &P::DeleteUnit), perm::GoodsManage);

  g.GET("/partners", Bind(partner, &R::ListPartners), perm::PartnerView);
  g.POST("/partners", Bind(partner, &R::CreatePartner), perm::PartnerManage);
  // Like the recycle bin, "search" also fits the :id position of the route that follows.
  g.GET("/partners/search", Bind(partner, &R::SearchPartners), perm::PartnerView);
  g.GET("/partners/:id", Bind(partner, &R::GetPartner), perm::PartnerView);
  g.PUT("/partners/:id", Bind(partner, &R::UpdatePartner), perm::PartnerManage);
  g.DELETE("/partners/:id", Bind(partner, &R::DeletePartner), perm::PartnerManage);
  // A top-level path rather than one under /partners, so it cannot be mistaken for a partner
  // identifier.
  g.GET("/partner-categories", Bind(partner, &R::ListPartnerCategories), perm::PartnerView);
  g.POST("/partner-categories", Bind(partner, &R::CreatePartnerCategory), perm::PartnerManage);
  g.PUT("/partner-categories/:id", Bind(partner, &R::UpdatePartnerCategory), perm::PartnerManage);
  g.DELETE("/partner-categories/:id", Bind(partner, &R::DeletePartnerCategory), perm::PartnerManage);
  // Contacts and addresses hang under their partner, with :cid and :aid for the child row. They
  // use the partner codes, so PartnerView also opens a partner's contacts and addresses.
  g.GET("/partners/:id/contacts", Bind(partner, &R::ListContacts), perm::PartnerView);
  g.POST("/partners/:id/contacts", Bind(partner, &R::CreateContact), perm::PartnerManage);
  g.PUT("/partners/:id/contacts/:cid", Bind(partner, &R::UpdateContact), perm::PartnerManage);
  g.DELETE("/partners/:id/contacts/:cid", Bind(partner, &R::DeleteContact), perm::PartnerManage);
  g.GET("/partners/:id/addresses", Bind(partner, &R::ListAddresses), perm::PartnerView);
  g.POST("/partners/:id/addresses", Bind(partner, &R::CreateAddress), perm::PartnerManage);
  g.PUT("/partners/:id/addresses/:aid", Bind(partner, &R::UpdateAddress), perm::PartnerManage);
  g.DELETE("/partners/:id/addresses/:aid", Bind(partner, &R::DeleteAddress), perm::PartnerManage);

  // Warehouses follow the inventory codes, and changing one takes InventoryAdjust, the same right
  // for create, update and delete.
  g.GET("/warehouses", Bind(warehouse, &W::ListWarehouses), perm::InventoryView);
  g.POST("/warehouses", Bind(warehouse, &W::CreateWarehouse), perm::InventoryAdjust);
  g.PUT("/warehouses/:id", Bind(warehouse, &W::UpdateWarehouse), perm::InventoryAdjust);
  g.DELETE("/warehouses/:id", Bind(warehouse, &W::DeleteWarehouse), perm::InventoryAdjust);
  // Every signed-in user of the tenant may list payment methods (the till needs them).
  g.GET("/payment-methods", Bind(warehouse, &W::ListPaymentMethods));
  // Payment methods share the warehouse handler but not its permissions: writing them needs the
  // system configuration code, so InventoryAdjust does not help here.
  g.POST("/payment-methods", Bind(warehouse, &W::CreatePaymentMethod), perm::SystemConfigManage);
  g.PUT("/payment-methods/:id", Bind(warehouse, &W::UpdatePaymentMethod), perm::SystemConfigManage);
  g.DELETE("/payment-methods/:id", Bind(warehouse, &W::DeletePaymentMethod), perm::SystemConfigManage);
}

}  // namespace norla::http::handler
