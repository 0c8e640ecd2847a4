// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the benchmark programs share.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The value at a fraction of the way through the sorted values (0.5 the median,
// 0.99 the 99th percentile), by the nearest rank; 0 when there are none.
inline double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index =
        static_cast<std::size_t>(std::lround(fraction * static_cast<double>(values.size() - 1)));
    return values[std::min(index, values.size() - 1)];
}
