#include "service/sync/documents.h"

#include <map>
#include <string>
#include <utility>

#include "core/json.h"
#include "service/sync/apply.h"
#include "service/sync/sync.h"

namespace norla::service::sync {

namespace {

// The document number a change names: a document change's own (DocumentNumber), a movement's doc_no;
// empty for any other change.
std::string NumberOf(const UploadChange& c) {
  const bool movement = c.table_name == "inv_stock_log";
  if ((!movement && !DocumentTable(c.table_name)) || c.data_snapshot.empty()) return {};
  auto row = core::ParseJson(c.data_snapshot);
  if (!row.ok() || !row->is_object()) return {};
  if (!movement) return DocumentNumber(c.table_name, c.operation, *row);
  auto no = row->find("doc_no");
  return no != row->end() && no->is_string() ? no->get<std::string>() : std::string();
}

}  // namespace

std::vector<UploadChange> WithTheirDocuments(const std::vector<UploadChange>& changes) {
  std::vector<std::string> numbers(changes.size());
  std::map<std::string, size_t, std::less<>> last_document;  // number -> its last document change
  for (size_t i = 0; i < changes.size(); ++i) {
    numbers[i] = NumberOf(changes[i]);
    if (!numbers[i].empty() && changes[i].table_name != "inv_stock_log") last_document[numbers[i]] = i;
  }
  std::vector<UploadChange> out;
  out.reserve(changes.size());
  std::map<std::string, std::vector<size_t>, std::less<>> waiting;  // movements, by number
  for (size_t i = 0; i < changes.size(); ++i) {
    const std::string& number = numbers[i];
    if (changes[i].table_name == "inv_stock_log") {
      auto doc = number.empty() ? last_document.end() : last_document.find(number);
      if (doc != last_document.end() && doc->second > i) {
        waiting[number].push_back(i);
        continue;
      }
      out.push_back(changes[i]);
      continue;
    }
    out.push_back(changes[i]);
    if (number.empty()) continue;
    auto held = waiting.find(number);
    if (held == waiting.end()) continue;
    for (size_t m : held->second) out.push_back(changes[m]);
    waiting.erase(held);
  }
  return out;
}

}  // namespace norla::service::sync
