#include "simulation.hpp"

namespace murmurex {

namespace {

// The x and y components side by side: both get the same operations in the
// same order, so a lane holds exactly the scalar result, and the compiler can
// use one vector instruction for the pair.
using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// One neighbour as the force sum reads it.
struct Neighbour {
    Pair position;
    Pair velocity;
};

// The model's coefficients of the force sum.
struct ForceTerms {
    double alpha;       // kALI / kM
    double attraction;  // kATT
    double repulsion;   // -kREP
    double epsilon;     // kEPSILON
};

ForceTerms force_terms(const Parameters& params) {
    return {params.kALI / static_cast<double>(params.kM), params.kATT, -params.kREP,
            params.kEPSILON};
}

// The force on an agent from its k_count nearest neighbours, `neighbour(k)`
// being the k-th: repulsion from every neighbour, plus alignment and
// attraction weighted by `follower` (0 for a leader, 1 for a follower).
template <typename NeighbourAt>
inline Pair neighbour_force(std::int32_t k_count, const ForceTerms& terms, Pair self_position,
                            Pair self_velocity, double follower, NeighbourAt&& neighbour) {
    Pair rep = {0.0, 0.0};
    Pair soc = {0.0, 0.0};
    for (std::int32_t k = 0; k < k_count; ++k) {
        const Neighbour other = neighbour(k);
        const Pair d = other.position - self_position;
        const Pair w = other.velocity - self_velocity;
        const Pair d2 = d * d;
        const double q = (d2[0] + d2[1]) + terms.epsilon;
        const Pair r = d / q;
        const Pair s = terms.alpha * w + terms.attraction * d;
        // The first term starts each sum (no 0.0 + term): this keeps -0.0.
        if (k == 0) {
            rep = r;
            soc = s;
        } else {
            rep = rep + r;
            soc = soc + s;
        }
    }
    return terms.repulsion * rep + follower * soc;
}

}  // namespace

void Simulation2d::compute_forces(const StateFrame& delayed, const double* status) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t k_count = params.kM;
    const ForceTerms terms = force_terms(params);
    const double* vx = delayed.col(kVX);
    const double* vy = delayed.col(kVY);
    const std::int32_t* order = point_order.data();
    const std::int32_t* slots = knn_slot.data();
    double* fx = force_rows.col(0).data();
    double* fy = force_rows.col(1).data();
    double* nearest = nearest_index.data();

    // Agents are taken in tree order: a query's result depends only on the
    // tree, and neighbouring queries then share their path and leaves in
    // cache. Positions and velocities are read in tree order too: the build
    // left exact copies of the positions in sorted_points, and the velocities
    // are copied into the scratch columns, which the build no longer needs.
    const double* px = sorted_points.col(0).data();
    const double* py = sorted_points.col(1).data();
    double* tvx = scratch_x.data();
    double* tvy = scratch_y.data();
    for (std::int32_t p = 0; p < n; ++p) {
        tvx[p] = vx[order[p]];
        tvy[p] = vy[order[p]];
    }

    for (std::int32_t i_slot = 0; i_slot < n; ++i_slot) {
        const std::int32_t i = order[i_slot];
        query_knn(i);
        nearest[i] = static_cast<double>(order[slots[0]]);
        const Pair f = neighbour_force(
            k_count, terms, Pair{px[i_slot], py[i_slot]}, Pair{tvx[i_slot], tvy[i_slot]},
            1.0 - status[i], [&](std::int32_t k) {
                const std::int32_t j = slots[k];
                return Neighbour{Pair{px[j], py[j]}, Pair{tvx[j], tvy[j]}};
            });
        fx[i] = f[0];
        fy[i] = f[1];
    }

    forces.col(0) = force_rows.col(0);
    forces.col(1) = force_rows.col(1);
    forces.col(2) = nearest_index;
}

void Simulation2d::force_from_tree(std::int32_t agent, const StateFrame& delayed,
                                   const double* status) {
    const ForceTerms terms = force_terms(params);
    const double* px = sorted_points.col(0).data();
    const double* py = sorted_points.col(1).data();
    const double* vx = delayed.col(kVX);
    const double* vy = delayed.col(kVY);
    const std::int32_t* order = point_order.data();
    const std::int32_t* slots = knn_slot.data();

    query_knn(agent);
    const std::int32_t self_slot = point_slot[agent];
    const Pair f = neighbour_force(
        params.kM, terms, Pair{px[self_slot], py[self_slot]}, Pair{vx[agent], vy[agent]},
        1.0 - status[agent], [&](std::int32_t k) {
            const std::int32_t j = slots[k];
            const std::int32_t id = order[j];
            return Neighbour{Pair{px[j], py[j]}, Pair{vx[id], vy[id]}};
        });
    forces(agent, 0) = f[0];
    forces(agent, 1) = f[1];
    forces(agent, 2) = static_cast<double>(order[slots[0]]);
}

}  // namespace murmurex
