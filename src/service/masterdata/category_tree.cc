/*
 * Turns a flat category list into a forest of index-linked nodes and answers whether one category
 * lies below another. Both walks first group the rows by parent id, then go depth first with an
 * explicit stack, so the list is not scanned again for each level.
 */
#include "service/masterdata/category_tree.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace norla::service::masterdata {
namespace {

// parent id -> indexes of its children, in list order.
std::unordered_map<int64_t, std::vector<size_t>> ChildrenByParent(const std::vector<model::Category>& all) {
  std::unordered_map<int64_t, std::vector<size_t>> out;
  for (size_t i = 0; i < all.size(); ++i) out[all[i].parent_id].push_back(i);
  return out;
}

}  // namespace

CategoryForest BuildCategoryTree(const std::vector<model::Category>& all, int64_t parent_id) {
  CategoryForest forest;
  const auto by_parent = ChildrenByParent(all);
  std::unordered_set<int64_t> visited;

  // Adds the unvisited children of `parent` as nodes and returns their node indexes.
  auto expand = [&](int64_t parent) {
    std::vector<size_t> made;
    auto it = by_parent.find(parent);
    if (it == by_parent.end()) return made;
    for (size_t cat : it->second) {
      // Ids are marked on first sight, so of two rows sharing an id only the first one met becomes
      // a node.
      if (!visited.insert(all[cat].id).second) continue;
      forest.nodes.push_back(CategoryNode{cat, {}});
      made.push_back(forest.nodes.size() - 1);
    }
    return made;
  };

  forest.roots = expand(parent_id);
  // Reversed so that the first root is popped first: with roots A and B, everything below A is
  // appended before anything below B.
  std::vector<size_t> pending(forest.roots.rbegin(), forest.roots.rend());
  while (!pending.empty()) {
    size_t node = pending.back();
    pending.pop_back();
    std::vector<size_t> kids = expand(all[forest.nodes[node].index].id);
    pending.insert(pending.end(), kids.rbegin(), kids.rend());
    // expand may have reallocated forest.nodes, so the node is looked up by index again and no
    // reference is held across that call.
    forest.nodes[node].children = std::move(kids);
  }
  return forest;
}

bool IsDescendant(const std::vector<model::Category>& all, int64_t category_id, int64_t candidate_id) {
  const auto by_parent = ChildrenByParent(all);
  std::unordered_set<int64_t> visited{category_id};
  std::vector<int64_t> pending{category_id};
  while (!pending.empty()) {
    int64_t id = pending.back();
    pending.pop_back();
    auto it = by_parent.find(id);
    if (it == by_parent.end()) continue;
    for (size_t cat : it->second) {
      int64_t child = all[cat].id;
      // Tested before the visited check, so asking about category_id itself gives true only when a
      // cycle leads back to it.
      if (child == candidate_id) return true;
      if (visited.insert(child).second) pending.push_back(child);
    }
  }
  return false;
}

}  // namespace norla::service::masterdata
