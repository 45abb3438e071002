/*
 * Looks a permission code up by linear search over PlatformOnlyPerms; unlisted or empty text gives
 * false.
 */
#include "core/perm.h"

#include <algorithm>
#include <iterator>

namespace norla::core::perm {

bool IsPlatformOnly(std::string_view code) {
  return std::find(std::begin(PlatformOnlyPerms), std::end(PlatformOnlyPerms), code) !=
         std::end(PlatformOnlyPerms);
}

}  // namespace norla::core::perm
