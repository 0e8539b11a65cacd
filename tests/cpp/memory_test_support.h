// What the memory tests share: the peak memory of one call as the machine
// pays it (the resident set's high-water mark grown from just before the
// call, plus the page tables grown meanwhile, 8 bytes a 4 KiB page, which
// the resident set leaves out), the DNA pairs they measure, and the machine
// their checks judge by.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dp/memory_need.h"
#include "module/value_types.h"

namespace ulmora {

// The machine the memory checks judge by while it lives: `physical` bytes,
// of which a band may take `band` (0: a band's own share of it).
struct MachineScope {
    MachineScope(double physical, double band) {
        override_physical_memory(physical);
        override_band_memory(band);
    }
    ~MachineScope() {
        override_physical_memory(0.0);
        override_band_memory(0.0);
    }
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;
};

inline std::vector<std::uint8_t> random_letters(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& c : v) c = static_cast<std::uint8_t>(rng() % 4);
    return v;
}

// B is A with about 5% substitutions, so a band keeps to the alignment.
inline std::vector<std::uint8_t> related(const std::vector<std::uint8_t>& a, std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> b(n);
    for (std::size_t j = 0; j < n; ++j)
        b[j] = j < a.size() && rng() % 20 != 0 ? a[j] : static_cast<std::uint8_t>(rng() % 4);
    return b;
}

// Matches +2, mismatches -1, gaps open 3 and extend 1 on both sides.
inline AlignParams dna_params() {
    AlignParams p(Alphabet::get("ACGT"));
    std::fill(p.matrix.begin(), p.matrix.end(), -1.0);
    for (int i = 0; i < 4; ++i) p.matrix[i * 5] = 2.0;
    p.gap_open_a = p.gap_open_b = 3.0;
    p.gap_extend_a = p.gap_extend_b = 1.0;
    return p;
}

inline double proc_status_bytes(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::size_t len = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, len, key) == 0 && line[len] == ':') return 1024.0 * std::stod(line.substr(len + 1));
    return 0.0;
}

// Runs `measure` in a fresh run of this test binary that runs this test
// alone, after `warm`. Earlier tests leave pages resident in the allocator's free lists and
// in the threads' own workspaces, and a route served from them shows a peak
// far below what it takes on its own; which thread holds what depends on the
// schedule, so the peak of a route in a long run of tests is not its own.
template <class W, class F>
void measure_in_fresh_process(W&& warm, F&& measure) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The parent shows only the child's standard error.
            ::testing::TestPartResultArray results;
            {
                // The same calls on a small pair first: the code they run
                // and the state made once per process are not the route's.
                ::testing::TestPartResultArray ignored;
                const ::testing::ScopedFakeTestPartResultReporter quiet(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &ignored);
                warm();
            }
            {
                const ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                measure();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                failed = true;
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            std::fflush(nullptr);
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A shape's calls on a small pair, to warm a fresh process before the
// shape itself is measured.
template <class Shape>
Shape small_shape_of(Shape s) {
    s.m = 16;
    s.n = 24;
    s.band = s.band > 0 ? 2 : s.band;
    return s;
}

class PeakMeter {
public:
    // False where the system does not let the high-water mark be reset.
    bool start() {
        // Large blocks straight from the system and back to it: the allocator
        // would otherwise serve them from pages that earlier tests left
        // resident, and the peak would not show them.
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
        if (f == nullptr) return false;
        const bool ok = std::fputs("5", f) >= 0;
        if (std::fclose(f) != 0 || !ok) return false;
        rss_ = proc_status_bytes("VmRSS");
        pte_ = proc_status_bytes("VmPTE");
        return true;
    }
    double bytes() const {
        return proc_status_bytes("VmHWM") - rss_ + (proc_status_bytes("VmPTE") - pte_);
    }

private:
    double rss_ = 0.0;
    double pte_ = 0.0;
};

}  // namespace ulmora
