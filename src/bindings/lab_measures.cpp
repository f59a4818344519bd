// The flock measurements of murmurex_lab: nearest distances, groups, the pair
// sums of C(r), the observables and the correlation length, each on arrays of
// one frame. The computing runs without the interpreter lock.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../measures/constants.hpp"
#include "../measures/correlation_length.hpp"
#include "../measures/grid.hpp"
#include "../measures/nearest.hpp"
#include "../measures/observables.hpp"
#include "../measures/pair_sums.hpp"
#include "../measures/workspace.hpp"
#include "lab_registration.hpp"

namespace py = pybind11;

namespace murmurex::bindings {

namespace {

using measures::Column;
using measures::Frame;
using measures::Workspace;

using Doubles = py::array_t<double, py::array::forcecast>;
using Labels = py::array_t<std::int64_t, py::array::forcecast>;

// Writes a shape the way Python prints a tuple, for the error messages: one dimension of 5 gives
// "(5,)", two give "(5, 2)" and a zero-dimensional array gives "()".
std::string shape_of(const py::array& a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d > 0 ? ", " : "") + std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The argument as float64 values whose strides are whole doubles (a view where it already is).
Doubles doubles(const py::handle& value, const char* name) {
    // ensure gives back an empty handle instead of throwing when the value cannot be converted, so
    // the null test is what turns a failed conversion into a TypeError naming the argument.
    Doubles a = Doubles::ensure(value);
    if (!a) throw py::type_error(std::string(name) + " must be an array of numbers");
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        // Column steps in whole doubles, so a byte stride that 8 does not divide cannot be
        // expressed. A float64 field in a packed 12-byte record has stride 12, and 12 % 8 = 4, so
        // it is copied to a contiguous array; a reversed array with stride -8 stays a view.
        if (a.strides(d) % static_cast<py::ssize_t>(sizeof(double)) != 0) {
            return py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
        }
    }
    return a;
}

// Must pass before column(p, 1) is taken, which needs the second dimension to exist. The upper
// limit keeps N within a signed 32-bit integer. An empty (0, 2) array passes, so callers have to
// cope with n = 0.
std::size_t birds_of(const py::array& a, const char* name) {
    if (a.ndim() != 2 || a.shape(1) != 2) {
        throw py::value_error(std::string(name) + " must have shape (N, 2), got " + shape_of(a));
    }
    if (a.shape(0) >= std::numeric_limits<std::int32_t>::max()) {
        throw py::value_error(std::string(name) + " holds more birds than 2**31 - 1");
    }
    return static_cast<std::size_t>(a.shape(0));
}

// Neither copies nor owns: the array must outlive the Column. In C order an (N, 2) array has
// strides of 16 and 8 bytes, so column 1 starts at base + 1 and steps by 2; in Fortran order they
// are 8 and 8N, so it starts at base + N and steps by 1. With one dimension, c has no effect.
Column column(const Doubles& a, py::ssize_t c) {
    const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
    const double* base = a.data();
    if (a.ndim() == 2) base += c * (a.strides(1) / step);
    return Column{base, a.ndim() == 0 ? 0 : a.strides(0) / step};
}

void check_finite(const Frame& f, const char* name) {
    if (!measures::finite_positions(f)) throw py::value_error(std::string(name) + " must be finite");
}

// Bare points have no velocity or status, so those slots repeat the position columns, which are
// valid for n reads. The result suits only measures that use positions alone.
Frame points_frame(const Doubles& p, std::size_t n) {
    const Column x = column(p, 0), y = column(p, 1);
    return Frame{n, x, y, x, y, x};
}

// The negated >= refuses NaN as well, because NaN >= 0 is false. Zero and infinity pass.
void check_threshold(double threshold) {
    if (!(threshold >= 0.0)) {
        throw py::value_error("threshold must be a distance >= 0, got " + std::string(py::repr(py::float_(threshold))));
    }
}

py::array_t<double> nearest_distances(const py::handle& points) {
    const Doubles p = doubles(points, "points");
    const std::size_t n = birds_of(p, "points");
    const Frame f = points_frame(p, n);
    check_finite(f, "points");
    // Creating a Python object needs the interpreter lock, so the result is made before the lock
    // is released and the unlocked block writes only through the raw pointer. p and out stay in
    // scope, which keeps both buffers alive. With n = 0 neither branch runs and the array is
    // returned empty.
    py::array_t<double> out(static_cast<py::ssize_t>(n));
    double* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        if (n == 1) {
            o[0] = std::numeric_limits<double>::infinity();  // no other bird
        } else if (n >= 2) {
            Workspace work;
            measures::nearest_distances(f, work);
            std::copy(work.nearest.begin(), work.nearest.end(), o);
        }
    }
    return out;
}

