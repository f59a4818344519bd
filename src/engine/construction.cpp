#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/format.hpp"
#include "simulation.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace murmurex {

namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Bytes of one agent in one history frame: five state columns and two timers.
constexpr double kFrameBytesPerAgent = 7 * sizeof(double);
// Bytes of one agent in the tree, force and scratch arrays.
constexpr double kWorkBytesPerAgent = 126;

// Sizes an N x cols buffer over fresh zeroed storage, refusing element counts
// that overflow before asking the system.
void size_buffer(ZeroedBlock& storage, HistoryBuffer& buffer, std::int64_t rows,
                 std::int64_t cols) {
    const std::int64_t limit =
        std::numeric_limits<std::int64_t>::max() / static_cast<std::int64_t>(sizeof(double));
    if (rows != 0 && cols != 0 && rows > limit / cols) throw std::bad_alloc();
    storage = ZeroedBlock(static_cast<std::size_t>(rows * cols));
    new (&buffer) HistoryBuffer(storage.data(), rows, cols);
}

// Memory and swap of the machine in bytes; infinity when the system does not say.
double machine_bytes() {
#if defined(__linux__)
    struct sysinfo info{};
    if (sysinfo(&info) == 0) {
        return (static_cast<double>(info.totalram) + static_cast<double>(info.totalswap)) *
               static_cast<double>(info.mem_unit);
    }
#endif
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
    return std::numeric_limits<double>::infinity();
}

// "2.4 TB", "812 MB": three figures, decimal units.
std::string format_bytes(double bytes) {
    const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB"};
    int unit = 0;
    while (bytes >= 999.5 && unit < 7) {
        bytes /= 1000.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.3g %s", bytes, units[unit]);
    return text;
}

}  // namespace

std::int32_t checked_frame_capacity(const Parameters& params) {
    // In dependency order, so that the message names the field that is wrong
    // rather than one whose allowed range another field has emptied.
    if (params.kN_BIRDS < 1) {
        throw std::invalid_argument("kN_BIRDS must be between 1 and 2147483647, got " +
                                    std::to_string(params.kN_BIRDS));
    }
    if (!(params.kTIMESTEP > 0.0) || !std::isfinite(params.kTIMESTEP)) {
        throw std::invalid_argument("kTIMESTEP must be a finite number greater than 0, got " +
                                    format_number(params.kTIMESTEP));
    }
    if (!std::isfinite(params.kDELAY)) {
        throw std::invalid_argument("kDELAY must be a finite number, got " +
                                    format_number(params.kDELAY));
    }
    // The quotient sizes the history: it must truncate to at least 1 (one
    // delayed frame; kDELAY >= kTIMESTEP exactly when it does) and to an int32
    // whose successor, the capacity, is still an int32.
    const double quotient = params.kDELAY / params.kTIMESTEP;
    if (!(quotient >= 1.0)) {
        throw std::invalid_argument("kDELAY must be at least kTIMESTEP (" +
                                    format_number(params.kTIMESTEP) +
                                    ") so that the delay spans a whole step, got " +
                                    format_number(params.kDELAY));
    }
    if (!(quotient < static_cast<double>(kInt32Max))) {
        throw std::invalid_argument(
            "kDELAY / kTIMESTEP must be below 2147483647, got " + format_number(quotient) +
            " (kDELAY = " + format_number(params.kDELAY) +
            ", kTIMESTEP = " + format_number(params.kTIMESTEP) + ")");
    }
    const auto delay_steps = static_cast<std::int32_t>(quotient);
    if (params.kBUFFER_CYCLES < 1 || params.kBUFFER_CYCLES > delay_steps) {
        throw std::invalid_argument("kBUFFER_CYCLES must be between 1 and " +
                                    std::to_string(delay_steps) +
                                    " (trunc(kDELAY / kTIMESTEP)), got " +
                                    std::to_string(params.kBUFFER_CYCLES));
    }
    const std::int32_t capacity = delay_steps + 1;
    // The history is reserved whole, though only the ring's frames are ever
    // written: a simulation the machine could not hold is refused here, with
    // its sizes, rather than by the allocator. In doubles, which cannot overflow.
    const double needed = static_cast<double>(params.kN_BIRDS) *
                          (kFrameBytesPerAgent * static_cast<double>(capacity) + kWorkBytesPerAgent);
    const double available = machine_bytes();
    if (needed > available) {
        throw std::invalid_argument(
            "kN_BIRDS = " + std::to_string(params.kN_BIRDS) + " with a history of " +
            std::to_string(capacity) + " frames (trunc(kDELAY / kTIMESTEP) + 1) needs " +
            format_bytes(needed) + ", more than the " + format_bytes(available) +
            " of memory and swap of this machine");
    }
    return capacity;
}

