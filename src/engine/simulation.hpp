#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/frame.hpp"
#include "model/history.hpp"
#include "model/parameters.hpp"
#include "model/random.hpp"
#include "neighbours/grid.hpp"
#include "neighbours/kdtree.hpp"
#include "parallel/worker_pool.hpp"

namespace murmurex {

class GridForcePass;

// Start conditions: one row per agent, columns X, Y, VX, VY.
using StartConditions = Eigen::Matrix<double, Eigen::Dynamic, 4>;

// One flocking simulation: parameters, the delay ring of frames, the KD-tree,
// the force buffers and the random engine. Every buffer is sized once here;
// a step allocates nothing.
class Simulation2d {
public:
    // Throws std::invalid_argument for parameter sets that would put the ring
    // outside its storage or need more than the machine's memory (checked
    // before anything is allocated),
    // std::runtime_error for a start matrix whose row count is not kN_BIRDS,
    // std::bad_alloc when the buffers cannot be allocated.
    Simulation2d(const Parameters& parameters, const MT19937& engine,
                 const std::optional<StartConditions>& start_conditions = std::nullopt);

    Simulation2d(const Simulation2d&) = delete;
    Simulation2d& operator=(const Simulation2d&) = delete;

    // One time step, then the ring advance. Throws std::invalid_argument,
    // changing nothing, when kM is not in 1 ... kN_BIRDS - 1.
    void update();
    // `steps` updates, asking `keep_going()` between steps; returns the number
    // of steps done (fewer than `steps` only when keep_going() said false).
    // Checks kM first, as update() does, and changes nothing when it throws.
    std::int64_t advance(std::int64_t steps, const std::function<bool()>& keep_going);
    // One time step on the calling thread; the ring stays where it was.
    void step();
    // The delay ring (model/history.cpp).
    void advance_history();
    // Worker threads for the per-agent work of `advance`; 1 runs it on the
    // calling thread. Creating them allocates, so this is never called by a step.
    void set_worker_threads(int count);

    // The KD-tree (neighbours/kdtree_*.cpp).
    void build_tree(const PositionsView& positions);
    void query_knn(std::int32_t agent);
    // Preorder dump of the subtree at `node` to std::cout; -1 prints nothing.
    // The caller guarantees `node` names a node of the current tree.
    void print_tree(std::int32_t node, std::int32_t indent) const;
    // Same output, with `keep_going()` asked before every line and between
    // blocks of a long indentation; printing stops at the first false.
    void print_tree(std::int32_t node, std::int32_t indent,
                    const std::function<bool()>& keep_going) const;
    // Whether `node` names a node of the last build (and a build happened).
    bool has_node(std::int32_t node) const;
    // Makes the tree of the last step available to print_tree: built from the
    // grid's copy of that step's delayed positions when the step did not need it.
    void ensure_tree();

    // The uniform grid (neighbours/grid_build.cpp): sorts the delayed frame
    // into cells, shared among `team` when one is given. False when a grid
    // cannot serve this frame (non-finite or overflowing coordinates, all
    // agents on one point, or cells too crowded to pay): the tree serves it.
    bool build_grid(WorkerPool* team = nullptr);

    // The reference force pass (dynamics/forces.cpp): one tree query per
    // agent, in tree order. The tree must have been built over X and Y of `delayed`.
    void compute_forces(const StateFrame& delayed, const double* status);
    // One agent's force from a tree query, written into `forces`.
    void force_from_tree(std::int32_t agent, const StateFrame& delayed, const double* status);
    // Roles (dynamics/roles.cpp): followers, then leaders.
    void update_roles();
    // Integration (dynamics/integrate.cpp), shared among `team` when one is given.
    void integrate(WorkerPool* team = nullptr);

    std::int32_t frame_capacity() const { return capacity_; }
    // Agents whose neighbours the last step took from the tree search.
    std::int32_t tree_searched() const { return tree_searched_; }

