#pragma once

#include <functional>

namespace norla::repo {
struct Repos;
}

namespace norla::http::handler {

// Builds the finance event dispatcher over the outbox, subscribes the finance handlers and starts its
// polling loop. Answers the function that stops it (called once, at shutdown).
std::function<void()> StartFinanceDispatcher(const repo::Repos& repos);

}  // namespace norla::http::handler
