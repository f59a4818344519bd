/*
 * Computes one force vector per agent from its kM nearest neighbours. For each agent, query_knn
 * fills knn_slot, point_order turns those slots into agent ids, and the ids index the delayed
 * state columns. Results gather in force_rows and nearest_index and are copied into the three
 * columns of forces at the end. build_tree must have run before, since the queries read its
 * arrays.
 */
#include "simulation.hpp"

namespace murmurex {

void Simulation2d::compute_forces(const StateFrame& delayed, const double* status) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t k_count = params.kM;
    // Dividing by kM makes alignment an average over the neighbours, while attraction and
    // repulsion stay plain sums.
    const double alpha = params.kALI / static_cast<double>(k_count);
    const double attraction = params.kATT;
    const double repulsion = -params.kREP;
    const double epsilon = params.kEPSILON;
    const double* px = delayed.col(kX);
    const double* py = delayed.col(kY);
    const double* vx = delayed.col(kVX);
    const double* vy = delayed.col(kVY);
    const std::int32_t* order = point_order.data();
    double* fx = force_rows.col(0).data();
    double* fy = force_rows.col(1).data();

    for (std::int32_t i = 0; i < n; ++i) {
        query_knn(i);
        // query_knn sorts by ascending distance, so slot 0 is the nearest; the id becomes a double
        // to fit a column of forces.
        nearest_index[i] = static_cast<double>(order[knn_slot[0]]);

        double rep_x = 0.0, rep_y = 0.0, soc_x = 0.0, soc_y = 0.0;
        for (std::int32_t k = 0; k < k_count; ++k) {
            const std::int32_t j = order[knn_slot[k]];
            const double dx = px[j] - px[i];
            const double dy = py[j] - py[i];
            const double wx = vx[j] - vx[i];
            const double wy = vy[j] - vy[i];
            const double dx2 = dx * dx;
            const double dy2 = dy * dy;
            // Epsilon keeps the divisor above zero when two agents coincide: with 0.001, dx = 0
            // gives 0 / 0.001 = 0 instead of NaN.
            const double q = (dx2 + dy2) + epsilon;
            const double rx = dx / q;
            const double ry = dy / q;
            const double ax = alpha * wx;
            const double cx = attraction * dx;
            const double sx = ax + cx;
            const double ay = alpha * wy;
            const double cy = attraction * dy;
            const double sy = ay + cy;
            // The first term starts each sum (no 0.0 + term): this keeps -0.0.
            if (k == 0) {
                rep_x = rx;
                rep_y = ry;
                soc_x = sx;
                soc_y = sy;
            } else {
                rep_x = rep_x + rx;
                rep_y = rep_y + ry;
                soc_x = soc_x + sx;
                soc_y = soc_y + sy;
            }
        }
        // A status of 1 cancels alignment and attraction and leaves only repulsion; a status of 0
        // applies them in full.
        const double follower = 1.0 - status[i];
        const double rep_term_x = repulsion * rep_x;
        const double soc_term_x = follower * soc_x;
        const double rep_term_y = repulsion * rep_y;
        const double soc_term_y = follower * soc_y;
        fx[i] = rep_term_x + soc_term_x;
        fy[i] = rep_term_y + soc_term_y;
    }

    forces.col(0) = force_rows.col(0);
    forces.col(1) = force_rows.col(1);
    forces.col(2) = nearest_index;
}

}  // namespace murmurex
