#pragma once

#include <cstdint>
#include <vector>

namespace norla::repo {

// One page of a paged list and the number of rows of all pages.
template <class T>
struct Paged {
  std::vector<T> items;
  int64_t total = 0;
};

}  // namespace norla::repo
