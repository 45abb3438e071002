#pragma once

#include <string_view>
#include <vector>

namespace norla::core {

// A file compiled into the binary (migrations, the front-end build).
struct EmbeddedFile {
  std::string_view name;  // path relative to the embedded folder, '/' separated
  std::string_view data;
};

}  // namespace norla::core
