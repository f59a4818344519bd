#include "simulation.hpp"

namespace murmurex {

// Each agent's new role depends on its own row alone (and, for a leader, on
// the neighbour the forces chose), and only followers draw, in agent order:
// followers first, then leaders, gives the bits of one pass over all agents.
void Simulation2d::update_roles() {
    update_follower_roles();
    update_leader_roles();
}

void Simulation2d::update_follower_roles() {
    const std::int32_t n = params.kN_BIRDS;
    const double dt = params.kTIMESTEP;
    const double persistence_time = params.kPT;
    const double* status = current_state.col(kStatus);
    const double* leadership = current_timers.col(kLeadership);
    const double* refractory = current_timers.col(kRefractory);
    double* status_next = next_state.col(kStatus);
    double* leadership_next = next_timers.col(kLeadership);
    double* refractory_next = next_timers.col(kRefractory);

    for (std::int32_t i = 0; i < n; ++i) {
        if (status[i] > 0.5) continue;
        const double tl = leadership[i];
        const double tr = refractory[i];
        if (tr > 0.0) {
            const double left = tr - dt;
            status_next[i] = 0.0;
            leadership_next[i] = tl;
            refractory_next[i] = left < 0.0 ? 0.0 : left;
        } else {
            const double u = rng.draw_canonical();
            if (turn_probability > u) {
                status_next[i] = 1.0;
                leadership_next[i] = persistence_time;
            } else {
                status_next[i] = 0.0;
                leadership_next[i] = tl;
            }
            refractory_next[i] = tr;
        }
    }
}

void Simulation2d::update_leader_roles() {
    const std::int32_t n = params.kN_BIRDS;
    const double dt = params.kTIMESTEP;
    const double persistence_distance = params.kPD;
    const double refractory_time = params.kRT;
    const double* x = current_state.col(kX);
    const double* y = current_state.col(kY);
    const double* status = current_state.col(kStatus);
    const double* leadership = current_timers.col(kLeadership);
    const double* refractory = current_timers.col(kRefractory);
    const double* nearest = forces.col(2).data();
    double* status_next = next_state.col(kStatus);
    double* leadership_next = next_timers.col(kLeadership);
    double* refractory_next = next_timers.col(kRefractory);

    for (std::int32_t i = 0; i < n; ++i) {
        if (!(status[i] > 0.5)) continue;
        const double tl = leadership[i];
        const double tr = refractory[i];
        // The neighbour was chosen on delayed positions; its distance is
        // measured on the current ones.
        const auto c = static_cast<std::int32_t>(nearest[i]);
        const double ddy = y[i] - y[c];
        const double ddx = x[i] - x[c];
        const double ddy2 = ddy * ddy;
        const double ddx2 = ddx * ddx;
        const double d2 = ddy2 + ddx2;
        if (tl > 0.0 && d2 <= persistence_distance) {
            status_next[i] = 1.0;
            leadership_next[i] = tl - dt;  // not clamped: row 2 catches <= 0
            refractory_next[i] = tr;
        } else {
            status_next[i] = 0.0;
            leadership_next[i] = 0.0;
            refractory_next[i] = refractory_time;
        }
    }
}

}  // namespace murmurex
