#include "parallel/partition.hpp"
#include "simulation.hpp"

namespace murmurex {

void Simulation2d::integrate(WorkerPool* team) {
    const std::int32_t n = params.kN_BIRDS;
    if (team == nullptr) {
        integrate_range(0, n);
        return;
    }
    // Each agent's row depends on its own rows alone: any split gives the same bits.
    on_team(team, [&](int member, int members) {
        const Share share = share_of(n, member, members);
        integrate_range(share.begin, share.end);
    });
}

void Simulation2d::integrate_range(std::int32_t begin, std::int32_t end) {
    const double dt = params.kTIMESTEP;
    const double* fx = forces.col(0).data();
    const double* fy = forces.col(1).data();
    const double* vx = current_state.col(kVX);
    const double* vy = current_state.col(kVY);
    const double* x = current_state.col(kX);
    const double* y = current_state.col(kY);
    double* vx_next = next_state.col(kVX);
    double* vy_next = next_state.col(kVY);
    double* x_next = next_state.col(kX);
    double* y_next = next_state.col(kY);
    // Product then sum, each rounded: the build forbids contraction to FMA.
    for (std::int32_t i = begin; i < end; ++i) vx_next[i] = dt * fx[i] + vx[i];
    for (std::int32_t i = begin; i < end; ++i) vy_next[i] = dt * fy[i] + vy[i];
    for (std::int32_t i = begin; i < end; ++i) x_next[i] = dt * vx[i] + x[i];
    for (std::int32_t i = begin; i < end; ++i) y_next[i] = dt * vy[i] + y[i];
}

}  // namespace murmurex