void check_neighbour_count(const Parameters& params) {
    if (params.kM < 1 || params.kM > params.kN_BIRDS - 1) {
        throw std::invalid_argument("kM must be between 1 and " +
                                    std::to_string(params.kN_BIRDS - 1) +
                                    " (kN_BIRDS - 1), got " + std::to_string(params.kM));
    }
}

Simulation2d::Simulation2d(const Parameters& parameters, const MT19937& engine,
                           const std::optional<StartConditions>& start_conditions)
    : params(parameters), rng(engine), capacity_(checked_frame_capacity(parameters)) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t frames = params.kBUFFER_CYCLES + 1;

    size_buffer(state_storage_, state_buffer, n, 5 * static_cast<std::int64_t>(capacity_));
    size_buffer(timer_storage_, timer_buffer, n, 2 * static_cast<std::int64_t>(capacity_));
    current_state = next_state = StateFrame{state_buffer.data(), n};
    current_timers = next_timers = TimerFrame{timer_buffer.data(), n};

    turn_probability = (params.kPROBABILITY / params.kTIMESTEP) * params.kTIMESTEP;
    current_slot = 0;

    Eigen::Matrix<double, Eigen::Dynamic, 2> start_positions;
    Eigen::Matrix<double, Eigen::Dynamic, 2> start_velocities;
    if (start_conditions) {
        if (start_conditions->rows() != n) {
            throw std::runtime_error("Initial conditions row count must match kN_BIRDS");
        }
        start_positions = start_conditions->leftCols<2>();
        start_velocities = start_conditions->rightCols<2>();
    } else {
        const double box = static_cast<double>(params.kBOX_SIZE);
        const double hi = 0.5 * box;
        const double lo = 0.5 * -box;
        start_positions.resize(n, 2);
        for (std::int32_t i = 0; i < n; ++i) {
            start_positions(i, 0) = rng.draw_uniform(lo, hi);
            start_positions(i, 1) = rng.draw_uniform(lo, hi);
        }
        start_velocities.setZero(n, 2);
    }

    // Work arrays of the tree, the query and the forces. K-sized arrays are
    // clamped to 0 ... N: a kM outside 1 ... N - 1 is refused before any step,
    // so only its in-range part could ever be used.
    const std::size_t agents = static_cast<std::size_t>(n);
    const std::size_t nodes = 2 * agents;
    const std::size_t neighbours =
        static_cast<std::size_t>(params.kM < 0 ? 0 : (params.kM > n ? n : params.kM));
    sorted_points.resize(n, 2);
    force_rows.resize(n, 2);
    point_order.resize(agents);
    node_left.resize(nodes);
    node_right.resize(nodes);
    visit_stack.resize(agents);
    point_slot.resize(agents);
    nearest_index.resize(n);
    forces.resize(n, 3);
    split_value.resize(nodes);
    split_dim.resize(nodes);
    knn_slot.resize(neighbours);
    knn_dist2.resize(neighbours);
    scratch_x.resize(agents);
    scratch_y.resize(agents);

    // Both buffers came zeroed from the system; only the ring's frames are
    // written, so the frames past it never take memory.
    for (std::int32_t k = 0; k < frames; ++k) {
        state_buffer.middleCols<2>(5 * static_cast<Eigen::Index>(k)) = start_positions;
        state_buffer.middleCols<2>(5 * static_cast<Eigen::Index>(k) + 2) = start_velocities;
    }

    next_state = StateFrame{state_buffer.data() + 5 * static_cast<std::ptrdiff_t>(n), n};
    next_timers = TimerFrame{timer_buffer.data() + 2 * static_cast<std::ptrdiff_t>(n), n};

    build_stack.reserve(kBuildStackReserve);
    size_fast_scratch(1);
    neighbour_radius2_.assign(agents, 0.0);
}

}  // namespace murmurex