// Settles on one linking distance, then labels the groups it gives. Without a threshold that
// distance is factor times the median nearest distance: a median of 0.5 and a factor of 4 give
// 2.0. If the median is 0, as when most birds share their position with another, the reach is 0
// too. factor is checked even when a threshold is given.
py::array_t<std::int64_t> group_labels(const py::handle& points, std::optional<double> threshold,
                                       double factor) {
    const Doubles p = doubles(points, "points");
    const std::size_t n = birds_of(p, "points");
    if (threshold) check_threshold(*threshold);
    if (!(factor > 0.0)) {
        throw py::value_error("factor must be positive, got " + std::string(py::repr(py::float_(factor))));
    }
    const Frame f = points_frame(p, n);
    check_finite(f, "points");
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(n));
    std::int64_t* o = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        Workspace work;
        // Fewer than two birds have no nearest distances to take a median of. A lone bird gets
        // label 0, and for n = 0 the fill writes nothing.
        if (n < 2) {
            std::fill(o, o + n, 0);
        } else {
            double reach = 0.0;
            if (threshold) {
                reach = *threshold;
            } else {
                measures::nearest_distances(f, work);
                reach = factor * measures::median(work.nearest.data(), n, work.sorted);
            }
            // The order matters: label_groups works from the group_order and sets held in the same
            // work after the grouping.
            measures::groups(f, work, reach);
            measures::label_groups(work.group_order, n, work.sets, o);
        }
    }
    return out;
}

// Checks every argument and creates both outputs under the interpreter lock, then packs edges and
// labels into plain vectors and sums without it. Both routes fill the same two buffers, one entry
// per bin.
std::tuple<py::array_t<std::int64_t>, py::array_t<double>> pair_sums(
        const py::handle& positions, const py::handle& dv, const py::handle& edges,
        const py::handle& labels, int threads, const std::string& method) {
    if (method != "auto" && method != "pairs" && method != "tree") {
        throw py::value_error("method must be 'auto', 'pairs' or 'tree', got '" + method + "'");
    }
    const Doubles p = doubles(positions, "positions");
    const std::size_t n = birds_of(p, "positions");
    const Doubles v = doubles(dv, "dv");
    if (v.ndim() != 2 || v.shape(0) != p.shape(0) || v.shape(1) != 2) {
        throw py::value_error("dv must have the shape of positions, " + shape_of(p) + ", got " + shape_of(v));
    }
    const Doubles e = doubles(edges, "edges");
    if (e.ndim() != 1 || e.shape(0) < 2) {
        throw py::value_error("edges must be at least two bin edges, got shape " + shape_of(e));
    }
    // Edges 0, 1, 2, 5 bound 3 bins. The length check above ensures at least one bin, so the
    // subtraction cannot wrap.
    const std::size_t bins = static_cast<std::size_t>(e.shape(0)) - 1;
    const Column ec = column(e, 0);
    for (std::size_t k = 0; k <= bins; ++k) {
        // The k > 0 test guards the read of ec[k - 1]. Equal neighbours are refused as well: 0, 1,
        // 1 fails at k = 2 because 1 > 1 is false.
        if (!std::isfinite(ec[k]) || ec[k] < 0.0 || (k > 0 && !(ec[k] > ec[k - 1]))) {
            throw py::value_error("edges must be increasing finite distances >= 0");
        }
    }
    // Stays empty when labels is None. Otherwise it holds the converted array until the unlocked
    // block below has read it.
    std::optional<Labels> l;
    if (!labels.is_none()) {
        l = Labels::ensure(labels);
        if (!*l) throw py::type_error("labels must be an array of integers");
        if (l->ndim() != 1 || l->shape(0) != p.shape(0)) {
            throw py::value_error("labels must hold one label per bird, shape (" + std::to_string(n) +
                                  ",), got " + shape_of(*l));
        }
    }
    if (threads < 1) throw py::value_error("threads must be >= 1, got " + std::to_string(threads));
    const Frame f = points_frame(p, n);
    check_finite(f, "positions");
    // The sums are exact in units fixed by the largest |dv|: a non-finite one has none.
    const Frame fluctuations = points_frame(v, n);
    // points_frame put the two columns of dv in the position slots, so the position test covers dv
    // here.
    check_finite(fluctuations, "dv");
    py::array_t<std::int64_t> counts(static_cast<py::ssize_t>(bins));
    py::array_t<double> sums(static_cast<py::ssize_t>(bins));
    std::int64_t* co = counts.mutable_data();
    double* so = sums.mutable_data();
    {
        py::gil_scoped_release unlocked;
        // ec may be a strided view, while the measures take a bare pointer, so the edges are
        // packed into consecutive doubles first.
        std::vector<double> edge(bins + 1);
        for (std::size_t k = 0; k <= bins; ++k) edge[k] = ec[k];
        std::vector<std::int64_t> label;
        if (l) {
            label.resize(n);
            const std::int64_t* ld = l->data();
            const py::ssize_t step = l->strides(0) / static_cast<py::ssize_t>(sizeof(std::int64_t));
            for (std::size_t i = 0; i < n; ++i) label[i] = ld[static_cast<py::ssize_t>(i) * step];
        }
        Workspace work;
        // Serves only the automatic choice below. An empty flock has no extent, so its box stays
        // all zero.
        measures::Box bounds{};
        if (n > 0) measures::finite_bounds(f.x, f.y, n, bounds);
        const std::int64_t* labelled = l ? label.data() : nullptr;
        // "tree" needs no test of its own: the check at the top leaves three names, and the one
        // that is neither "auto" nor "pairs" gives false.
        const bool all = method == "auto" ? measures::all_pairs_pay(n, bounds, edge.data(), bins) : method == "pairs";
        if (all) {
            measures::all_pair_sums(f.x, f.y, n, column(v, 0), column(v, 1), labelled, edge.data(), bins, threads,
                                    work.pairs, co, so);
        } else {
            // The tree is built only on this route, and before the query that uses it.
            work.tree.build(f.x, f.y, n);
            measures::pair_sums(work.tree, column(v, 0), column(v, 1), labelled, edge.data(), bins, threads,
                                work.pairs, co, so);
        }
    }
    return {counts, sums};
}

