#include "dp/isa.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "module/errors.h"

namespace ulmora {

namespace {

constexpr std::int32_t kUnresolved = -1000;
std::atomic<std::int32_t> isa_level_cache{kUnresolved};
thread_local int isa_pin = kNoIsaPin;

const char* runnable_name(int level) {
    switch (level) {
        case IsaLevel::Sse2: return "sse2";
        case IsaLevel::Avx2: return "avx2";
        case IsaLevel::Avx512: return "avx512";
        default: return "";
    }
}

}  // namespace

std::vector<int> runnable_isa_levels() {
    // The runtime's feature data only counts an extension whose register state
    // the OS enables, so a listed level can really run.
    __builtin_cpu_init();
    std::vector<int> levels{IsaLevel::Sse2};
    // The avx2 kernel unit is built with FMA as well (the soft kernels fuse
    // products there), so it runs only where both are present.
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) levels.push_back(IsaLevel::Avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq"))
        levels.push_back(IsaLevel::Avx512);
    return levels;
}

int parse_isa_level(std::string_view name) {
    if (name == "auto") return IsaLevel::Auto;
    if (name == "scalar_fallback") return IsaLevel::ScalarFallback;
    for (int level : runnable_isa_levels())
        if (name == runnable_name(level)) return level;
    const std::string x = quoted(name);
    if (name == "sse2" || name == "avx2" || name == "avx512" || name == "neon")
        throw std::invalid_argument(
            "ulmora: backend " + x +
            " is not available on this CPU \u2014 expected \"scalar_fallback\", \"auto\", or a "
            "simd level this CPU runs (see available_isa_levels())");
    throw std::invalid_argument("ulmora: unknown backend " + x +
                                " \u2014 expected \"auto\", \"scalar_fallback\", \"sse2\", "
                                "\"avx2\", \"avx512\" or \"neon\"");
}

int isa_level_pin() noexcept { return isa_pin; }

void set_isa_level_pin(int level) noexcept { isa_pin = level; }

int current_isa_level() {
    if (isa_pin != kNoIsaPin) return isa_pin;
    const std::int32_t cached = isa_level_cache.load(std::memory_order_relaxed);
    if (cached != kUnresolved) return cached;
    const int best = runnable_isa_levels().back();
    int result = best;
    if (const char* env = std::getenv("ULMORA_ISA")) {
        try {
            const int parsed = parse_isa_level(env);
            result = parsed == IsaLevel::Auto ? best : parsed;
        } catch (...) {
            // A bad value is ignored on purpose: the variable is a hint, and
            // failing every alignment over a typo would be worse.
            result = best;
        }
    }
    isa_level_cache.store(result, std::memory_order_relaxed);
    return result;
}

void set_isa_level(std::string_view name) {
    int v = parse_isa_level(name);
    if (v == IsaLevel::Auto) v = runnable_isa_levels().back();
    isa_level_cache.store(v, std::memory_order_relaxed);
}

const char* isa_level_name(int level) {
    switch (level) {
        case IsaLevel::ScalarFallback: return "scalar_fallback";
        case IsaLevel::Auto: return "auto";
        case IsaLevel::Avx2: return "avx2";
        case IsaLevel::Avx512: return "avx512";
        default: return "sse2";
    }
}

}  // namespace ulmora
