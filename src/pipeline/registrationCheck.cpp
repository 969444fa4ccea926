#include "pipeline/registrationCheck.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "backend/hostThreads.h"
#include "pipeline/fusionRun.h"
#include "views/volumeFile.h"
#include "warp/affineTransform.h"

namespace {

// The coarse frame's longest axis: fine enough to see a view misplaced by a few frame voxels in
// the demo, and small enough that warping and comparing all pairs costs a few milliseconds.
constexpr std::int64_t coarseExtent = 64;

// Detail is the coarse volume minus its mean over (2 r + 1)^3 voxels around: what remains is the
// specimen's structure, not the brightness envelope that any two views share however they are
// placed.
constexpr std::int64_t envelopeRadius = 3;

// A coarse voxel counts as inside a view when its warped footprint (1 inside, trilinear at the
// border) is at least this.
constexpr float insideFootprint = 0.99f;

// Pairs overlapping in fewer coarse voxels than this tell nothing reliable.
constexpr std::int64_t fewestOverlapVoxels = 512;

// How far a view's detail may be moved to match another's, in coarse voxels.
constexpr int searchRadius = 3;

// Two views agree when their correlation as placed is at least lowestAgreement, at least
// farBelowBest of the best pair's, and at least farBelowMoved of what moving one of them by whole
// coarse voxels reaches. Measured (docs/user/check.md, the demo and a phantom of blobs): correct
// pairs reach 0.52 or more, 0.53 of the best pair's or more, and correlate best unmoved; every
// mistake of the table test fails one of the three, the closest a pair of a 1-based tool's
// matrices at 0.885 of its moved value (views 1.5 voxels apart).
constexpr double lowestAgreement = 0.2;
constexpr double farBelowBest = 0.35;
constexpr double farBelowMoved = 0.9;

using matrix4 = std::array<double, 16>;

double columnLength(const float A[16], int column)
{
    return std::sqrt(double(A[column]) * A[column] + double(A[4 + column]) * A[4 + column] +
                     double(A[8 + column]) * A[8 + column]);
}

// A (1-based, x and y exchanged) as the map of 0-based x, y, z positions it stands for.
matrix4 zeroBasedXYZ(const float A[16])
{
    // Exchanging rows and columns 0 and 1.
    const int swap[4] = {1, 0, 2, 3};
    matrix4 M{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            M[4 * r + c] = A[4 * swap[r] + swap[c]];
    // p + 1 = L (s + 1) + t, so p = L s + (L 1 + t - 1).
    for (int r = 0; r < 3; ++r)
        M[4 * r + 3] += M[4 * r] + M[4 * r + 1] + M[4 * r + 2] - 1.0;
    return M;
}

// The inverse of zeroBasedXYZ.
std::array<float, 16> warpConvention(const matrix4& M)
{
    matrix4 oneBased = M;
    for (int r = 0; r < 3; ++r)
        oneBased[4 * r + 3] -= M[4 * r] + M[4 * r + 1] + M[4 * r + 2] - 1.0;
    const int swap[4] = {1, 0, 2, 3};
    std::array<float, 16> A{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            A[4 * r + c] = static_cast<float>(oneBased[4 * swap[r] + swap[c]]);
    return A;
}

// The map from a coarse view's voxels to the coarse frame's: coarse view voxel c is view voxel
// step c + offset (the centre of its box, its middle plane along z), coarse frame voxel q the box
// of frame voxels f q ... f q + f - 1, centred at f q + (f - 1) / 2.
std::array<float, 16> coarseMatrix(const float A[16], const coarseView& view, std::int64_t frameStep)
{
    const matrix4 M = zeroBasedXYZ(A);
    const double f = static_cast<double>(frameStep);
    const double offset[3] = {0.5 * double(view.step[0] - 1), 0.5 * double(view.step[1] - 1),
                              double((view.step[2] - 1) / 2)};
    matrix4 C{};
    C[15] = 1.0;
    for (int r = 0; r < 3; ++r) {
        double t = M[4 * r + 3] - 0.5 * (f - 1.0);
        for (int c = 0; c < 3; ++c) {
            C[4 * r + c] = M[4 * r + c] * double(view.step[c]) / f;
            t += M[4 * r + c] * offset[c];
        }
        C[4 * r + 3] = t / f;
    }
    return warpConvention(C);
}

// Mean of v over a cube of (2 r + 1)^3 voxels about every voxel, counting only voxels where
// weight is 1: three separable running sums of v and of the weight.
std::vector<float> localMean(const std::vector<float>& v, const std::vector<float>& weight, const std::int64_t dims[3],
                             std::int64_t r)
{
    std::vector<double> sum(v.size()), count(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        sum[k] = weight[k] * v[k];
        count[k] = weight[k];
    }
    const std::int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    std::vector<double> line;
    for (int d = 0; d < 3; ++d) {
        const std::int64_t n = dims[d];
        const std::int64_t a = (d + 1) % 3, b = (d + 2) % 3;
        line.resize(static_cast<std::size_t>(n + 1));
        for (std::vector<double>* values : {&sum, &count})
            for (std::int64_t i = 0; i < dims[a]; ++i)
                for (std::int64_t j = 0; j < dims[b]; ++j) {
                    const std::int64_t base = i * stride[a] + j * stride[b];
                    line[0] = 0.0;
                    for (std::int64_t k = 0; k < n; ++k)
                        line[k + 1] = line[k] + (*values)[base + k * stride[d]];
                    for (std::int64_t k = 0; k < n; ++k)
                        (*values)[base + k * stride[d]] = line[std::min(n, k + r + 1)] - line[std::max<std::int64_t>(0, k - r)];
                }
    }
    std::vector<float> mean(v.size(), 0.0f);
    for (std::size_t k = 0; k < v.size(); ++k)
        if (count[k] > 0.0)
            mean[k] = static_cast<float>(sum[k] / count[k]);
    return mean;
}

std::string figure(double v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

}  // namespace

std::int64_t coarseFrameStep(const std::int64_t frame[3])
{
    const std::int64_t longest = std::max({frame[0], frame[1], frame[2]});
    return std::max<std::int64_t>(1, (longest + coarseExtent - 1) / coarseExtent);
}

std::array<std::int64_t, 3> coarseViewSteps(const float A[16], std::int64_t frameStep)
{
    // Columns of A in its own order: y, x, z of the view.
    const double length[3] = {columnLength(A, 1), columnLength(A, 0), columnLength(A, 2)};
    std::array<std::int64_t, 3> step{};
    for (int d = 0; d < 3; ++d)
        step[d] = std::max<std::int64_t>(1, std::llround(double(frameStep) / std::max(length[d], 1e-6)));
    return step;
}

coarseView readCoarseView(const std::int64_t dims[3], const std::array<std::int64_t, 3>& step,
                          std::int64_t planesPerRead, const viewPlaneSource& planes)
{
    coarseView view;
    for (int d = 0; d < 3; ++d) {
        view.step[d] = std::min(step[d], dims[d]);
        view.dims[d] = dims[d] / view.step[d];
    }
    const std::int64_t X = view.dims[0], Y = view.dims[1], plane = dims[0] * dims[1];
    view.values.assign(static_cast<std::size_t>(X * Y * view.dims[2]), 0.0f);
    const std::int64_t middle = (view.step[2] - 1) / 2;
    const double perBox = 1.0 / double(view.step[0] * view.step[1]);
    std::vector<float> read;
    for (std::int64_t cz = 0; cz < view.dims[2];) {
        // A run of coarse planes whose middle planes lie within planesPerRead planes, read at once.
        const std::int64_t z0 = cz * view.step[2] + middle;
        std::int64_t last = cz;
        while (last + 1 < view.dims[2] && (last + 1) * view.step[2] + middle < z0 + std::max<std::int64_t>(1, planesPerRead))
            ++last;
        const std::int64_t z1 = last * view.step[2] + middle + 1;
        read.resize(static_cast<std::size_t>((z1 - z0) * plane));
        planes(z0, z1, read.data());
        // One coarse row of every coarse plane of the run per task.
        gpu::runOnHostThreads((last + 1 - cz) * Y, [&](std::int64_t task) {
            const std::int64_t c = cz + task / Y, cy = task % Y;
            const float* from = read.data() + (c * view.step[2] + middle - z0) * plane + cy * view.step[1] * dims[0];
            float* to = view.values.data() + (c * Y + cy) * X;
            for (std::int64_t cx = 0; cx < X; ++cx) {
                double sum = 0.0;
                for (std::int64_t y = 0; y < view.step[1]; ++y)
                    for (std::int64_t x = cx * view.step[0]; x < (cx + 1) * view.step[0]; ++x)
                        sum += from[x + dims[0] * y];
                to[cx] = static_cast<float>(sum * perBox);
            }
        });
        cz = last + 1;
    }
    return view;
}

namespace {

// The detail of every view in the coarse frame and where the view lies (1) or not (0).
struct placedViews {
    std::int64_t dims[3];
    std::vector<std::vector<float>> detail, inside;
};

// Correlation of the detail of view i moved by shift (coarse voxels) with that of view j, where
// both lie; NaN with too little overlap or no detail.
pairCorrelation correlationAt(const placedViews& v, int i, int j, const std::array<int, 3>& shift)
{
    const std::int64_t X = v.dims[0], Y = v.dims[1], Z = v.dims[2];
    const float *a = v.detail[i].data(), *b = v.detail[j].data(), *ia = v.inside[i].data(), *ib = v.inside[j].data();
    double count = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (std::int64_t z = std::max<std::int64_t>(0, -shift[2]); z < std::min(Z, Z - shift[2]); ++z)
        for (std::int64_t y = std::max<std::int64_t>(0, -shift[1]); y < std::min(Y, Y - shift[1]); ++y) {
            const std::int64_t at = X * (y + Y * z), moved = X * (y + shift[1] + Y * (z + shift[2])) + shift[0];
            // Detail is 0 outside its view: each sum of a row needs the other view's footprint only.
            float n = 0, ra = 0, rb = 0, raa = 0, rbb = 0, rab = 0;
            for (std::int64_t x = std::max<std::int64_t>(0, -shift[0]); x < std::min(X, X - shift[0]); ++x) {
                const float va = a[moved + x], vb = b[at + x], wa = ia[moved + x], wb = ib[at + x];
                n += wa * wb;
                ra += va * wb;
                rb += vb * wa;
                raa += va * va * wb;
                rbb += vb * vb * wa;
                rab += va * vb;
            }
            count += n;
            sa += ra;
            sb += rb;
            saa += raa;
            sbb += rbb;
            sab += rab;
        }
    pairCorrelation c;
    c.overlap = static_cast<std::int64_t>(count);
    const double m = std::max(count, 1.0);
    const double cov = sab - sa * sb / m, varA = saa - sa * sa / m, varB = sbb - sb * sb / m;
    if (count >= double(fewestOverlapVoxels) && varA > 0 && varB > 0)
        c.value = cov / std::sqrt(varA * varB);
    return c;
}

// From no shift, one coarse voxel along an axis at a time towards the better correlation while it
// improves, within searchRadius coarse voxels.
void searchShift(const placedViews& v, int i, int j, pairCorrelation& best)
{
    best.bestValue = best.value;
    for (bool moved = true; moved;) {
        moved = false;
        const std::array<int, 3> at = best.bestShift;
        for (int d = 0; d < 3; ++d)
            for (int step : {-1, 1}) {
                std::array<int, 3> s = at;
                s[d] += step;
                if (std::abs(s[d]) > searchRadius)
                    continue;
                const pairCorrelation c = correlationAt(v, i, j, s);
                if (c.value > best.bestValue) {
                    best.bestValue = c.value;
                    best.bestShift = s;
                    moved = true;
                }
            }
    }
}

}  // namespace

viewAgreement measureViewAgreement(const std::vector<coarseView>& views, const std::vector<std::array<float, 16>>& A,
                                   const std::int64_t frame[3], std::int64_t frameStep)
{
    const int V = static_cast<int>(views.size());
    placedViews placed;
    for (int d = 0; d < 3; ++d)
        placed.dims[d] = std::max<std::int64_t>(1, frame[d] / frameStep);
    const std::size_t n = static_cast<std::size_t>(placed.dims[0] * placed.dims[1] * placed.dims[2]);
    placed.detail.resize(views.size());
    placed.inside.resize(views.size());
    // One view per task, each warp on that task's thread: volumes this small gain nothing from
    // being cut further.
    std::vector<std::exception_ptr> failures(views.size());
    gpu::runOnHostThreads(V, [&](std::int64_t j) {
        try {
            const coarseView& v = views[std::size_t(j)];
            const std::array<float, 16> C = coarseMatrix(A[std::size_t(j)].data(), v, frameStep);
            std::vector<float> warped(n), footprint(n);
            affineWarpCropping(v.values.data(), warped.data(), v.dims, placed.dims, C.data(), interpModeTrilinearZero, 1);
            const std::vector<float> ones(v.values.size(), 1.0f);
            affineWarpCropping(ones.data(), footprint.data(), v.dims, placed.dims, C.data(), interpModeTrilinearZero, 1);
            for (float& w : footprint)
                w = w >= insideFootprint ? 1.0f : 0.0f;
            const std::vector<float> envelope = localMean(warped, footprint, placed.dims, envelopeRadius);
            for (std::size_t k = 0; k < n; ++k)
                warped[k] = (warped[k] - envelope[k]) * footprint[k];
            placed.detail[std::size_t(j)] = std::move(warped);
            placed.inside[std::size_t(j)] = std::move(footprint);
        } catch (...) {
            failures[std::size_t(j)] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    viewAgreement agreement;
    agreement.numViews = V;
    agreement.frameStep = frameStep;
    agreement.pairs.resize(std::size_t(V) * std::size_t(V));
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < V; ++i)
        for (int j = i + 1; j < V; ++j)
            pairs.emplace_back(i, j);
    gpu::runOnHostThreads(static_cast<std::int64_t>(pairs.size()), [&](std::int64_t k) {
        const auto [i, j] = pairs[std::size_t(k)];
        pairCorrelation& c = agreement.pairs[std::size_t(i) * std::size_t(V) + std::size_t(j)];
        c = correlationAt(placed, i, j, {0, 0, 0});
        if (!std::isnan(c.value))
            searchShift(placed, i, j, c);
        // View j moved the other way against view i.
        pairCorrelation& reverse = agreement.pairs[std::size_t(j) * std::size_t(V) + std::size_t(i)];
        reverse = c;
        for (int& s : reverse.bestShift)
            s = -s;
    });
    return agreement;
}

bool viewAgreement::agrees(int i, int j) const
{
    const pairCorrelation& c = at(i, j);
    return !std::isnan(c.value) && c.value >= lowestAgreement && c.value >= farBelowBest * bestValue() &&
           c.value >= farBelowMoved * c.bestValue;
}

double viewAgreement::bestValue() const
{
    double best = std::numeric_limits<double>::quiet_NaN();
    for (const pairCorrelation& c : pairs)
        if (!std::isnan(c.value) && !(c.value <= best))
            best = c.value;
    return best;
}

std::vector<std::string> agreementWarnings(const viewAgreement& agreement)
{
    std::vector<std::string> warnings;
    const int V = agreement.numViews;
    // Why a view disagrees: its best-correlating partner, and how much better a shift would do.
    const auto figures = [&](int i) {
        int partner = -1;
        for (int j = 0; j < V; ++j)
            if (j != i && !std::isnan(agreement.at(i, j).value) &&
                (partner < 0 || agreement.at(i, j).value > agreement.at(i, partner).value))
                partner = j;
        const pairCorrelation& c = agreement.at(i, partner);
        std::string text = "correlation " + figure(c.value) + " at best";
        // A shift is worth naming when, moved by it, the views would agree.
        if (c.value < farBelowMoved * c.bestValue && c.bestValue >= lowestAgreement &&
            c.bestValue >= farBelowBest * agreement.bestValue()) {
            // View i moved by bestShift coarse voxels matches: it lies that far beyond.
            text += ", " + figure(c.bestValue) + " if moved by about (";
            for (int d = 0; d < 3; ++d)
                text += (d ? ", " : "") + std::to_string(-c.bestShift[d] * agreement.frameStep);
            text += ") voxels";
        }
        return text;
    };
    if (V == 2) {
        // With two views nothing says which one is wrong.
        if (!std::isnan(agreement.at(0, 1).value) && !agreement.agrees(0, 1))
            warnings.push_back("views 0 and 1 do not agree with each other where they overlap (" + figures(1) +
                               "); the matrix, the file or the place in the list of one of them may be wrong");
        return warnings;
    }
    for (int i = 0; i < V; ++i) {
        bool overlaps = false, agrees = false;
        for (int j = 0; j < V; ++j)
            if (j != i && !std::isnan(agreement.at(i, j).value)) {
                overlaps = true;
                agrees = agrees || agreement.agrees(i, j);
            }
        if (!overlaps || agrees)
            continue;
        // The best pair of the other views: what agreement looks like in this specimen.
        double others = std::numeric_limits<double>::quiet_NaN();
        for (int j = 0; j < V; ++j)
            for (int k = j + 1; k < V; ++k) {
                const double c = agreement.at(j, k).value;
                if (j != i && k != i && !std::isnan(c) && !(c <= others))
                    others = c;
            }
        warnings.push_back("view " + std::to_string(i) + " does not agree with the other views where they overlap (" +
                           figures(i) + (std::isnan(others) ? "" : "; the others agree up to " + figure(others)) +
                           "); its matrix, its file or its place in the list may be wrong");
    }
    return warnings;
}

viewAgreement measureRunAgreement(const fusionRun& r, const viewPlanesOf& planesOf)
{
    const runParameters& p = r.parameters;
    const runPlan& plan = r.plan;
    const std::int64_t step = coarseFrameStep(plan.frame.data());
    std::vector<coarseView> views;
    std::vector<std::array<float, 16>> A;
    for (int j = 0; j < p.numViews; ++j) {
        const std::size_t k = static_cast<std::size_t>(j);
        std::copy(p.A[k].begin(), p.A[k].begin() + 16, A.emplace_back().begin());
        const std::int64_t* dims = plan.viewExtents[k].data();
        const std::array<std::int64_t, 3> steps = coarseViewSteps(A.back().data(), step);
        const bool held = r.full_img.size() == static_cast<std::size_t>(p.numViews) &&
                          std::equal(dims, dims + 3, r.full_img.dims(k).dims);
        if (held) {
            const float* view = r.full_img.host(k);
            // A plane at a time: no second copy of the view.
            views.push_back(readCoarseView(dims, steps, 1, [&](std::int64_t z0, std::int64_t z1, float* out) {
                std::copy(view + z0 * dims[0] * dims[1], view + z1 * dims[0] * dims[1], out);
            }));
        } else if (k < p.imgFilename.size() && !p.imgFilename[k].empty()) {
            tarvane::volumeReader reader(p.imgFilename[k]);
            views.push_back(readCoarseView(dims, steps, reader.preferredPlaneCount(),
                                           [&](std::int64_t z0, std::int64_t z1, float* out) {
                                               reader.readPlanes(std::uint32_t(z0), std::uint32_t(z1), out);
                                           }));
        } else if (planesOf) {
            // One plane at a time: the caller's source may be a whole volume computed on demand.
            views.push_back(readCoarseView(dims, steps, 1, [&](std::int64_t z0, std::int64_t z1, float* out) {
                planesOf(j, z0, z1, out);
            }));
        } else {
            return {};
        }
    }
    return measureViewAgreement(views, A, plan.frame.data(), step);
}