// Prepares the bounds and edges as pair_sums does and asks the same question, so the answer tells
// which route "auto" takes for the same input.
bool all_pairs_pay(const py::handle& positions, const py::handle& edges) {
    const Doubles p = doubles(positions, "positions");
    const std::size_t n = birds_of(p, "positions");
    const Doubles e = doubles(edges, "edges");
    if (e.ndim() != 1 || e.shape(0) < 2) {
        throw py::value_error("edges must be at least two bin edges, got shape " + shape_of(e));
    }
    const Frame f = points_frame(p, n);
    check_finite(f, "positions");
    measures::Box bounds{};
    if (n > 0) measures::finite_bounds(f.x, f.y, n, bounds);
    const std::size_t bins = static_cast<std::size_t>(e.shape(0)) - 1;
    std::vector<double> edge(bins + 1);
    for (std::size_t k = 0; k <= bins; ++k) edge[k] = column(e, 0)[k];
    return measures::all_pairs_pay(n, bounds, edge.data(), bins);
}

// p and v are filled for the caller, not kept local, because the Frame points into their memory
// and would dangle once they were gone. The status slot borrows the x column until a caller with
// real status values replaces it. Non-finite values are not refused here; they go on to the
// measure.
Frame motion_frame(const py::handle& positions, const py::handle& velocities, Doubles& p, Doubles& v) {
    p = doubles(positions, "positions");
    v = doubles(velocities, "velocities");
    const std::size_t n = birds_of(p, "positions");
    if (v.ndim() != 2 || v.shape(0) != p.shape(0) || v.shape(1) != 2) {
        throw py::value_error("positions and velocities must both have shape (N, 2), got " + shape_of(p) +
                              " and " + shape_of(v));
    }
    return Frame{n, column(p, 0), column(p, 1), column(v, 0), column(v, 1), column(p, 0)};
}

py::tuple observe(const py::handle& positions, const py::handle& velocities, const py::handle& status) {
    Doubles p, v;
    Frame f = motion_frame(positions, velocities, p, v);
    const Doubles s = doubles(status, "status");
    if (s.ndim() != 1 || s.shape(0) != p.shape(0)) {
        throw py::value_error("status must hold one value per bird, shape (" + std::to_string(f.n) +
                              ",), got " + shape_of(s));
    }
    // Replaces the borrowed x column before the measure runs. From here f also points into s, so s
    // must stay in scope.
    f.status = column(s, 0);
    // Declared outside the unlocked block so that the plain values reach make_tuple, which needs
    // the interpreter lock.
    measures::Observables o{};
    {
        py::gil_scoped_release unlocked;
        Workspace work;
        o = measures::observe(f, work);
    }
    // Python callers tell these values apart by position alone, so a reordering would change their
    // meaning without any error.
    return py::make_tuple(o.polarization, o.milling, o.leader_fraction, o.nn_distance, o.gyration_radius,
                          o.group_count, o.largest_group_fraction);
}

measures::Xi xi_of(const py::handle& positions, const py::handle& velocities, int threads) {
    Doubles p, v;
    const Frame f = motion_frame(positions, velocities, p, v);
    if (threads < 1) throw py::value_error("threads must be >= 1, got " + std::to_string(threads));
    // Holds to the end of the function. Locals are destroyed in reverse order, so the lock is
    // taken back before v and p drop their array references; declaring either after this line
    // would release Python objects without the lock.
    py::gil_scoped_release unlocked;
    Workspace work;
    return measures::correlation_length_of(f, work, threads);
}

