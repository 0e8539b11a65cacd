// Instruction-set levels of the SIMD kernels and the process-wide choice.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ulmora {

// Signed 32-bit codes; the non-negative ones index kernel_tables.
struct IsaLevel {
    enum : std::int32_t { Auto = -2, ScalarFallback = -1, Sse2 = 0, Avx2 = 1, Avx512 = 2, Neon = 3 };
};

// Levels this processor can run, weakest first; never empty (sse2 is the x86-64 baseline).
std::vector<int> runnable_isa_levels();

// "auto" -2, "scalar_fallback" -1, or a runnable level; throws std::invalid_argument.
int parse_isa_level(std::string_view name);

// The level "auto" resolves to: the calling thread's pin while one is set,
// else the process-wide level, resolved once (processor, then ULMORA_ISA),
// then one relaxed atomic load per call.
int current_isa_level();

// No pin on the calling thread.
inline constexpr int kNoIsaPin = -1000;

// The calling thread's pin (kNoIsaPin: none), and its replacement. A pin
// holds a call at the level it started with: set_isa_level() from a signal
// handler, or from another thread while the handler runs, must not switch
// the running call between levels (a plan made for one lane width, tables in
// one layout, half the pairs at each level).
int isa_level_pin() noexcept;
void set_isa_level_pin(int level) noexcept;

// Pins the calling thread to current_isa_level() for its lifetime, unless
// an enclosing pin holds it already.
class IsaPin {
public:
    IsaPin() : saved_(isa_level_pin()) {
        if (saved_ == kNoIsaPin) set_isa_level_pin(current_isa_level());
    }
    ~IsaPin() { set_isa_level_pin(saved_); }
    IsaPin(const IsaPin&) = delete;
    IsaPin& operator=(const IsaPin&) = delete;

private:
    int saved_;
};

// Replaces the process-wide level; "auto" stores the best runnable level. A
// pinned call keeps its own.
void set_isa_level(std::string_view name);

const char* isa_level_name(int level);

// A problem's stored level as a routine dispatches it: Auto becomes the current level.
inline int resolve_isa_level(int level) { return level == IsaLevel::Auto ? current_isa_level() : level; }

}  // namespace ulmora
