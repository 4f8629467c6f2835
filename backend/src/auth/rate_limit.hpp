#pragma once

#include "core/context.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvu::auth {

// A budget of requests for one subject (an address, a peer): at most
// `burst` at once, then one more every `interval_s`.
struct rate_rule {
    std::string_view scope;
    int burst;
    std::int64_t interval_s;
};

// The hosted service's defaults: a new code for an address once a minute,
// and 30 codes an hour (here from one peer rather than the whole project).
inline constexpr rate_rule k_code_requests_per_address{"code_request_address", 1, 60};
inline constexpr rate_rule k_code_requests_per_peer{"code_request_peer", 30, 120};
// Checks of e-mailed codes for one address, whatever code they are against:
// a new code does not bring new guesses.
inline constexpr rate_rule k_code_checks_per_address{"code_check_address", 20, 180};

// The whole seconds until the subject's budget allows one more request;
// 0 when it does now.
std::int64_t rate_wait(context& ctx, const rate_rule& rule, const std::string& subject);
// Takes one request from the budget: once rate_wait has answered 0.
void take_rate(context& ctx, const rate_rule& rule, const std::string& subject);

} // namespace zorvu::auth
