#include <gtest/gtest.h>

#include "dp/isa.h"
#include "dp/kernel_table.h"

namespace ulmora {
namespace {

TEST(KernelTable, EveryX86LevelRegisteredAtLoadWithItsConstants) {
    struct Expect { int level, chunk, lanes64, lanes32; };
    for (Expect e : {Expect{IsaLevel::Sse2, 256, 2, 4}, Expect{IsaLevel::Avx2, 64, 4, 8},
                     Expect{IsaLevel::Avx512, 64, 8, 16}}) {
        const KernelTable& t = kernel_tables[e.level];
        EXPECT_EQ(t.rowwise_chunk, e.chunk) << e.level;
        EXPECT_EQ(t.lanes_f64, e.lanes64) << e.level;
        EXPECT_EQ(t.lanes_f32, e.lanes32) << e.level;
        EXPECT_EQ(t.rowwise_chunk.zero_, 0);
    }
}

}  // namespace
}  // namespace ulmora
