/*
 * Checks when an idle trimmer fires by replaying periods of activity: touch() for each request,
 * then one tick() that ends the period. A tick trims only if its period was quiet and there was
 * work since the last trim.
 */
#include "server/idle_trim.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each step is the activity seen in one period (t: touches), then the tick
// that ends it: whether it trims.
struct step {
    int touches;
    bool trims;
};

struct trim_case {
    std::string name;
    std::vector<step> steps;
};

TEST(idle_trim, trims_once_each_time_the_server_goes_quiet) {
    const std::vector<trim_case> cases = {
        {"a server that never had work never trims", {{0, false}, {0, false}, {0, false}}},
        {"no trim while requests keep coming", {{5, false}, {1, false}, {3, false}}},
        {"the first quiet period after work trims", {{5, false}, {0, true}}},
        {"a long quiet spell trims only once", {{5, false}, {0, true}, {0, false}, {0, false}}},
        {"work after a trim trims again when it ends", {{5, false}, {0, true}, {2, false}, {0, true}, {0, false}}},
        {"one request in a period is work", {{1, false}, {0, true}}},
    };
    for (const auto& c : cases) {
        // A fresh trimmer for each case, kept across its steps, since an answer depends on earlier
        // periods: touches 5, 0, 0 give no, yes, no.
        zorvu::idle_trim idle;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            for (int t = 0; t < c.steps[i].touches; ++t) idle.touch();
            EXPECT_EQ(idle.tick(), c.steps[i].trims) << c.name << ", tick " << i;
        }
    }
}

} // namespace
