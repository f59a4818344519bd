#include "dynamics/force_pass.hpp"
#include "parallel/thresholds.hpp"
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

// One step, top-down: ring, neighbours, forces, roles, integration; the
// callers then turn the ring.
void Simulation2d::step_with(WorkerPool* pool) {
    const std::int32_t n = params.kN_BIRDS;

    // Ring: next_state still holds the delayed frame, the oldest of the ring.
    // The neighbour search and the forces read it before roles and
    // integration overwrite it with the new state.

    // Neighbours: a uniform grid over the delayed positions where it can serve
    // this frame, the KD-tree otherwise. Same bits either way.
    const bool on_grid = build_grid(team_for(pool, n, team_min::kGridBuild));
    if (!on_grid) build_delayed_tree();

    // Forces, and beside them the followers' roles, which need nothing from
    // this step's forces: where a team runs the force blocks, member 0 draws
    // the followers' roles first and the other members absorb its share.
    bool followers_done = false;
    if (on_grid) {
        GridForcePass pass = grid_force_pass();
        if (WorkerPool* team = team_for(pool, n, team_min::kForces)) {
            const int members = team->size();
            auto member_task = [&](int member) {
                if (member == 0) update_follower_roles();
                pass.take_blocks(member, members);
            };
            team->run(member_task);
            followers_done = true;
        } else {
            pass.run_all();
        }
        // Where distances tie at or inside the kM-th (or are not finite), the
        // order of equal distances is the tree search's: it decides those agents.
        forces_for_deferred(pass.deferred());
    } else {
        tree_force_pass();
    }

    // Roles: followers (the random draws, in agent order), then leaders, which
    // need the nearest neighbour the forces chose.
    if (!followers_done) update_follower_roles();
    update_leader_roles();

    integrate(team_for(pool, n, team_min::kIntegrate));
}

}  // namespace murmurex
