#include "batch/workers.h"

#include <sched.h>

#include <fstream>
#include <set>
#include <utility>

namespace ulmora {

namespace {

// Set once at load, before any call can run.
std::atomic<InterruptHook> interrupt_hook{nullptr};

// While the hook runs, what the thread's pass left in its state is set
// aside: the hook runs Python code (signal handlers), whose calls into the
// module are calls of their own. Their stop flags, their interrupts and
// their ISA level are theirs, and an interrupt that stops one of them must
// not reach the pass around it. The run is counted, so that a call refused
// during a running one can tell a handler run at a look from other Python
// code the running call ran.
class HookFrame {
public:
    explicit HookFrame(detail::RunnerState& state)
        : state_(state), stop_(state.stop), pin_(isa_level_pin()) {
        state.stop = nullptr;
        set_isa_level_pin(kNoIsaPin);
        ++state.hook_runs;
    }
    ~HookFrame() {
        --state_.hook_runs;
        state_.stop = stop_;
        set_isa_level_pin(pin_);
    }
    HookFrame(const HookFrame&) = delete;
    HookFrame& operator=(const HookFrame&) = delete;

private:
    detail::RunnerState& state_;
    std::atomic<bool>* stop_;
    int pin_;
};

}  // namespace

void set_interrupt_hook(InterruptHook hook) noexcept { interrupt_hook.store(hook); }

namespace detail {

RunnerState& runner_state() noexcept {
    thread_local RunnerState state;
    return state;
}

void poll_interrupt_hook() {
    RunnerState& state = runner_state();
    const InterruptHook hook = interrupt_hook.load(std::memory_order_relaxed);
    if (state.pass_thread || hook == nullptr) return;
    try {
        const HookFrame frame(state);
        hook();
    } catch (const Interrupted&) {
        if (state.stop != nullptr) state.stop->store(true);
        throw;
    }
}

}  // namespace detail

int interrupt_hook_runs() noexcept { return detail::runner_state().hook_runs; }

void interruption_point() {
    const detail::RunnerState& state = detail::runner_state();
    if (state.stop != nullptr && state.stop->load(std::memory_order_relaxed)) throw Interrupted();
    detail::poll_interrupt_hook();
}

std::int32_t rows_until_poll(std::int64_t cols) {
    interruption_point();
    const std::int64_t rows = kCellsPerPoll / (cols > kRowWork ? cols : kRowWork);
    return rows >= 1 ? static_cast<std::int32_t>(rows) : 1;
}

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    try {
        // 128 bytes: CPUs 0 to 1023, the glibc cpu_set_t.
        cpu_set_t mask;
        static_assert(sizeof(mask) == 128);
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof(mask), &mask) != 0) return {};
        for (int c = 0; c < 1024; ++c)
            if (CPU_ISSET(c, &mask)) cpus.push_back(c);
    } catch (...) {
        cpus.clear();
    }
    return cpus;
}

int count_physical_cores(const std::vector<int>& cpus, const std::string& sysfs_cpu_root) {
    try {
        std::set<std::pair<std::int32_t, std::int32_t>> cores;
        for (int c : cpus) {
            const std::string base = sysfs_cpu_root + "/cpu" + std::to_string(c) + "/topology/";
            // Both files are opened before either is read.
            std::ifstream package_file(base + "physical_package_id");
            std::ifstream core_file(base + "core_id");
            std::int32_t package = 0;
            std::int32_t core = 0;
            if (!(package_file >> package)) continue;
            if (!(core_file >> core)) continue;
            cores.emplace(package, core);
        }
        return static_cast<int>(cores.size());
    } catch (...) {
        return 0;
    }
}

int physical_core_count() {
    try {
        std::vector<int> cpus = allowed_cpus();
        if (cpus.empty()) {
            const unsigned h = std::thread::hardware_concurrency();
            for (unsigned c = 0; c < h; ++c) cpus.push_back(static_cast<int>(c));
        }
        return count_physical_cores(cpus, "/sys/devices/system/cpu");
    } catch (...) {
        return 0;
    }
}

namespace {

std::int32_t compute_default_thread_count() {
    // Hardware-thread siblings share one core's load and store units, and the
    // DP is stall-bound: one runner per physical core is the faster default.
    const int cores = physical_core_count();
    if (cores >= 1) return cores;
    const std::vector<int> cpus = allowed_cpus();
    if (!cpus.empty()) return static_cast<std::int32_t>(cpus.size());
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<std::int32_t>(h);
}

}  // namespace

std::int32_t default_thread_count() {
    static const std::int32_t cached = compute_default_thread_count();
    return cached;
}

}  // namespace ulmora
