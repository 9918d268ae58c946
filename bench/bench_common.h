#pragma once

// What every benchmark shares: medians and the machine-readable RESULT line.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace chenglan::bench {

// -1 for no samples, so a missing figure cannot pass for a fast one.
inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The ratio is how many times better ours is: anchor/ours for "lower", ours/anchor for "higher".
inline void print_result(const char* job, double ours, const char* anchor_name, double anchor,
                         const char* unit, bool higher_is_better, int decimals) {
    const double ratio = higher_is_better ? (anchor > 0 ? ours / anchor : 0.0)
                                          : (ours > 0 ? anchor / ours : 0.0);
    std::printf(
        "RESULT {\"job\":\"%s\",\"ours\":%.*f,\"anchor_name\":\"%s\",\"anchor\":%.*f,"
        "\"unit\":\"%s\",\"better\":\"%s\",\"ratio\":%.3f}\n",
        job, decimals, ours, anchor_name, decimals, anchor, unit,
        higher_is_better ? "higher" : "lower", ratio);
}

}  // namespace chenglan::bench
