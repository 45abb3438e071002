/*
 * Holds the layout of a migration document as data: for each array its key, its database table,
 * its columns with their kinds, and its links to other arrays. Build lists the entries,
 * DocumentTables keeps the one list, and FindTable and ImportOrder hand out pointers into it.
 * Links run through identifier maps: fills names the map an entry feeds, and refs names the
 * columns whose values belong to a map. ImportOrder therefore puts the entry that fills a map
 * ahead of other entries that refer to it. A new entry needs a place both in Build and in
 * ImportOrder.
 */
#include "service/migration/tables.h"

#include <unordered_map>

namespace norla::service::migration {

namespace {

constexpr Kind S = Kind::kId;
constexpr Kind SN = Kind::kIdNull;
constexpr Kind T = Kind::kText;
constexpr Kind TN = Kind::kTextNull;
constexpr Kind I = Kind::kInt;
constexpr Kind D = Kind::kReal;
constexpr Kind DN = Kind::kRealNull;
// Used by one column, created_by of users; the created_by columns of the other entries are SN.
constexpr Kind O = Kind::kNullIdObject;

// The common case: the third field stays empty and the fourth is true. Unwritten differs in the
// fourth field, Built adds a fifth, and password_hash in users is spelled out because it needs the
// third.
Column C(std::string_view key, Kind kind) { return Column{key, kind, {}, true}; }
// A column the document carries but an import leaves to its default.
Column Unwritten(std::string_view key, Kind kind) { return Column{key, kind, {}, false}; }
// A nullable text the program builds from other rows; one longer than its column, written by an earlier
// version or by hand, is cut to fit it on reading (db::FitBuiltText) instead of refusing the document.
Column Built(std::string_view key) { return Column{key, Kind::kTextNull, {}, true, true}; }

// The order of columns inside an entry matters. SpooledDocument hands out each row as an array in
// that order and Table::Index turns a key into its position, so adding or moving a column shifts
// the positions of those behind it. Each entry begins with id and tenant_id.
std::vector<Table> Build() {
  std::vector<Table> t;
  // Designated initializers have to follow the declaration order of Table's members, and members
  // left out keep their defaults. Each entry below sets either stop or skip_message, never both.
  auto add = [&](Table table) { t.push_back(std::move(table)); };

  // The one entry whose reference points into the map it fills: parent_id names another row of the
  // same array. Placing the table early in ImportOrder cannot settle this, because a child may
  // come before its parent in the document. If category 3 has parent 9 and stands first, 9 has no
  // entry in kCategoryMap yet when 3 is reached.
  add({.key = "categories",
       .table = "md_category",
       .columns = {C("id", S), C("tenant_id", S), C("category_name", T), C("parent_id", S),
                   C("sort_order", I), C("sync_version", I), C("created_at", T), C("updated_at", T)},
       .refs = {{"parent_id", kCategoryMap}},
       .fills = kCategoryMap,
       .stop = true,
       .phase = "master_data"});
  // kBrandMap is needed by brand_id of products, which belongs to another phase. In a phased
  // import its contents therefore have to be saved with the session (SaveSessionMaps) and loaded
  // again later.
  add({.key = "brands",
       .table = "md_brand",
       .columns = {C("id", S), C("tenant_id", S), C("brand_name", T), C("sort_order", I),
                   C("sync_version", I), C("created_at", T)},
       .fills = kBrandMap,
       .stop = true,
       .phase = "master_data"});
  // match_column must repeat a key from columns. The entries that have one are units, warehouses,
  // payment_methods, users and roles, and each of them also fills a map.
  add({.key = "units",
       .table = "md_unit",
       .columns = {C("id", S), C("tenant_id", S), C("unit_name", T), C("sort_order", I), C("sync_version", I),
                   C("created_at", T)},
       .fills = kUnitMap,
       .stop = true,
       .match_column = "unit_name",
       .phase = "master_data"});
  // Three maps must be filled before this entry: categories, brands and units, all from the
  // master_data phase. shelf_life_days shares the kind SN with the identifiers but has no entry in
  // refs, so nothing ties it to a map. The export filter starts with " AND", so it can only be
  // appended to a condition that is already there; it keeps deleted products out of an export.
  add({.key = "products",
       .table = "md_product",
       .columns = {C("id", S),           C("tenant_id", S),        C("product_code", T),
                   C("product_name", T), C("short_name", TN),      C("pinyin_name", TN),
                   C("category_id", SN), C("brand_id", SN),        C("unit_id", SN),
                   C("spec", TN),        C("cost_price", D),       C("retail_price", D),
                   C("member_price", D), C("wholesale_price", D),  C("min_stock", D),
                   C("max_stock", D),    C("shelf_life_days", SN), C("batch_enabled", I),
                   C("status", I),       C("main_image_url", TN),  C("extra_fields", TN),
                   C("sort_order", I),   C("is_active", I),        C("sync_version", I),
                   C("device_id", TN),   C("created_by", SN),      C("updated_by", SN),
                   C("created_at", T),   C("updated_at", T),       Unwritten("deleted_at", TN)},
       .refs = {{"category_id", kCategoryMap}, {"brand_id", kBrandMap}, {"unit_id", kUnitMap}},
       .fills = kProductMap,
       .stop = true,
       .name_column = "product_name",
       .phase = "products",
       .export_filter = " AND deleted_at IS NULL"});
  // product_id is of the non-null kind S and points into kProductMap, so barcodes must come after
  // products although both belong to the same phase.
  add({.key = "barcodes",
       .table = "md_barcode",
       .columns = {C("id", S), C("tenant_id", S), C("product_id", S), C("barcode", T), C("barcode_type", TN),
                   C("sync_version", I), C("created_at", T)},
       .refs = {{"product_id", kProductMap}},
       .phase = "products",
       .skip_message = "migrate: skip barcode"});
  // The address is part of the document's row and takes up a position in it, but it is flagged as
  // unwritten. kWarehouseMap serves documents, stock and POS transactions, all of them in later
  // groups of ImportOrder.
  add({.key = "warehouses",
       .table = "md_warehouse",
       .columns = {C("id", S), C("tenant_id", S), C("warehouse_code", T), C("warehouse_name", T),
                   Unwritten("address", TN), C("is_default", I), C("is_active", I), C("sort_order", I),
                   C("sync_version", I), C("created_at", T), C("updated_at", T)},
       .fills = kWarehouseMap,
       .stop = true,
       .match_column = "warehouse_code",
       .phase = "master_data"});
  // kPaymentMap is read by method_id of pos_payments. The payment_method columns of the finance
  // entries are plain text without a reference, so they do not depend on this map.
  add({.key = "payment_methods",
       .table = "md_payment_method",
       .columns = {C("id", S), C("tenant_id", S), C("method_name", T), C("method_code", T), C("is_active", I),
                   C("sort_order", I), C("sync_version", I), C("created_at", T)},
       .fills = kPaymentMap,
       .stop = true,
       .match_column = "method_code",
       .phase = "master_data"});
  // Belongs to master_data, not to the partners phase, so in a phased import kPartnerCatMap
  // crosses from one phase to another before category_id of partners can use it.
  add({.key = "partner_categories",
       .table = "md_partner_category",
       .columns = {C("id", S), C("tenant_id", S), C("category_name", T), C("sort_order", I),
                   C("sync_version", I), C("created_at", T), C("updated_at", T)},
       .fills = kPartnerCatMap,
       .stop = true,
       .phase = "master_data"});
  // The row carries its category twice, as category_id and as the text category_name; only the
  // identifier goes through a map. kPartnerMap is wanted by the contacts and addresses, by the
  // document headers and by five finance entries, so partners has to precede all of those. Deleted
  // partners are kept out of an export by the same filter as deleted products.
  add({.key = "partners",
       .table = "md_partner",
       .columns = {C("id", S),
                   C("tenant_id", S),
                   C("partner_name", T),
                   C("short_name", TN),
                   C("pinyin_name", TN),
                   C("partner_type", T),
                   C("category_id", SN),
                   C("category_name", TN),
                   C("credit_code", TN),
                   C("license_no", TN),
                   C("business_scope", TN),
                   C("default_address", TN),
                   C("default_phone", TN),
                   C("default_contact", TN),
                   C("avatar_url", TN),
                   C("remark", TN),
                   C("sort_order", I),
                   C("is_active", I),
                   C("sync_version", I),
                   C("device_id", TN),
                   C("created_by", SN),
                   C("updated_by", SN),
                   C("created_at", T),
                   C("updated_at", T),
                   Unwritten("deleted_at", TN)},
       .refs = {{"category_id", kPartnerCatMap}},
       .fills = kPartnerMap,
       .stop = true,
       .name_column = "partner_name",
       .phase = "partners",
       .export_filter = " AND deleted_at IS NULL"});
  // Contacts and addresses hang on their partner through a non-null partner_id, so both need
  // kPartnerMap filled, even though they share its phase.
  add({.key = "partner_contacts",
       .table = "md_partner_contact",
       .columns = {C("id", S), C("tenant_id", S), C("partner_id", S), C("contact_name", T), C("phone", TN),
                   C("email", TN), C("position", TN), C("is_default", I), C("created_at", T),
                   C("updated_at", T)},
       .refs = {{"partner_id", kPartnerMap}},
       .phase = "partners",
       .skip_message = "migrate: skip partner_contact"});
  add({.key = "partner_addresses",
       .table = "md_partner_address",
       .columns = {C("id", S), C("tenant_id", S), C("partner_id", S), C("address", T), C("contact_name", TN),
                   C("phone", TN), C("is_default", I), C("created_at", T), C("updated_at", T)},
       .refs = {{"partner_id", kPartnerMap}},
       .phase = "partners",
       .skip_message = "migrate: skip partner_address"});
  // The last column is written out in full because its third field is "password" while its key is
  // password_hash; Index finds it under the key. kUserMap is used widely later on, by operators,
  // cashiers, auditors and the creators of documents, so users comes before the documents, POS and
  // finance groups.
  add({.key = "users",
       .table = "sys_user",
       .columns = {C("id", S), C("tenant_id", S), C("username", T), C("real_name", TN), C("mobile", TN),
                   C("email", TN), C("avatar_url", TN), C("employee_no", TN), C("status", I),
                   C("last_login", TN), C("created_by", O), C("created_at", T), C("updated_at", T),
                   Column{"password_hash", T, "password", true}},
       .fills = kUserMap,
       .stop = true,
       .name_column = "username",
       .match_column = "username",
       .phase = "users"});
  // No refs in this list points into kRoleMap. Role identifiers turn up in the user_roles array,
  // whose rows are [user_id, role_id] and which has no entry here, so a search through refs alone
  // would make this map look unneeded.
  add({.key = "roles",
       .table = "sys_role",
       .columns = {C("id", S), C("tenant_id", S), C("role_name", T), C("role_code", T), C("data_scope", T),
                   C("remark", TN), C("is_system", I), C("created_at", T), C("updated_at", T)},
       .fills = kRoleMap,
       .stop = true,
       .name_column = "role_name",
       .match_column = "role_code",
       .phase = "users"});
  // This entry fills a map yet has a skip_message instead of stop, as do members, pos_shifts,
  // fin_receivables and fin_payables. Code that looks up a level_id must therefore reckon with a
  // level that never reached kLevelMap.
  add({.key = "member_levels",
       .table = "mbr_level",
       .columns = {C("id", S), C("tenant_id", S), C("level_name", T), C("min_amount", D),
                   C("discount_rate", I), C("points_rate", D), C("auto_upgrade", I), C("auto_downgrade", I),
                   C("sort_order", I), C("sync_version", I), C("created_at", T), C("updated_at", T)},
       .fills = kLevelMap,
       .phase = "members",
       .skip_message = "migrate: skip member_level"});
  add({.key = "members",
       .table = "mbr_member",
       .columns =
           {C("id", S),          C("tenant_id", S),        C("card_no", TN),       C("member_name", T),
            C("mobile", T),      C("gender", I),           C("birthday", TN),      C("wechat", TN),
            C("level_id", SN),   C("points_balance", I),   C("stored_balance", D), C("total_amount", D),
            C("total_count", I), C("last_consume_at", TN), C("tags", TN),          C("source", T),
            C("is_active", I),   C("sync_version", I),     C("device_id", TN),     C("created_by", SN),
            C("created_at", T),  C("updated_at", T)},
       .refs = {{"level_id", kLevelMap}},
       .fills = kMemberMap,
       .phase = "members",
       .skip_message = "migrate: skip member"});
  // Needs two maps from different phases, kMemberMap for the member and kUserMap for the operator.
  // The logs form a phase of their own, member_logs, which stands last in ImportOrder, after both.
  add({.key = "points_logs",
       .table = "mbr_points_log",
       .columns = {C("id", S), C("tenant_id", S), C("member_id", S), C("change_type", T),
                   C("change_points", I), C("before_points", I), C("after_points", I), C("ref_no", TN),
                   C("remark", TN), C("operator_id", SN), C("created_at", T)},
       .refs = {{"member_id", kMemberMap}, {"operator_id", kUserMap}},
       .phase = "member_logs",
       .skip_message = "migrate: skip points_log"});
  // product_summary is the one column made with Built, so an overlong summary is shortened where
  // an overlong txn_no or doc_no would count as a bad value.
  add({.key = "consume_logs",
       .table = "mbr_consume_log",
       .columns = {C("id", S), C("tenant_id", S), C("member_id", S), C("txn_no", TN), C("doc_no", TN),
                   C("consume_type", T), C("consume_amount", D), C("points_earned", I), C("points_used", I),
                   C("stored_used", D), Built("product_summary"), C("created_at", T)},
       .refs = {{"member_id", kMemberMap}},
       .phase = "member_logs",
       .skip_message = "migrate: skip consume_log"});
  // The member is the link that matters for order here: member_id is non-null and needs
  // kMemberMap, which the members phase fills.
  add({.key = "recharge_logs",
       .table = "mbr_recharge_log",
       .columns = {C("id", S), C("tenant_id", S), C("member_id", S), C("change_type", T),
                   C("change_amount", D), C("bonus_amount", D), C("before_balance", D), C("after_balance", D),
                   C("ref_no", TN), C("remark", TN), C("operator_id", SN), C("created_at", T)},
       .refs = {{"member_id", kMemberMap}},
       .phase = "member_logs",
       .skip_message = "migrate: skip recharge_log"});
  // There is no fills here, because the lines find their header by the text doc_no and not by its
  // id. Seven columns go through maps, and warehouse_id and target_warehouse_id share
  // kWarehouseMap, since both name rows of the same table. Dates and times are of the text kinds,
  // here as in the other entries.
  add({.key = "doc_headers",
       .table = "biz_doc_header",
       .columns = {C("id", S),
                   C("tenant_id", S),
                   C("doc_no", T),
                   C("doc_type", T),
                   C("doc_date", T),
                   C("doc_time", TN),
                   C("partner_id", SN),
                   C("partner_name", TN),
                   C("warehouse_id", SN),
                   C("warehouse_name", TN),
                   C("target_warehouse_id", SN),
                   C("target_warehouse_name", TN),
                   C("ref_doc_no", TN),
                   C("operator_id", SN),
                   C("operator_name", TN),
                   C("total_qty", D),
                   C("total_amount", D),
                   C("discount_amount", D),
                   C("paid_amount", D),
                   C("status", I),
                   C("audit_user_id", SN),
                   C("audit_time", TN),
                   C("void_reason", TN),
                   C("remark", TN),
                   C("sync_version", I),
                   C("sync_status", I),
                   C("device_id", TN),
                   C("created_by", SN),
                   C("updated_by", SN),
                   C("created_at", T),
                   C("updated_at", T)},
       .refs = {{"partner_id", kPartnerMap},
                {"warehouse_id", kWarehouseMap},
                {"target_warehouse_id", kWarehouseMap},
                {"operator_id", kUserMap},
                {"audit_user_id", kUserMap},
                {"created_by", kUserMap},
                {"updated_by", kUserMap}},
       .stop = true,
       .name_column = "doc_no",
       .phase = "documents"});
  // Only product_id needs a map. The link to the header is doc_no, so anything that changes a
  // header's number on import has to change it in its lines as well, or they lose their header.
  add({.key = "doc_lines",
       .table = "biz_doc_line",
       .columns = {C("id", S),         C("tenant_id", S),     C("doc_no", T),        C("line_no", I),
                   C("product_id", S), C("product_code", TN), C("product_name", TN), C("spec", TN),
                   C("unit", TN),      C("barcode", TN),      C("qty", D),           C("price", D),
                   C("amount", D),     C("cost_price", D),    C("discount_rate", I), C("discount_amount", D),
                   C("remark", TN),    C("batch_no", TN),     C("expire_date", TN),  C("sync_version", I),
                   C("created_at", T)},
       .refs = {{"product_id", kProductMap}},
       .phase = "documents",
       .skip_message = "migrate: skip doc_line"});
  // Both identifiers are non-null and both need a map, so stock comes after warehouses and
  // products. avg_before_doc is the only real number of this row that may be null; a null in qty
  // or avg_cost does not fit its kind.
  add({.key = "inv_stocks",
       .table = "inv_stock",
       .columns = {C("id", S), C("tenant_id", S), C("warehouse_id", S), C("product_id", S), C("qty", D),
                   C("cost_amount", D), C("avg_cost", D), C("updated_at", T), C("last_doc_no", TN),
                   C("avg_before_doc", DN)},
       .refs = {{"warehouse_id", kWarehouseMap}, {"product_id", kProductMap}},
       .phase = "inventory",
       .skip_message = "migrate: skip inv_stock"});
  // The same two maps as inv_stocks. amount is of the nullable kind DN, so a reader of these rows
  // must expect null there, while qty and cost_price are plain D.
  add({.key = "inv_stock_logs",
       .table = "inv_stock_log",
       .columns = {C("id", S), C("tenant_id", S), C("warehouse_id", S), C("product_id", S), C("doc_no", T),
                   C("biz_type", T), C("direction", I), C("qty", D), C("cost_price", D), C("before_qty", D),
                   C("after_qty", D), C("remark", TN), C("created_at", T), C("amount", DN)},
       .refs = {{"warehouse_id", kWarehouseMap}, {"product_id", kProductMap}},
       .phase = "inventory",
       .skip_message = "migrate: skip inv_stock_log"});
  // Fills kShiftMap for the transactions of the same phase, so it has to stay ahead of
  // pos_transactions. end_time, cash_actual and cash_diff may be null, as may opening_float, so a
  // shift without these values is still a well-formed row.
  add({.key = "pos_shifts",
       .table = "pos_shift",
       .columns = {C("id", S), C("tenant_id", S), C("shift_no", T), C("cashier_id", S), C("cashier_name", TN),
                   C("store_id", SN), C("start_time", T), C("end_time", TN), C("status", I),
                   C("total_sales", D), C("total_refunds", D), C("total_txn_count", I), C("cash_expected", D),
                   C("cash_actual", DN), C("cash_diff", DN), C("remark", TN), C("sync_version", I),
                   C("device_id", TN), C("created_at", T), C("opening_float", DN)},
       .refs = {{"cashier_id", kUserMap}},
       .fills = kShiftMap,
       .phase = "pos",
       .skip_message = "migrate: skip pos_shift"});
  // Draws on four maps: warehouses, users, members and shifts. All four columns are nullable, so a
  // sale without a member or a shift is accepted. Like doc_headers it fills no map, because its
  // lines and payments refer to it by txn_no.
  add({.key = "pos_transactions",
       .table = "pos_transaction",
       .columns = {C("id", S),          C("tenant_id", S),     C("txn_no", T),
                   C("store_id", SN),   C("warehouse_id", SN), C("cashier_id", SN),
                   C("member_id", SN),  C("shift_id", SN),     C("txn_type", T),
                   C("total_qty", D),   C("total_amount", D),  C("discount_amount", D),
                   C("paid_amount", D), C("points_used", I),   C("points_earned", I),
                   C("ref_txn_no", TN), C("remark", TN),       C("sync_version", I),
                   C("device_id", TN),  C("created_at", T)},
       .refs = {{"warehouse_id", kWarehouseMap},
                {"cashier_id", kUserMap},
                {"member_id", kMemberMap},
                {"shift_id", kShiftMap}},
       .phase = "pos",
       .skip_message = "migrate: skip pos_transaction"});
  // Tied to its transaction by the text txn_no and to its product by a mapped identifier, the same
  // scheme as doc_lines. discount_rate is an integer here too, as in doc_lines and member_levels.
  add({.key = "pos_txn_lines",
       .table = "pos_transaction_line",
       .columns = {C("id", S), C("tenant_id", S), C("txn_no", T), C("line_no", I), C("product_id", S),
                   C("product_code", TN), C("product_name", TN), C("barcode", TN), C("spec", TN),
                   C("unit", TN), C("qty", D), C("original_price", D), C("sell_price", D), C("amount", D),
                   C("cost_price", D), C("discount_rate", I), C("created_at", T)},
       .refs = {{"product_id", kProductMap}},
       .phase = "pos",
       .skip_message = "migrate: skip pos_txn_line"});
  // method_id is nullable and goes through kPaymentMap, which payment_methods fills in the
  // master_data phase; method_name travels beside it as text.
  add({.key = "pos_payments",
       .table = "pos_payment",
       .columns = {C("id", S), C("tenant_id", S), C("txn_no", T), C("method_id", SN), C("method_name", TN),
                   C("amount", D), C("change_amount", D), C("created_at", T)},
       .refs = {{"method_id", kPaymentMap}},
       .phase = "pos",
       .skip_message = "migrate: skip pos_payment"});
  // Receivables and payables have the same columns apart from the key of their number. Position 2
  // holds an empty placeholder key for it, so a column inserted before that position would make
  // with_number overwrite the wrong one.
  const std::vector<Column> open_items = {
      C("id", S),           C("tenant_id", S),   C("", T) /* number, set below */,
      C("doc_no", TN),      C("partner_id", SN), C("partner_name", TN),
      C("total_amount", D), C("paid_amount", D), C("balance", D),
      C("status", I),       C("due_date", TN),   C("remark", TN),
      C("sync_version", I), C("created_at", T),  C("updated_at", T)};
  // Works on a copy, so the shared list keeps its placeholder for the next call. With
  // "receivable_no" the keys begin id, tenant_id, receivable_no, doc_no.
  auto with_number = [&](std::string_view number) {
    auto cols = open_items;
    cols[2].key = number;
    return cols;
  };
  // Fills kReceivableMap, which the receipt lines and the event reductions need. Both follow in
  // the same phase, so the order inside the finance group matters as much as the order of the
  // phases.
  add({.key = "fin_receivables",
       .table = "fin_receivable",
       .columns = with_number("receivable_no"),
       .refs = {{"partner_id", kPartnerMap}},
       .fills = kReceivableMap,
       .phase = "finance",
       .skip_message = "migrate: skip fin_receivable"});
  // Kept apart from the receivables by a map of its own: an old id 7 can exist in both tables and
  // stand for two different items.
  add({.key = "fin_payables",
       .table = "fin_payable",
       .columns = with_number("payable_no"),
       .refs = {{"partner_id", kPartnerMap}},
       .fills = kPayableMap,
       .phase = "finance",
       .skip_message = "migrate: skip fin_payable"});
  // Fills no map, since its lines refer to it by receipt_no. The partner and the operator are both
  // nullable and both mapped.
  add({.key = "fin_receipts",
       .table = "fin_receipt",
       .columns = {C("id", S), C("tenant_id", S), C("receipt_no", T), C("partner_id", SN),
                   C("partner_name", TN), C("total_amount", D), C("payment_method", TN), C("operator_id", SN),
                   C("remark", TN), C("sync_version", I), C("created_at", T)},
       .refs = {{"partner_id", kPartnerMap}, {"operator_id", kUserMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_receipt"});
  // Has two kinds of link: receipt_no leads to the receipt as text, and receivable_id leads to the
  // receivable through a map. If receivable 12 was stored as 340, receivable_id has to become 340,
  // while receivable_no is ordinary text with no reference.
  add({.key = "fin_receipt_lines",
       .table = "fin_receipt_line",
       .columns = {C("id", S), C("tenant_id", S), C("receipt_no", T), C("receivable_id", S),
                   C("receivable_no", T), C("amount", D), C("created_at", T)},
       .refs = {{"receivable_id", kReceivableMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_receipt_line"});
  // The counterpart of fin_receipts, with payment_no as the number that its lines repeat.
  add({.key = "fin_payments",
       .table = "fin_payment",
       .columns = {C("id", S), C("tenant_id", S), C("payment_no", T), C("partner_id", SN),
                   C("partner_name", TN), C("total_amount", D), C("payment_method", TN), C("operator_id", SN),
                   C("remark", TN), C("sync_version", I), C("created_at", T)},
       .refs = {{"partner_id", kPartnerMap}, {"operator_id", kUserMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_payment"});
  // payable_id must be looked up in kPayableMap, not in the receivables' map, so fin_payables has
  // to come first.
  add({.key = "fin_payment_lines",
       .table = "fin_payment_line",
       .columns = {C("id", S), C("tenant_id", S), C("payment_no", T), C("payable_id", S), C("payable_no", T),
                   C("amount", D), C("created_at", T)},
       .refs = {{"payable_id", kPayableMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_payment_line"});
  // ref_no is text without a reference, so a cash flow is not tied by identifier to the record it
  // names. The partner and the operator are the mapped links.
  add({.key = "fin_cashflows",
       .table = "fin_cashflow",
       .columns = {C("id", S), C("tenant_id", S), C("flow_no", T), C("flow_type", T), C("category", TN),
                   C("amount", D), C("payment_method", TN), C("ref_no", TN), C("partner_id", SN),
                   C("partner_name", TN), C("operator_id", SN), C("remark", TN), C("flow_date", TN),
                   C("sync_version", I), C("created_at", T)},
       .refs = {{"partner_id", kPartnerMap}, {"operator_id", kUserMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_cashflow"});
  // category is required here (T), whereas in fin_cashflows it may be null (TN), so the two
  // columns cannot be treated alike. The operator is the only mapped link.
  add({.key = "fin_expenses",
       .table = "fin_expense",
       .columns = {C("id", S), C("tenant_id", S), C("expense_no", T), C("category", T), C("amount", D),
                   C("payment_method", TN), C("expense_date", TN), C("operator_id", SN), C("remark", TN),
                   C("sync_version", I), C("created_at", T)},
       .refs = {{"operator_id", kUserMap}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_expense"});
  // What each return took off which receivable or payable: voiding or unauditing the return puts back
  // exactly that, so a copy without them would put back nothing and take it all again at a re-audit.
  add({.key = "fin_event_reductions",
       .table = "fin_event_reduction",
       .columns = {C("id", S), C("tenant_id", S), C("source_event_id", S), C("item_type", T), C("item_id", S),
                   C("item_no", T), C("amount", D), C("doc_no", TN), C("restored", I), C("created_at", T)},
       .refs = {{"item_id", kReceivableMap, "item_type", "receivable", true},
                {"item_id", kPayableMap, "item_type", "payable", true}},
       .phase = "finance",
       .skip_message = "migrate: skip fin_event_reduction"});
  return t;
}

}  // namespace

// Searches by key, the name used in the document, and not by the third field of a column: for
// users, "password_hash" gives 13 and "password" gives -1. Callers have to test for -1 before
// using the result as a position.
int Table::Index(std::string_view k) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].key == k) return static_cast<int>(i);
  }
  return -1;
}

// Built on the first call and constant afterwards. Since the vector never grows again, pointers to
// its elements stay valid, and FindTable and ImportOrder rely on that.
const std::vector<Table>& DocumentTables() {
  static const std::vector<Table> tables = Build();
  return tables;
}

// Gives nullptr for a key without an entry, user_roles among them, so a caller with a key from a
// document has to check the result.
const Table* FindTable(std::string_view key) {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Table*> m;
    // Taken by reference: a copy in the loop would leave the index pointing at an object that is
    // gone after each step.
    for (const auto& t : DocumentTables()) m[t.key] = &t;
    return m;
  }();
  auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// Differs from the order in Build, where products stand before warehouses and the member logs
// directly after members. Tables of one phase stand together here, and each map is filled before
// other tables need it. fin_event_reductions follows both receivables and payables because its
// item_id belongs to one or the other, depending on item_type: "payable" picks kPayableMap,
// "receivable" picks kReceivableMap.
const std::vector<const Table*>& ImportOrder() {
  static const std::vector<const Table*> order = [] {
    std::vector<const Table*> out;
    for (std::string_view key : {"categories",
                                 "brands",
                                 "units",
                                 "warehouses",
                                 "payment_methods",
                                 "partner_categories",
                                 "partners",
                                 "partner_contacts",
                                 "partner_addresses",
                                 "products",
                                 "barcodes",
                                 "users",
                                 "roles",
                                 "member_levels",
                                 "members",
                                 "doc_headers",
                                 "doc_lines",
                                 "inv_stocks",
                                 "inv_stock_logs",
                                 "pos_shifts",
                                 "pos_transactions",
                                 "pos_txn_lines",
                                 "pos_payments",
                                 "fin_receivables",
                                 "fin_payables",
                                 "fin_receipts",
                                 "fin_receipt_lines",
                                 "fin_payments",
                                 "fin_payment_lines",
                                 "fin_event_reductions",
                                 "fin_cashflows",
                                 "fin_expenses",
                                 "points_logs",
                                 "consume_logs",
                                 "recharge_logs"}) {
      // The names must match the keys in Build exactly; a misspelt one would put a null pointer
      // into the list instead of failing here. An entry of Build that is not named above is simply
      // absent from the order.
      out.push_back(FindTable(key));
    }
    return out;
  }();
  return order;
}

}  // namespace norla::service::migration
