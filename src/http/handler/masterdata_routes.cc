#include "http/handler/masterdata_routes.h"

#include <memory>

#include "http/handler/bind.h"
#include "http/handler/partner_handler.h"
#include "http/handler/product_handler.h"
#include "http/handler/warehouse_handler.h"

namespace norla::http::handler {

void RegisterMasterDataRoutes(RouteGroup& g, const repo::Repos& repos) {
  auto product = std::make_shared<ProductHandler>(repos);
  auto partner = std::make_shared<PartnerHandler>(repos);
  auto warehouse = std::make_shared<WarehouseHandler>(repos);
  using P = ProductHandler;
  using R = PartnerHandler;
  using W = WarehouseHandler;

  g.GET("/products", Bind(product, &P::ListProducts), "GoodsView");
  g.POST("/products", Bind(product, &P::CreateProduct), "GoodsManage");
  g.GET("/products/recycle-bin", Bind(product, &P::ListDeletedProducts), "GoodsManage");
  g.GET("/products/by-barcode/:barcode", Bind(product, &P::GetByBarcode), "GoodsView");
  g.GET("/products/:id", Bind(product, &P::GetProduct), "GoodsView");
  g.PUT("/products/:id", Bind(product, &P::UpdateProduct), "GoodsManage");
  g.DELETE("/products/:id", Bind(product, &P::DeleteProduct), "GoodsManage");
  g.POST("/products/:id/restore", Bind(product, &P::RestoreProduct), "GoodsManage");
  g.DELETE("/products/:id/permanent", Bind(product, &P::PermanentDeleteProduct), "GoodsManage");
  g.POST("/products/:id/barcodes", Bind(product, &P::AddBarcode), "GoodsManage");
  g.DELETE("/products/:id/barcodes/:bid", Bind(product, &P::DeleteBarcode), "GoodsManage");
  g.GET("/categories", Bind(product, &P::ListCategories), "GoodsView");
  g.GET("/categories/tree", Bind(product, &P::ListCategoryTree), "GoodsView");
  g.POST("/categories", Bind(product, &P::CreateCategory), "GoodsManage");
  g.PUT("/categories/:id", Bind(product, &P::UpdateCategory), "GoodsManage");
  g.DELETE("/categories/:id", Bind(product, &P::DeleteCategory), "GoodsManage");
  g.GET("/brands", Bind(product, &P::ListBrands), "GoodsView");
  g.POST("/brands", Bind(product, &P::CreateBrand), "GoodsManage");
  g.PUT("/brands/:id", Bind(product, &P::UpdateBrand), "GoodsManage");
  g.DELETE("/brands/:id", Bind(product, &P::DeleteBrand), "GoodsManage");
  g.GET("/units", Bind(product, &P::ListUnits), "GoodsView");
  g.POST("/units", Bind(product, &P::CreateUnit), "GoodsManage");
  g.PUT("/units/:id", Bind(product, &P::UpdateUnit), "GoodsManage");
  g.DELETE("/units/:id", Bind(product, &P::DeleteUnit), "GoodsManage");

  g.GET("/partners", Bind(partner, &R::ListPartners), "PartnerView");
  g.POST("/partners", Bind(partner, &R::CreatePartner), "PartnerManage");
  g.GET("/partners/search", Bind(partner, &R::SearchPartners), "PartnerView");
  g.GET("/partners/:id", Bind(partner, &R::GetPartner), "PartnerView");
  g.PUT("/partners/:id", Bind(partner, &R::UpdatePartner), "PartnerManage");
  g.DELETE("/partners/:id", Bind(partner, &R::DeletePartner), "PartnerManage");
  g.GET("/partner-categories", Bind(partner, &R::ListPartnerCategories), "PartnerView");
  g.POST("/partner-categories", Bind(partner, &R::CreatePartnerCategory), "PartnerManage");
  g.PUT("/partner-categories/:id", Bind(partner, &R::UpdatePartnerCategory), "PartnerManage");
  g.DELETE("/partner-categories/:id", Bind(partner, &R::DeletePartnerCategory), "PartnerManage");
  g.GET("/partners/:id/contacts", Bind(partner, &R::ListContacts), "PartnerView");
  g.POST("/partners/:id/contacts", Bind(partner, &R::CreateContact), "PartnerManage");
  g.PUT("/partners/:id/contacts/:cid", Bind(partner, &R::UpdateContact), "PartnerManage");
  g.DELETE("/partners/:id/contacts/:cid", Bind(partner, &R::DeleteContact), "PartnerManage");
  g.GET("/partners/:id/addresses", Bind(partner, &R::ListAddresses), "PartnerView");
  g.POST("/partners/:id/addresses", Bind(partner, &R::CreateAddress), "PartnerManage");
  g.PUT("/partners/:id/addresses/:aid", Bind(partner, &R::UpdateAddress), "PartnerManage");
  g.DELETE("/partners/:id/addresses/:aid", Bind(partner, &R::DeleteAddress), "PartnerManage");

  g.GET("/warehouses", Bind(warehouse, &W::ListWarehouses), "InventoryView");
  g.POST("/warehouses", Bind(warehouse, &W::CreateWarehouse), "InventoryAdjust");
  g.PUT("/warehouses/:id", Bind(warehouse, &W::UpdateWarehouse), "InventoryAdjust");
  g.DELETE("/warehouses/:id", Bind(warehouse, &W::DeleteWarehouse), "InventoryAdjust");
  // Every signed-in user of the tenant may list payment methods (the till needs them).
  g.GET("/payment-methods", Bind(warehouse, &W::ListPaymentMethods));
  g.POST("/payment-methods", Bind(warehouse, &W::CreatePaymentMethod), "SystemConfigManage");
  g.PUT("/payment-methods/:id", Bind(warehouse, &W::UpdatePaymentMethod), "SystemConfigManage");
  g.DELETE("/payment-methods/:id", Bind(warehouse, &W::DeletePaymentMethod), "SystemConfigManage");
}

}  // namespace norla::http::handler
