#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "frame.hpp"
#include "parameters.hpp"
#include "random.hpp"

namespace murmurex {

// Start conditions: one row per agent, columns X, Y, VX, VY.
using StartConditions = Eigen::Matrix<double, Eigen::Dynamic, 4>;

// Positions handed to the tree build: N rows, X then Y, any column stride.
using PositionsView =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 2>, 0, Eigen::OuterStride<>>;

// A pending node of the tree build: node id, first tree position, one past the last.
struct BuildEntry {
    std::int32_t node;
    std::int32_t begin;
    std::int32_t end;
};

inline constexpr std::int32_t kLeafSize = 16;
inline constexpr std::int32_t kSampleSize = 30;
inline constexpr std::size_t kBuildStackReserve = 120;
// 1 / 1.01^2: a far side is skipped only when the split line lies at least
// about 1.01 times the current K-th distance away.
inline constexpr double kPruneFactor = 0.9802960494069208;

// One flocking simulation: parameters, the delay ring of frames, the KD-tree,
// the force buffers and the random engine. Every buffer is sized once here;
// a step allocates nothing.
class Simulation2d {
public:
    // Throws std::invalid_argument for parameter sets that would put the ring
    // outside its storage (checked before anything is allocated),
    // std::runtime_error for a start matrix whose row count is not kN_BIRDS,
    // std::bad_alloc when the buffers cannot be allocated.
    Simulation2d(const Parameters& parameters, const MT19937& engine,
                 const std::optional<StartConditions>& start_conditions = std::nullopt);

    Simulation2d(const Simulation2d&) = delete;
    Simulation2d& operator=(const Simulation2d&) = delete;

    // One time step, then the ring advance. Throws std::invalid_argument,
    // changing nothing, when kM is not in 1 ... kN_BIRDS - 1.
    void update();
    void step();
    void advance_history();

    void build_tree(const PositionsView& positions);
    void query_knn(std::int32_t agent);
    // Preorder dump of the subtree at `node` to std::cout; -1 prints nothing.
    // The caller guarantees `node` names a node of the current tree.
    void print_tree(std::int32_t node, std::int32_t indent) const;
    // Whether `node` names a node of the last build (and a build happened).
    bool has_node(std::int32_t node) const;

    void compute_forces(const StateFrame& delayed, const double* status);
    void update_roles();
    void integrate();

    std::int32_t frame_capacity() const { return capacity_; }

    // Members in their documented order.
    Parameters params;
    Eigen::MatrixXd state_buffer;
    Eigen::MatrixXd timer_buffer;
    StateFrame current_state;
    StateFrame next_state;
    TimerFrame current_timers;
    TimerFrame next_timers;
    Eigen::Matrix<double, Eigen::Dynamic, 2> sorted_points;
    Eigen::Matrix<double, Eigen::Dynamic, 2> force_rows;
    std::vector<std::int32_t> point_order;
    std::vector<std::int32_t> node_left;
    std::vector<std::int32_t> node_right;
    std::vector<std::int32_t> visit_stack;
    std::vector<std::int32_t> point_slot;
    Eigen::VectorXd nearest_index;
    Eigen::Matrix<double, Eigen::Dynamic, 3> forces;
    std::vector<double> split_value;
    std::vector<std::uint8_t> split_dim;
    std::array<double, kLeafSize> leaf_dist2{};
    std::vector<std::int32_t> knn_slot;
    std::vector<double> knn_dist2;
    std::vector<double> scratch_x;
    std::vector<double> scratch_y;
    std::vector<BuildEntry> build_stack;
    MT19937 rng;
    double turn_probability = 0.0;
    double worst_dist2 = 0.0;
    std::int32_t current_slot = 0;
    std::int32_t ticker = 0;

private:
    std::int32_t capacity_ = 0;  // frame capacity C of both history buffers
    bool tree_built_ = false;    // node arrays hold no tree before the first build
};

// Checks what construction needs of a parameter set and returns the frame
// capacity C = trunc(kDELAY / kTIMESTEP) + 1. Throws std::invalid_argument
// naming the field, the allowed range and the value given.
std::int32_t checked_frame_capacity(const Parameters& params);

// Throws std::invalid_argument unless 1 <= kM <= kN_BIRDS - 1.
void check_neighbour_count(const Parameters& params);

}  // namespace murmurex