    // The engine's state, in a fixed order: the order is part of the engine's
    // interface (snapshots, the bindings and the tests know these members by
    // name and meaning), so new members go after these, never between them.
    Parameters params;
    HistoryBuffer state_buffer{nullptr, 0, 0};
    HistoryBuffer timer_buffer{nullptr, 0, 0};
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

    // Set by the binding while `advance` runs without the interpreter lock;
    // read and written only with the lock held.
    bool busy = false;

private:
    // The step, top-down (simulation.cpp), with a team for the parts worth one.
    void step_with(WorkerPool* pool);
    // The tree over X and Y of the delayed frame.
    void build_delayed_tree();
    // The step's force pass over either search (dynamics/force_pass.cpp): the
    // grid's kernel over all agents, then the tree for the agents it deferred;
    // or the tree for all.
    GridForcePass grid_force_pass();
    void forces_for_deferred(std::int32_t deferred);
    void tree_force_pass();
    // The two halves of update_roles: followers (the random draws) and leaders
    // (which need the force pass's nearest neighbour).
    void update_follower_roles();
    void update_leader_roles();
    void integrate_range(std::int32_t begin, std::int32_t end);
    // Per-member scratch of the grid: the kernel's rows and the build's band
    // counts (parallel/worker_threads.cpp).
    void size_fast_scratch(int members);
    GridBuffers grid_buffers();

    enum class TreeSource { kNone, kGrid, kBuilt };

    // The grid of the last build_grid.
    GridShape grid_;
    // Where print_tree's tree comes from after the last step.
    TreeSource tree_source_ = TreeSource::kNone;
    std::int32_t tree_searched_ = 0;
    // Per-thread neighbour lists of the grid search: kept entries each.
    std::int32_t fast_keep_ = 0;
    // Elements between two threads' rows: a cache line of gap keeps the rows,
    // written for every candidate, off each other's lines.
    std::size_t fast_stride_ = 0;
    // By agent id: the keep-th squared distance of the last grid search.
    std::vector<double> neighbour_radius2_;
    std::vector<double> fast_dist2_;
    std::vector<std::int32_t> fast_slot_;
    // By member, then band: how many agents of the member's share lie in
    // the band, for a team's grid build.
    std::vector<std::int32_t> band_counts_;
    std::unique_ptr<WorkerPool> workers_;
    // The team size last asked for: the OS may have started fewer, and asking
    // again for the same number must not start threads on every call.
    int worker_request_ = 1;
    // What state_buffer and timer_buffer view.
    ZeroedBlock state_storage_;
    ZeroedBlock timer_storage_;

    std::int32_t capacity_ = 0;  // frame capacity C of both history buffers
    bool tree_built_ = false;    // node arrays hold no tree before the first build
};

inline GridBuffers Simulation2d::grid_buffers() {
    GridBuffers grid;
    grid.cell_start = node_left.data();
    grid.agent_cell = node_right.data();
    grid.xs = sorted_points.col(0).data();
    grid.ys = sorted_points.col(1).data();
    grid.ids = point_order.data();
    grid.vxs = scratch_x.data();
    grid.vys = scratch_y.data();
    grid.sorted_status = force_rows.col(0).data();
    grid.sorted_radius2 = force_rows.col(1).data();
    grid.positions_by_id = split_value.data();
    grid.by_band = visit_stack.data();
    return grid;
}

// Checks what construction needs of a parameter set and returns the frame
// capacity C = trunc(kDELAY / kTIMESTEP) + 1. Throws std::invalid_argument
// naming the field, the allowed range and the value given, or, for a
// simulation larger than the machine's memory and swap, the sizes.
std::int32_t checked_frame_capacity(const Parameters& params);

// Throws std::invalid_argument unless 1 <= kM <= kN_BIRDS - 1.
void check_neighbour_count(const Parameters& params);

}  // namespace murmurex
