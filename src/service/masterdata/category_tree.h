#pragma once

// The category tree and the move check. Category rows can arrive by synchronisation or import without
// passing the endpoints' checks, so both walks keep a visited set and run iteratively: a cycle in the
// stored parent links neither loops nor exhausts the stack.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/product.h"

namespace norla::service::masterdata {

// One node of the tree: an index into the category list and the nodes below it, in list order.
struct CategoryNode {
  size_t index = 0;
  std::vector<size_t> children;  // indexes into CategoryForest::nodes
};

struct CategoryForest {
  std::vector<CategoryNode> nodes;
  std::vector<size_t> roots;  // indexes into nodes
};

// The categories reachable from `parent_id` (0: the root level), each at most once, children in the
// order of the list. A category whose parent is missing, and a cycle no root reaches, are left out.
CategoryForest BuildCategoryTree(const std::vector<model::Category>& all, int64_t parent_id);

// Whether `candidate_id` lies anywhere below `category_id`.
bool IsDescendant(const std::vector<model::Category>& all, int64_t category_id, int64_t candidate_id);

}  // namespace norla::service::masterdata
