#include "simulation.hpp"

namespace murmurex {

void Simulation2d::update() {
    check_neighbour_count(params);
    step();
    advance_history();
}

std::int64_t Simulation2d::advance(std::int64_t steps, const std::function<bool()>& keep_going) {
    check_neighbour_count(params);
    for (std::int64_t done = 0; done < steps; ++done) {
        if (!keep_going()) return done;
        step_with(workers_.get());
        advance_history();
    }
    return steps;
}

void Simulation2d::step() { step_with(nullptr); }

void Simulation2d::step_with(WorkerPool* pool) {
    // next_state still holds the delayed frame: the neighbour search and the
    // forces read it before roles and integration overwrite it. Followers'
    // roles need nothing from this step's forces, so with a team the caller
    // draws them while the other members start on the forces.
    if (!compute_step_forces(pool, &Simulation2d::update_follower_roles)) update_follower_roles();
    update_leader_roles();
    const std::int32_t n = params.kN_BIRDS;
    if (pool == nullptr || pool->size() == 1 || n < 16384) {
        integrate();
        return;
    }
    const int members = pool->size();
    auto task = [&](int member) {
        const std::int64_t begin = static_cast<std::int64_t>(n) * member / members;
        const std::int64_t end = static_cast<std::int64_t>(n) * (member + 1) / members;
        integrate_range(static_cast<std::int32_t>(begin), static_cast<std::int32_t>(end));
    };
    pool->run(task);
}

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

void Simulation2d::integrate() { integrate_range(0, params.kN_BIRDS); }

void Simulation2d::integrate_range(std::int32_t begin, std::int32_t n) {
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
    for (std::int32_t i = begin; i < n; ++i) vx_next[i] = dt * fx[i] + vx[i];
    for (std::int32_t i = begin; i < n; ++i) vy_next[i] = dt * fy[i] + vy[i];
    for (std::int32_t i = begin; i < n; ++i) x_next[i] = dt * vx[i] + x[i];
    for (std::int32_t i = begin; i < n; ++i) y_next[i] = dt * vy[i] + y[i];
}

}  // namespace murmurex
