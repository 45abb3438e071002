#pragma once

// Route tables name a handler object's member functions; this turns one into a route handler that keeps
// the object alive for as long as the route exists.

#include <memory>

#include "http/context.h"
#include "http/router.h"

namespace norla::http::handler {

template <class H>
HandlerFunc Bind(const std::shared_ptr<H>& h, void (H::*fn)(Context&)) {
  return [h, fn](Context& c) { ((*h).*fn)(c); };
}

}  // namespace norla::http::handler
