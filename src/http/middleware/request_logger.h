#pragma once

#include <set>
#include <string>

#include "http/context.h"

namespace norla::http {

// One "request" entry per finished request (method, path, query with secrets masked, status, latency in
// ms, ip), except for paths in the skip set. A crash passing through writes nothing here.
HandlerFunc RequestLogger(std::set<std::string, std::less<>> skip_paths = {"/api/v1/offline/status"});

// The raw query with the values of token-like parameters replaced by "***".
std::string MaskQuery(std::string_view raw_query);

}  // namespace norla::http
