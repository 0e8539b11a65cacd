/*
 * Checks the containers that hold dynamic-programming tables: the HugeVector block owner and the
 * DpWorkspace bundle of such vectors. The vector tests compare data pointers, sizes and capacities
 * before and after each call, which shows whether a block was reused, replaced or handed over.
 * Alignment is read off the address, while huge-page advice is read back from the kernel through
 * /proc/self/smaps. Since the ULMORA_HUGEPAGE setting is read once per process, the last test
 * re-executes this binary with different environments and inspects the exit status and the printed
 * output of each child.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dp/dp_workspace.h"

// The current environment, which run_self copies to build the one its child gets.
extern char** environ;

namespace ulmora {
namespace {

// 2 << 20 = 2097152 bytes. 524288 floats of 4 bytes reach it exactly; 524287 fall 4 bytes short.
constexpr std::size_t kMiB2 = std::size_t{2} << 20;

// Tests only that the sysfs directory exists, not which mode is set in it, so a kernel with huge
// pages switched to "never" still counts as present.
bool thp_present() {
    struct stat st;
    return ::stat("/sys/kernel/mm/transparent_hugepage", &st) == 0;
}

// As integers, addresses can be reduced modulo an alignment and compared across unrelated objects,
// which relational operators on raw pointers do not define.
std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The VmFlags of the mapping that holds `p`, from /proc/self/smaps.
std::optional<std::vector<std::string>> vma_flags(const void* p) {
    // Opened afresh on each call, so the answer reflects the mappings as they are now, including
    // advice given since the last call.
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        // The separator has to be checked as well as the numbers: in a field line such as
        // "Anonymous:" the A parses as a hex digit and 'n' lands in dash, and only then does the
        // parse fail.
        unsigned long lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        // A mapping's header line starts with "lo-hi" in hex; field lines start with a name.
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            // The range is half open: hi is the first address past the mapping and may be the
            // start of the next one.
            inside = addr(p) >= lo && addr(p) < hi;
            continue;
        }
        // rfind with position 0 is a prefix test; the 8 characters of "VmFlags:" are then cut off,
        // leaving flags separated by spaces.
        if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream fields(line.substr(8));
            std::vector<std::string> flags;
            for (std::string f; fields >> f;) flags.push_back(f);
            return flags;
        }
    }
    // Reached when no mapping contains the address, or when the one that does has no VmFlags line.
    return std::nullopt;
}

// Looks for "hg", the flag the kernel shows for a mapping advised to use huge pages. A missing
// mapping is recorded as a test failure and then answered with false, so the caller goes on.
bool advised(const void* p) {
    const auto flags = vma_flags(p);
    if (!flags) ADD_FAILURE() << "no mapping found for " << p;
    for (const auto& f : flags.value_or(std::vector<std::string>{}))
        if (f == "hg") return true;
    return false;
}

// True when some mapping of this process already carries the advice, in which
// case a later small block may land inside it and its flags prove nothing.
bool any_mapping_advised() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    while (std::getline(smaps, line))
        if (line.rfind("VmFlags:", 0) == 0 && (line.find(" hg") != std::string::npos)) return true;
    return false;
}

// ---------------------------------------------------------------- alignment

struct AlignCase {
    // One request: count elements of elem_size bytes. elem_size also selects the element type in
    // the test's switch, and huge says whether the product reaches 2 MiB.
    const char* what;
    std::size_t elem_size;
    std::size_t count;
    bool huge;
};

// The ASSERT macros return from this helper only, so after a fatal failure the calling loop still
// moves on to its next case.
template <class T>
void check_alignment(const AlignCase& c) {
    HugeVector<T> v;
    v.resize(c.count);
    ASSERT_EQ(v.size(), c.count);
    ASSERT_EQ(v.capacity(), c.count) << "first growth of an empty vector allocates exactly n";
    EXPECT_EQ(addr(v.data()) % kSmallBlockAlignment, 0u) << c.what;
    // The check goes one way. A smaller block may land on a 2 MiB boundary by chance, so nothing
    // is claimed about its address beyond the small alignment.
    if (c.huge) {
        EXPECT_EQ(addr(v.data()) % kMiB2, 0u) << c.what;
        if (thp_present() && hugepage_enabled()) {
            EXPECT_TRUE(advised(v.data())) << c.what;
        }
    }
    // Samples the zero fill instead of reading all of it: for 3145728 bytes a stride of 4093 makes
    // 769 probes. The last element is checked separately because the stride can step over it.
    for (std::size_t k = 0; k < c.count; k += 4093) ASSERT_EQ(v[k], T{}) << c.what;
    EXPECT_EQ(v[c.count - 1], T{});
}

TEST(HugeVector, BlocksOfTwoMebibytesAndMoreAreHugePageAligned) {
    // Pairs sit on both sides of the limit: 262144 doubles are 2097152 bytes, 262143 are 2097144.
    // The limit is therefore shown to be in bytes, whatever the element type.
    const AlignCase cases[] = {
        {"524288 floats (2 MiB)", sizeof(float), 524288, true},
        {"524287 floats", sizeof(float), 524287, false},
        {"262144 doubles (2 MiB)", sizeof(double), 262144, true},
        {"262143 doubles", sizeof(double), 262143, false},
        {"2097152 bytes (2 MiB)", 1, 2097152, true},
        {"2097151 bytes", 1, 2097151, false},
        {"3 MiB of bytes", 1, 3 * 1048576, true},
        {"one byte", 1, 1, false},
    };
    for (const AlignCase& c : cases) {
        switch (c.elem_size) {
            case sizeof(float): check_alignment<float>(c); break;
            case sizeof(double): check_alignment<double>(c); break;
            default: check_alignment<std::uint8_t>(c); break;
        }
    }
}

// ------------------------------------------------------- resize and assign

TEST(HugeVector, StartsEmptyWithoutABlock) {
    // No block exists until the first growth, so begin and end are both null and still compare
    // equal.
    HugeVector<double> v;
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.begin(), v.end());
}

// Sizes run 100, 10, 60 within one block. Elements 10 to 59 held 10.5 to 59.5 before the shrink,
// so reading 0 there shows that regrowth clears them and that the shrink did not have to.
TEST(HugeVector, ShrinkKeepsCapacityAndContentsRegrowthZeroFills) {
    HugeVector<float> v;
    v.resize(100);
    for (std::size_t k = 0; k < 100; ++k) v[k] = static_cast<float>(k) + 0.5f;
    const float* block = v.data();
    v.resize(10);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.capacity(), 100u);
    EXPECT_EQ(v.data(), block);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(v[k], static_cast<float>(k) + 0.5f);
    // Growing back within the capacity writes zeros over the stale values.
    v.resize(60);
    EXPECT_EQ(v.data(), block);
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(v[k], static_cast<float>(k) + 0.5f);
    for (std::size_t k = 10; k < 60; ++k) EXPECT_EQ(v[k], 0.0f) << k;
    EXPECT_EQ(v.end() - v.begin(), 60);
}

TEST(HugeVector, GrowthPastCapacityAtLeastDoublesAndMovesTheContents) {
    // Growth is at least max(request, 2 * capacity): 1001 asks for 2000 or more, 2001 for 4000 or
    // more, while 50000 exceeds the doubled capacity. The comparison is "at least", so a larger
    // capacity passes too.
    struct Step { std::size_t to, min_capacity; };
    // From 1000 elements: one more at least doubles; a far bigger request is met exactly.
    const Step steps[] = {{1000, 1000}, {1001, 2000}, {2000, 2000}, {2001, 4000}, {50000, 50000}};
    HugeVector<std::uint8_t> v;
    // Number of leading elements that carry the pattern k * 7 + 1. The pattern repeats only every
    // 256 elements, so contents shifted by a smaller distance after a move would show.
    std::size_t filled = 0;
    for (const Step& s : steps) {
        v.resize(s.to);
        EXPECT_EQ(v.size(), s.to);
        EXPECT_GE(v.capacity(), s.min_capacity) << "resize to " << s.to;
        for (std::size_t k = 0; k < filled; ++k)
            ASSERT_EQ(v[k], static_cast<std::uint8_t>(k * 7 + 1)) << "resize to " << s.to;
        // New elements must read 0 before they get the pattern; the next step then expects the
        // whole range to survive its resize.
        for (std::size_t k = filled; k < s.to; ++k) {
            ASSERT_EQ(v[k], 0u);
            v[k] = static_cast<std::uint8_t>(k * 7 + 1);
        }
        filled = s.to;
    }
}

TEST(HugeVector, AssignAllocatesExactlyWhenItGrowsAndReusesOtherwise) {
    HugeVector<double> v;
    // Starts from a non-empty vector so that the growth is not the first one: 3 to 1000 must still
    // give a capacity of exactly 1000.
    v.resize(3);
    v.assign(1000, 2.5);
    EXPECT_EQ(v.size(), 1000u);
    EXPECT_EQ(v.capacity(), 1000u);
    for (double x : v) ASSERT_EQ(x, 2.5);
    const double* block = v.data();
    v.assign(10, -1.0);
    EXPECT_EQ(v.size(), 10u);
    EXPECT_EQ(v.capacity(), 1000u);
    EXPECT_EQ(v.data(), block);
    for (double x : v) EXPECT_EQ(x, -1.0);
    // Back to the full 1000 within the old capacity: the same block is refilled with no
    // allocation, after the size had dropped to 10.
    v.assign(1000, 4.0);
    EXPECT_EQ(v.data(), block);
    for (double x : v) ASSERT_EQ(x, 4.0);
}

// Scratch growth writes nothing: within the capacity the stale values stay,
// past it the block is new (huge-page rule included) and the size is set.
TEST(HugeVector, GrowScratchSizesWithoutWriting) {
    HugeVector<double> v;
    v.resize(100);
    for (std::size_t k = 0; k < 100; ++k) v[k] = static_cast<double>(k);
    // The size drops to 10 but elements 10 to 99 stay in the block, which lets the next growth to
    // 60 prove that it wrote nothing over them.
    v.resize(10);
    const double* block = v.data();
    v.grow_scratch(60);
    EXPECT_EQ(v.size(), 60u);
    EXPECT_EQ(v.data(), block);
    for (std::size_t k = 0; k < 60; ++k) ASSERT_EQ(v[k], static_cast<double>(k)) << k;
    v.grow_scratch(20);  // never shrinks
    EXPECT_EQ(v.size(), 60u);
    // Past the capacity of 100 only size and capacity are checked, since the contents of scratch
    // memory carry no promise.
    v.grow_scratch(5000);
    EXPECT_EQ(v.size(), 5000u);
    EXPECT_GE(v.capacity(), 5000u);
    v.grow_scratch(kHugePageBytes / sizeof(double));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kHugePageBytes, 0u);
    EXPECT_THROW(v.grow_scratch(HugeVector<double>::max_size() + 1), std::length_error);
    // The refused request must leave the size of the last successful growth.
    EXPECT_EQ(v.size(), kHugePageBytes / sizeof(double));
}

TEST(HugeVector, RequestsBeyondMaxSizeThrowLengthErrorAndChangeNothing) {
    // The unchanged data pointer shows that the length check comes before any allocation or
    // release, and v[3] shows that assign wrote no element before throwing.
    HugeVector<double> v;
    v.resize(4);
    v[3] = 9.0;
    const double* block = v.data();
    EXPECT_THROW(v.resize(HugeVector<double>::max_size() + 1), std::length_error);
    EXPECT_THROW(v.assign(HugeVector<double>::max_size() + 1, 1.0), std::length_error);
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v[3], 9.0);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a predefined macro.
#define ULMORA_SKIP_HUGE_REQUESTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces it through __has_feature. The query sits in a nested #if because a preprocessor
// without that operator could not parse it in the same condition as the defined test.
#define ULMORA_SKIP_HUGE_REQUESTS 1
#endif
#endif

TEST(HugeVector, FailedAllocationKeepsTheOldBlockAndContents) {
#ifdef ULMORA_SKIP_HUGE_REQUESTS
    GTEST_SKIP() << "the address sanitizer aborts on impossible allocation sizes";
#else
    HugeVector<float> v;
    v.resize(8);
    for (std::size_t k = 0; k < 8; ++k) v[k] = static_cast<float>(k);
    const float* block = v.data();
    // Below max_size, far beyond any address space.
    const std::size_t impossible = HugeVector<float>::max_size() / 2;
    // Half of max_size passes the length check, so the error must come from the allocation itself:
    // bad_alloc, not length_error.
    EXPECT_THROW(v.resize(impossible), std::bad_alloc);
    // assign has to obtain the new block before it touches the old one; otherwise the loop below
    // would find 1.0f or a changed size.
    EXPECT_THROW(v.assign(impossible, 1.0f), std::bad_alloc);
    EXPECT_EQ(v.data(), block);
    EXPECT_EQ(v.size(), 8u);
    EXPECT_EQ(v.capacity(), 8u);
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(v[k], static_cast<float>(k));
#endif
}

TEST(HugeVector, MoveHandsOverTheBlock) {
    HugeVector<float> a;
    a.resize(5);
    a[4] = 3.0f;
    const float* block = a.data();
    HugeVector<float> b(std::move(a));
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.size(), 5u);
    // The source must be left empty and without a block, or two vectors would own the same memory.
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0u);
    HugeVector<float> c;
    // The target already owns a block of 2, so this covers assignment over existing contents. c[4]
    // is readable afterwards only because the size of 5 moved along with the block.
    c.resize(2);
    c = std::move(b);
    EXPECT_EQ(c.data(), block);
    EXPECT_EQ(c[4], 3.0f);
    EXPECT_EQ(b.capacity(), 0u);
}

// --------------------------------------------------------------- workspace

// Every buffer of a workspace in declaration order, with its size and capacity.
struct BufferView {
    // Address of the vector object inside the workspace, not of its heap block, which is null
    // while the buffer is empty.
    const void* address;
    std::size_t size, capacity;
};

// The order of the add calls matters: check_fresh_workspace expects strictly rising addresses, so
// a new workspace member needs its call at its declared place and a higher expected count.
template <class T>
std::vector<BufferView> buffers(const DpWorkspace<T>& w) {
    std::vector<BufferView> out;
    auto add = [&out](const auto& v) { out.push_back({&v, v.size(), v.capacity()}); };
    add(w.h), add(w.vm), add(w.vx), add(w.vy);
    add(w.alpha), add(w.beta), add(w.alpha_m), add(w.alpha_x), add(w.alpha_y);
    add(w.beta_m), add(w.beta_x), add(w.beta_y);
    add(w.query_profile), add(w.row_profile);
    for (const auto& s : w.kernel_scratch) add(s);
    add(w.ptr_m), add(w.ptr_x), add(w.ptr_y);
    add(w.cur_m), add(w.cur_x), add(w.cur_y), add(w.prev_m), add(w.prev_x), add(w.prev_y);
    add(w.hb_rows), add(w.hb_bwd), add(w.hb_fwd), add(w.hb_leaf_ptr);
    for (const auto& s : w.hb_kernel_scratch) add(s);
    add(w.hb_ramp), add(w.soft_rows), add(w.soft_profile), add(w.row_exp), add(w.soft_letter_cols);
    return out;
}

template <class T>
void check_fresh_workspace() {
    DpWorkspace<T> w;
    const auto all = buffers(w);
    // 32 buffers are named one by one and the two scratch arrays supply the other 5. The exact
    // count makes a change in either array's length show up here.
    ASSERT_EQ(all.size(), 37u);
    for (std::size_t k = 0; k < all.size(); ++k) {
        EXPECT_EQ(all[k].capacity, 0u) << "buffer " << k;
        if (k > 0) {
            // Strictly rising addresses prove the order and also that no buffer is listed twice.
            EXPECT_LT(addr(all[k - 1].address), addr(all[k].address)) << "buffer " << k;
        }
    }
}

TEST(DpWorkspace, StartsWithEveryBufferEmptyInDeclaredOrder) {
    check_fresh_workspace<float>();
    check_fresh_workspace<double>();
}

TEST(DpWorkspace, SmallerPairAfterALargeOneAllocatesNothing) {
    DpWorkspace<float> w;
    // Element counts for the tables, the per-row scratch and the profile of one pair.
    struct Use { std::size_t cells, row, profile; };
    auto run_pair = [&w](const Use& u) {
        // What a fill would do: grow when short, else reuse as is.
        if (w.vm.size() < u.cells) w.vm.resize(u.cells);
        // Growing only when short leaves the size at the largest pair seen, while soft_profile is
        // assigned to the exact length each time; the final size checks rely on this difference.
        if (w.ptr_m.size() < u.cells) w.ptr_m.resize(u.cells);
        if (w.kernel_scratch[2].size() < u.row) w.kernel_scratch[2].resize(u.row);
        if (w.hb_kernel_scratch[1].size() < u.row) w.hb_kernel_scratch[1].resize(u.row);
        w.soft_profile.assign(u.profile, 1.0);
    };
    run_pair({1u << 20, 4096, 8192});
    const auto before = buffers(w);
    // Capacities alone would miss a block replaced by another of equal size, so the addresses of
    // the five used buffers are kept as well.
    const void* blocks[] = {w.vm.data(), w.ptr_m.data(), w.kernel_scratch[2].data(),
                            w.hb_kernel_scratch[1].data(), w.soft_profile.data()};
    run_pair({1000, 30, 100});
    const auto after = buffers(w);
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(after[k].capacity, before[k].capacity) << "buffer " << k;
    const void* now[] = {w.vm.data(), w.ptr_m.data(), w.kernel_scratch[2].data(),
                         w.hb_kernel_scratch[1].data(), w.soft_profile.data()};
    for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(now[k], blocks[k]) << k;
    EXPECT_EQ(w.soft_profile.size(), 100u);
    EXPECT_EQ(w.vm.size(), std::size_t{1} << 20);
}

// ------------------------------------------------------- huge-page switch

// Sets or unsets an environment variable for one scope.
class EnvOverride {
public:
    // The old value is copied into a string because setenv may invalidate the pointer that getenv
    // returned. A null value means "unset" for the duration of the scope.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // An empty optional means the variable did not exist, which differs from an existing empty
    // value; the first is unset again, the second is set back to "".
    ~EnvOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    // Not copied, so the name must outlive the object; the use below passes a literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Runs in this process with its own ULMORA_HUGEPAGE; the switch test below
// starts it in fresh processes, where the variable has not been read yet.
TEST(HugePageSwitch, LargeBlocksFollowThisProcessSetting) {
    if (!thp_present()) GTEST_SKIP() << "no transparent huge page support";
    const char* env = std::getenv("ULMORA_HUGEPAGE");
    // Only a first character of '0' turns the advice off: "0" and "0x" do, while "" starts with
    // the terminator and leaves it on.
    const bool want = env == nullptr || env[0] != '0';
    if (!any_mapping_advised()) {
        HugeVector<float> small;
        small.resize(524287);
        EXPECT_EQ(addr(small.data()) % kSmallBlockAlignment, 0u);
        EXPECT_FALSE(advised(small.data())) << "a block under 2 MiB is never advised";
    }
    HugeVector<float> big;
    big.resize(524288);
    EXPECT_EQ(addr(big.data()) % kMiB2, 0u) << "alignment does not depend on the switch";
    EXPECT_EQ(advised(big.data()), want);
    EXPECT_EQ(hugepage_enabled(), want);
    // The parent test searches the child's output for this exact wording, so both places must
    // change together.
    std::cout << "hugepage advice: " << (advised(big.data()) ? "on" : "off") << std::endl;

    // The variable was read once; changing it now changes nothing.
    EnvOverride flipped("ULMORA_HUGEPAGE", want ? "0" : "1");
    HugeVector<double> later;
    // 786432 doubles are 6 MiB, a new block allocated after the variable was flipped, yet it must
    // follow the setting read earlier.
    later.resize(3 * 262144);
    EXPECT_EQ(addr(later.data()) % kMiB2, 0u);
    EXPECT_EQ(advised(later.data()), want);
    EXPECT_EQ(hugepage_enabled(), want);
}

struct ChildRun {
    // Raw waitpid status, to be taken apart with WIFEXITED and WEXITSTATUS; output holds stdout
    // and stderr together.
    int status;
    std::string output;
};

// Re-executes this test binary with one test selected and ULMORA_HUGEPAGE set
// to `value` (unset when null).
ChildRun run_self(const std::string& filter, const char* value) {
    char exe[4096];
    // readlink does not terminate the string, so one byte of the buffer is held back for the zero
    // added below.
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) throw std::runtime_error("cannot read /proc/self/exe");
    exe[len] = '\0';
    // Build everything before fork: the child only rewires descriptors and execs.
    std::vector<std::string> env_strings;
    // Drops an inherited setting so that the child cannot see two entries of the same name. The 16
    // characters include '=', so variables with longer names are kept.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ULMORA_HUGEPAGE=", 16) != 0) env_strings.emplace_back(*e);
    if (value) env_strings.push_back(std::string("ULMORA_HUGEPAGE=") + value);
    std::vector<char*> envp;
    // Pointers are taken only after env_strings is complete, because a push_back could move the
    // strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string filter_arg = "--gtest_filter=" + filter;
    char* argv[] = {exe, filter_arg.data(), nullptr};

    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child both output streams go to the pipe. execve returns only on failure; _exit(127)
    // then ends the child without running exit handlers or flushing copied stream buffers, and the
    // parent sees status 127.
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execve(exe, argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    ChildRun run{0, {}};
    char buf[4096];
    // Draining comes before waitpid: a child with more output than the pipe holds would block on
    // write while the parent waited for it. The loop ends once no write end is open, which is why
    // the parent closed its own first.
    for (ssize_t got; (got = ::read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, got);
    ::close(fds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

TEST(HugePageSwitch, ReadFromTheEnvironmentOncePerProcess) {
    if (!thp_present()) GTEST_SKIP() << "no transparent huge page support";
    struct Case { const char* value; bool advice; };
    // Each case needs a process of its own. Null leaves the variable unset, which is a different
    // case from "", although both expect the advice to be on.
    const Case cases[] = {{nullptr, true}, {"0", false}, {"0x", false}, {"", true}, {"1", true}};
    for (const Case& c : cases) {
        const std::string label = c.value ? std::string("\"") + c.value + "\"" : "unset";
        const ChildRun run = run_self("HugePageSwitch.LargeBlocksFollowThisProcessSetting", c.value);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << "ULMORA_HUGEPAGE " << label << ":\n" << run.output;
        // Exit status 0 is not enough: a filter that matches no test and a skipped test also exit
        // with 0. These two checks require that one test ran to its end.
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("[  SKIPPED ]"), std::string::npos) << run.output;
        const std::string seen = c.advice ? "hugepage advice: on" : "hugepage advice: off";
        EXPECT_NE(run.output.find(seen), std::string::npos)
            << "ULMORA_HUGEPAGE " << label << ":\n" << run.output;
    }
}

}  // namespace
}  // namespace ulmora
