// The choice of a posterior guide's column in a row, which every soft pass
// (scaled per pair, its twins, the soft lanes, the log pass) makes alike, so
// that a pair's guide does not depend on the pass that computed it:
// - a row whose greatest column mass is below kGuideNegligibleRow of Z
//   gives no column (the guide then follows the previous row). The scaled
//   pass may lose up to 2^-45 of Z to underflow, so a row it keeps in full
//   and one it may have lost lie well apart; such rows steer no band anyway;
// - columns whose masses come within the factor kGuideTieKeep of the row's
//   greatest tie, and the first of them is the row's column: the passes
//   round otherwise (by about 1e-12 relative), and two copies of a segment
//   that tie exactly would otherwise be broken apart by the rounding.
// Scanned from the last column down, the first column is the last one that
// comes within the factor of the greatest seen so far, in one scan.
#pragma once

namespace ulmora {

constexpr double kGuideNegligibleRow = 0x1p-30;
constexpr double kGuideTieKeep = 1.0 - 0x1p-20;

}  // namespace ulmora
