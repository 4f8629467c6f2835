#include "auth/rate_limit.hpp"

#include <algorithm>

namespace zorvu::auth {

// A budget is kept as the time at which it is whole again (the generic cell
// rate algorithm): each request moves that time one interval on, and a
// request is allowed while it lies less than a full burst ahead. What is
// owed is reckoned from the time the row was written. A clock found behind
// that time has been moved back: the row is then reckoned from now on with
// what it owed when written, so the step neither frees the budget nor
// lengthens the wait.
namespace {

struct budget {
    std::int64_t now = 0;
    std::int64_t owed = 0; // ms until the budget is whole
    bool moved_back = false;
};

budget read(context& ctx, const rate_rule& rule, const std::string& subject) {
    budget b{ctx.clock.now_ms()};
    auto st = ctx.db.prepare("SELECT full_at, updated_at FROM rate_limits WHERE scope = ?1 AND subject = ?2");
    st.bind(1, rule.scope).bind(2, subject);
    if (!st.step()) return b;
    const std::int64_t full_at = st.integer(0), updated_at = st.integer(1);
    b.moved_back = b.now < updated_at;
    b.owed = std::clamp<std::int64_t>(full_at - updated_at - std::max<std::int64_t>(0, b.now - updated_at), 0,
                                      std::int64_t(rule.burst) * rule.interval_s * 1000);
    return b;
}

void write(context& ctx, const rate_rule& rule, const std::string& subject, const budget& b) {
    ctx.db
        .prepare(
            "INSERT INTO rate_limits(scope, subject, full_at, updated_at) VALUES(?1, ?2, ?3, ?4) "
            "ON CONFLICT(scope, subject) DO UPDATE SET full_at = excluded.full_at, updated_at = excluded.updated_at")
        .bind(1, rule.scope)
        .bind(2, subject)
        .bind(3, b.now + b.owed)
        .bind(4, b.now)
        .run();
}

} // namespace

std::int64_t rate_wait(context& ctx, const rate_rule& rule, const std::string& subject) {
    auto b = read(ctx, rule, subject);
    if (b.moved_back) write(ctx, rule, subject, b);
    const std::int64_t tolerance = std::int64_t(rule.burst - 1) * rule.interval_s * 1000;
    return b.owed > tolerance ? (b.owed - tolerance + 999) / 1000 : 0;
}

void take_rate(context& ctx, const rate_rule& rule, const std::string& subject) {
    auto b = read(ctx, rule, subject);
    b.owed += rule.interval_s * 1000;
    write(ctx, rule, subject, b);
}

} // namespace zorvu::auth
