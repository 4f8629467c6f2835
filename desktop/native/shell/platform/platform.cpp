#include "shell/platform/platform.hpp"

#include <cmath>

namespace shell {

std::optional<monitor> platform::primary_monitor() const {
    auto all = monitors();
    for (auto& m : all)
        if (m.primary) return m;
    if (!all.empty()) return all.front();
    return std::nullopt;
}

std::optional<monitor> platform::monitor_from_point(double x, double y) const {
    // Fractions are dropped toward zero before the test, as pixel
    // coordinates are whole numbers.
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    const double px = std::trunc(x);
    const double py = std::trunc(y);
    for (auto& m : monitors())
        if (m.area.contains(px, py)) return m;
    return std::nullopt;
}

} // namespace shell