double correlation_length(const py::handle& positions, const py::handle& velocities, int threads) {
    return xi_of(positions, velocities, threads).value;
}

// The text comes from the same xi_status_text that fills XI_STATUSES, so it can be compared with
// that tuple's entries.
py::tuple correlation_length_status(const py::handle& positions, const py::handle& velocities, int threads) {
    const measures::Xi xi = xi_of(positions, velocities, threads);
    return py::make_tuple(xi.value, measures::xi_status_text(xi.status));
}

}  // namespace

// Constants are copied from the C++ definitions, so Python reads the values this build uses. The
// module calls this while rendered signatures are switched off, which is why each docstring opens
// with its signature written by hand; a changed argument must be changed there too.
void register_measures(py::module_& m) {
    m.attr("GROUP_DISTANCE_FACTOR") = measures::kGroupDistanceFactor;
    m.attr("EXACT_PAIRS_MAX") = measures::kExactPairsMax;
    m.attr("BIN_WIDTH_FACTOR") = measures::kBinWidthFactor;
    m.attr("MAX_DEFAULT_BINS") = measures::kMaxDefaultBins;
    py::tuple statuses(measures::kXiStatuses);
    // The cast relies on the XiStatus values running from 0 to kXiStatuses - 1 without gaps; the
    // tuple index is then the status value.
    for (std::size_t k = 0; k < measures::kXiStatuses; ++k) {
        statuses[k] = measures::xi_status_text(static_cast<measures::XiStatus>(k));
    }
    m.attr("XI_STATUSES") = statuses;
    m.def("nearest_distances", &nearest_distances, py::arg("points"),
          "nearest_distances(points: numpy.typing.ArrayLike) -> numpy.ndarray\n\n"
          "Distance from each point of an (N, 2) array to its nearest other point (inf for a lone "
          "point).");
    // None arrives as an empty optional, which selects the median rule. The docstring spells the
    // default factor as text, so it does not follow kGroupDistanceFactor by itself.
    m.def("group_labels", &group_labels, py::arg("points"), py::arg("threshold") = py::none(),
          py::arg("factor") = measures::kGroupDistanceFactor,
          "group_labels(points: numpy.typing.ArrayLike, threshold: float | None = None, factor: float = "
          "4.0) -> numpy.ndarray\n\n"
          "The group of every point: connected components of d <= threshold (factor times the "
          "median nearest distance without one), numbered from the largest group down.");
    m.def("pair_sums", &pair_sums, py::arg("positions"), py::arg("dv"), py::arg("edges"),
          py::arg("labels") = py::none(), py::arg("threads") = 1, py::arg("method") = "auto",
          "pair_sums(positions: numpy.typing.ArrayLike, dv: numpy.typing.ArrayLike, edges: "
          "numpy.typing.ArrayLike, labels: numpy.typing.ArrayLike | None = None, threads: int = 1, "
          "method: str = 'auto') -> tuple[numpy.ndarray, numpy.ndarray]\n\n"
          "Pairs per distance bin (edges[k] < d <= edges[k + 1], d > 0) and their sums of dv_i.dv_j, "
          "over pairs of one label if labels are given; the sums have the same bits in any order.");
    m.def("all_pairs_pay", &all_pairs_pay, py::arg("positions"), py::arg("edges"),
          "all_pairs_pay(positions: numpy.typing.ArrayLike, edges: numpy.typing.ArrayLike) -> bool\n\n"
          "Whether summing every pair is cheaper than the KD-tree for these birds and bin edges: "
          "the choice of pair_sums(method='auto').");
    m.def("observe", &observe, py::arg("positions"), py::arg("velocities"), py::arg("status"),
          "observe(positions: numpy.typing.ArrayLike, velocities: numpy.typing.ArrayLike, status: "
          "numpy.typing.ArrayLike) -> tuple[float, ...]\n\n"
          "The seven observables of one frame, in the order of murmurex_lab OBSERVABLES.");
    m.def("correlation_length", &correlation_length, py::arg("positions"), py::arg("velocities"),
          py::arg("threads") = 1,
          "correlation_length(positions: numpy.typing.ArrayLike, velocities: numpy.typing.ArrayLike, "
          "threads: int = 1) -> float\n\n"
          "The correlation length of one frame with the default bins over the whole flock; NaN where "
          "it is undefined.");
    m.def("correlation_length_status", &correlation_length_status, py::arg("positions"), py::arg("velocities"),
          py::arg("threads") = 1,
          "correlation_length_status(positions: numpy.typing.ArrayLike, velocities: numpy.typing.ArrayLike, "
          "threads: int = 1) -> tuple[float, str]\n\n"
          "correlation_length and why it is what it is: one of XI_STATUSES.");
}

}  // namespace murmurex::bindings
