// The per-pair status byte of a batch: which cached results of a pair are
// valid. One whole byte per pair, never a bit field, so that workers writing
// the bytes of different pairs never touch the same memory location.
#pragma once

#include <cstdint>

namespace ulmora {

struct PairStatus {
    enum : std::uint8_t {
        PathValid = 0x01,     // the guide path is available (possibly still pending)
        ScoreValid = 0x02,    // the cached score is valid
        GradValid = 0x04,     // the gradient row is released: sums and grads() see it
        GuidePending = 0x08,  // the guide is computed on first use
        DpValid = 0x20,       // a stored alignment path exists
        GradHeld = 0x40,      // the gradient row is stored but held until released
    };
};

// What set_params keeps: PathValid, GuidePending and the unused bits. Guides
// survive a parameter change so that a banded pass can realign around them.
inline constexpr std::uint8_t kKeptBySetParams = 0x99;

// A released row becomes held; any other byte is returned unchanged.
inline constexpr std::uint8_t held_status(std::uint8_t s) {
    if (!(s & PairStatus::GradValid)) return s;
    return static_cast<std::uint8_t>((s & ~(PairStatus::GradValid | PairStatus::GradHeld)) |
                                     PairStatus::GradHeld);
}

}  // namespace ulmora
