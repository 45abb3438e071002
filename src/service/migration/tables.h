#pragma once

// The tables a migration document carries, described once: their array keys, columns and value
// kinds, the references the importers translate, and how a failed write is treated. The export
// writes, and both importers read and write, through this one catalogue.

#include <cstdint>
#include <string_view>
#include <vector>

namespace norla::service::migration {

// How a column travels in the document.
enum class Kind : uint8_t {
  kId,            // a decimal string (identifiers, never a bare number: they pass 2^53)
  kIdNull,        // a decimal string or null; a bare number is accepted on reading
  kText,          // a string
  kTextNull,      // a string or null
  kInt,           // an integer number
  kReal,          // a number
  kRealNull,      // a number or null
  kNullIdObject,  // {"Int64": n, "Valid": bool} (a user's created_by)
};

// The old-to-new identifier tables an import fills and reads.
enum MapId : uint8_t {
  kNoMap,
  kCategoryMap,
  kBrandMap,
  kUnitMap,
  kWarehouseMap,
  kPaymentMap,
  kPartnerCatMap,
  kPartnerMap,
  kProductMap,
  kUserMap,
  kRoleMap,
  kLevelMap,
  kMemberMap,
  kShiftMap,
  kReceivableMap,
  kPayableMap,
  kMapCount,
};

struct Column {
  std::string_view key;  // the document key
  Kind kind;
  std::string_view column;  // the table column when it differs from the key (password_hash)
  bool written = true;      // false: left to the column default on import (deleted_at, address)
  bool built = false;       // a text the program builds (a product summary): cut to fit, not refused
  std::string_view Name() const { return column.empty() ? key : column; }
};

struct Ref {
  std::string_view column;
  MapId map;
  // A column that points into one table or another by the value of a second column (a reduction's
  // item is a receivable or a payable by its item_type): the reference holds where that column holds
  // `when_value`.
  std::string_view when_column = {};
  std::string_view when_value = {};
  // The row is of no use without the row it points at (a reduction puts its amount back on its item):
  // one whose reference is not among the import's rows is skipped instead of written pointing nowhere.
  bool required = false;
};

struct Table {
  std::string_view key = {};    // array key in the document
  std::string_view table = {};  // database table
  std::vector<Column> columns = {};
  std::vector<Ref> refs = {};
  MapId fills = kNoMap;
  bool stop = false;                   // a failed write ends the import (else the row is skipped)
  std::string_view name_column = {};   // shown in a stop message
  std::string_view match_column = {};  // a row the target tenant already has under this key is matched
  std::string_view phase = {};
  std::string_view export_filter = {};  // extra condition of the export query
  std::string_view skip_message = {};   // warning logged for a skipped row

  int Index(std::string_view key) const;
};

// The tables in document order (every array but user_roles, which is a link table handled apart).
const std::vector<Table>& DocumentTables();
// The same tables in the order the importers write them.
const std::vector<const Table*>& ImportOrder();
const Table* FindTable(std::string_view key);

inline constexpr std::string_view kUserRolesKey = "user_roles";
inline constexpr std::string_view kUserRolesPhase = "users";

// The ten phases of a phased import, in order.
inline constexpr std::string_view kPhaseOrder[] = {"master_data", "partners",   "products",  "users",
                                                   "members",     "documents",  "inventory", "pos",
                                                   "finance",     "member_logs"};

}  // namespace norla::service::migration
