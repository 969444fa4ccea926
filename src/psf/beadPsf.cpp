#include "psf/beadPsf.h"

#include "backend/error.h"
#include "backend/hostThreads.h"
#include "vxs_thread_count.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <sstream>

namespace tarvane {
namespace {

using extents3 = std::array<std::int64_t, 3>;

// The resampling of the beads onto the PSF's grid: Lanczos' windowed sinc over this many samples on
// each side, which keeps the fine detail of PSFs only two or three voxels wide (a cubic kernel
// widens them by a few per cent).
constexpr int lanczosReach = 4;
constexpr int lanczosTaps = 2 * lanczosReach;
// Voxels beyond the PSF box a bead's peak needs on each side: its refined centre moves at most one
// voxel from the peak, and the resampling reads lanczosReach samples on either side of a position.
constexpr std::int64_t interpolationMargin = lanczosReach + 1;
// The smoothing before detection: a Gaussian of this deviation (voxels), cut at 3 deviations.
constexpr int smoothingRadius = 3;
// A local maximum is the largest value within this many voxels along every axis.
constexpr std::int64_t maximumReach = 2;
// Beads the default box size is measured on.
constexpr std::size_t beadsForSize = 25;
// Single beads kept for showing beside the PSF.
constexpr std::size_t singleBeadsKept = 3;
constexpr double fwhmPerSigma = 2.3548200450309493;

std::int64_t voxelCount(const extents3& n) { return n[0] * n[1] * n[2]; }

std::int64_t indexOf(const extents3& n, std::int64_t x, std::int64_t y, std::int64_t z)
{
    return x + n[0] * (y + n[1] * z);
}

// Smooths along one axis in place with a normalised Gaussian of deviation 1, edges repeated.
void smoothAlong(std::vector<float>& v, const extents3& n, int axis)
{
    float kernel[2 * smoothingRadius + 1];
    float total = 0.0f;
    for (int k = -smoothingRadius; k <= smoothingRadius; ++k)
        total += kernel[k + smoothingRadius] = std::exp(-0.5f * k * k);
    for (float& k : kernel)
        k /= total;
    const std::int64_t stride = axis == 0 ? 1 : axis == 1 ? n[0] : n[0] * n[1];
    const std::int64_t length = n[axis];
    const std::int64_t lines = voxelCount(n) / length;
    // Runs of lines, each with a line buffer of its own, on the host threads.
    const std::int64_t runs = std::min<std::int64_t>(lines, 4 * std::int64_t(vxsProcessThreadCount()));
    gpu::runOnHostThreads(runs, [&](std::int64_t run) {
        std::vector<float> line(length);
        for (std::int64_t l = lines * run / runs; l < lines * (run + 1) / runs; ++l) {
            // Line l starts at the voxel whose coordinate along axis is 0.
            const std::int64_t start = axis == 0 ? l * n[0]
                                       : axis == 1 ? (l % n[0]) + (l / n[0]) * n[0] * n[1]
                                                   : l;
            for (std::int64_t i = 0; i < length; ++i)
                line[i] = v[start + i * stride];
            for (std::int64_t i = 0; i < length; ++i) {
                float s = 0.0f;
                for (int k = -smoothingRadius; k <= smoothingRadius; ++k)
                    s += kernel[k + smoothingRadius] * line[std::clamp<std::int64_t>(i + k, 0, length - 1)];
                v[start + i * stride] = s;
            }
        }
    });
}

// Median of at most about a million values of v taken at an even stride.
float sampledMedian(const std::vector<float>& v, float* deviation = nullptr)
{
    const std::size_t stride = std::max<std::size_t>(1, v.size() >> 20);
    std::vector<float> sample;
    sample.reserve(v.size() / stride + 1);
    for (std::size_t i = 0; i < v.size(); i += stride)
        sample.push_back(v[i]);
    std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
    const float median = sample[sample.size() / 2];
    if (deviation) {
        // The median absolute deviation, scaled to a normal distribution's standard deviation.
        for (float& s : sample)
            s = std::fabs(s - median);
        std::nth_element(sample.begin(), sample.begin() + sample.size() / 2, sample.end());
        *deviation = 1.4826f * sample[sample.size() / 2];
    }
    return median;
}

// Where the profile crosses level between samples i and i + 1 (one above the level, the other not):
// on the parabola through the logarithms of the three samples nearest the crossing, which is exact
// for a Gaussian and close for any smooth peak near its half maximum; linearly where a sample is not
// positive.
double crossing(const std::vector<double>& profile, std::int64_t i, double level)
{
    const std::int64_t last = static_cast<std::int64_t>(profile.size()) - 1;
    const double a = profile[i], b = profile[i + 1];
    // The third sample: the neighbour on the side of the sample nearer the level.
    const std::int64_t k = std::fabs(a - level) < std::fabs(b - level) ? i - 1 : i + 2;
    if (k < 0 || k > last || !(a > 0.0 && b > 0.0 && profile[k] > 0.0))
        return static_cast<double>(i) + (a - level) / (a - b);
    // log value = p + q u + r u^2 with u the position relative to i.
    const double la = std::log(a), lb = std::log(b), lk = std::log(profile[k]), u = static_cast<double>(k - i);
    const double r = (lk - la - u * (lb - la)) / (u * u - u);
    const double q = lb - la - r;
    const double target = std::log(level) - la;
    if (std::fabs(r) < 1e-12)
        return static_cast<double>(i) + target / q;
    // The root of r u^2 + q u - target inside [0, 1].
    const double disc = std::sqrt(std::max(0.0, q * q + 4 * r * target));
    for (const double root : {(-q + disc) / (2 * r), (-q - disc) / (2 * r)})
        if (root >= -1e-9 && root <= 1.0 + 1e-9)
            return static_cast<double>(i) + root;
    return static_cast<double>(i) + (a - level) / (a - b);
}

// Width at half the value of the sample at centre; 0 when a side does not fall below it.
double halfMaximumWidth(const std::vector<double>& profile, std::int64_t centre)
{
    const double half = 0.5 * profile[centre];
    if (!(half > 0.0))
        return 0.0;
    const std::int64_t size = static_cast<std::int64_t>(profile.size());
    std::int64_t right = centre + 1;
    while (right < size && profile[right] > half)
        ++right;
    std::int64_t left = centre - 1;
    while (left >= 0 && profile[left] > half)
        --left;
    if (right == size || left < 0)
        return 0.0;
    return crossing(profile, right - 1, half) - crossing(profile, left, half);
}

// The values of v minus offset along axis through voxel p, reaching at most reach voxels each way;
// the centre sample's index goes to centre.
std::vector<double> profileThrough(const float* v, const extents3& n, const extents3& p, int axis, std::int64_t reach,
                                   double offset, std::int64_t& centre)
{
    const std::int64_t lo = std::max<std::int64_t>(0, p[axis] - reach);
    const std::int64_t hi = std::min<std::int64_t>(n[axis] - 1, p[axis] + reach);
    std::vector<double> profile;
    extents3 q = p;
    for (q[axis] = lo; q[axis] <= hi; ++q[axis])
        profile.push_back(v[indexOf(n, q[0], q[1], q[2])] - offset);
    centre = p[axis] - lo;
    return profile;
}

// The median of the voxels on the six faces of the box of half extents h around p.
double faceMedian(const float* v, const extents3& n, const extents3& p, const extents3& h)
{
    std::vector<float> faces;
    for (std::int64_t z = p[2] - h[2]; z <= p[2] + h[2]; ++z)
        for (std::int64_t y = p[1] - h[1]; y <= p[1] + h[1]; ++y)
            for (std::int64_t x = p[0] - h[0]; x <= p[0] + h[0]; ++x)
                if (std::abs(x - p[0]) == h[0] || std::abs(y - p[1]) == h[1] || std::abs(z - p[2]) == h[2])
                    faces.push_back(v[indexOf(n, x, y, z)]);
    std::nth_element(faces.begin(), faces.begin() + faces.size() / 2, faces.end());
    return faces[faces.size() / 2];
}

// The sub-voxel centre of the bead at peak: the fixed point of the centroid weighted by a Gaussian
// window of deviations sigma centred on the estimate, which for a PSF symmetric about its centre is
// that centre. Kept within one voxel of the peak.
std::array<double, 3> refinedCentre(const float* v, const extents3& n, const extents3& peak, const extents3& h,
                                    double background, const std::array<double, 3>& sigma)
{
    std::array<double, 3> c = {double(peak[0]), double(peak[1]), double(peak[2])};
    for (int iteration = 0; iteration < 50; ++iteration) {
        double weight = 0.0, moment[3] = {0.0, 0.0, 0.0};
        for (std::int64_t z = peak[2] - h[2]; z <= peak[2] + h[2]; ++z)
            for (std::int64_t y = peak[1] - h[1]; y <= peak[1] + h[1]; ++y)
                for (std::int64_t x = peak[0] - h[0]; x <= peak[0] + h[0]; ++x) {
                    const double dx = (x - c[0]) / sigma[0], dy = (y - c[1]) / sigma[1], dz = (z - c[2]) / sigma[2];
                    const double w = std::exp(-0.5 * (dx * dx + dy * dy + dz * dz)) *
                                     (v[indexOf(n, x, y, z)] - background);
                    weight += w;
                    moment[0] += w * x;
                    moment[1] += w * y;
                    moment[2] += w * z;
                }
        if (!(weight > 0.0))
            break;
        double moved = 0.0;
        for (int d = 0; d < 3; ++d) {
            const double next = std::clamp(moment[d] / weight, peak[d] - 1.0, peak[d] + 1.0);
            moved = std::max(moved, std::fabs(next - c[d]));
            c[d] = next;
        }
        if (moved < 1e-5)
            break;
    }
    return c;
}

// The weights of the lanczosTaps samples from floor(x) - lanczosReach + 1 on, for a value at
// fractional position t in [0, 1) past floor(x): the windowed sinc, normalised to sum 1 so that a
// constant stays constant.
void lanczosWeights(double t, double (&w)[lanczosTaps])
{
    double total = 0.0;
    for (int k = 0; k < lanczosTaps; ++k) {
        const double u = t - (k - lanczosReach + 1);
        const double pu = M_PI * u;
        w[k] = std::fabs(u) < 1e-12 ? 1.0 : lanczosReach * std::sin(pu) * std::sin(pu / lanczosReach) / (pu * pu);
        total += w[k];
    }
    for (double& x : w)
        x /= total;
}

// Adds the view minus background, resampled on the box of half extents h centred on c, to sum.
void addResampled(const float* v, const extents3& n, const std::array<double, 3>& c, const extents3& h,
                  double background, std::vector<double>& sum)
{
    extents3 first;
    double w[3][lanczosTaps];
    for (int d = 0; d < 3; ++d) {
        const double base = std::floor(c[d]);
        first[d] = static_cast<std::int64_t>(base) - lanczosReach + 1;
        lanczosWeights(c[d] - base, w[d]);
    }
    const std::int64_t bx = 2 * h[0] + 1, by = 2 * h[1] + 1;
    for (std::int64_t oz = -h[2]; oz <= h[2]; ++oz)
        for (std::int64_t oy = -h[1]; oy <= h[1]; ++oy)
            for (std::int64_t ox = -h[0]; ox <= h[0]; ++ox) {
                double s = 0.0;
                for (int kz = 0; kz < lanczosTaps; ++kz)
                    for (int ky = 0; ky < lanczosTaps; ++ky) {
                        const float* row = v + indexOf(n, first[0] + ox, first[1] + oy + ky, first[2] + oz + kz);
                        double r = 0.0;
                        for (int kx = 0; kx < lanczosTaps; ++kx)
                            r += w[0][kx] * row[kx];
                        s += w[2][kz] * w[1][ky] * r;
                    }
                sum[(ox + h[0]) + bx * ((oy + h[1]) + by * (oz + h[2]))] += s - background;
            }
}

// Subtracts the mean of the box's faces, sets negatives to 0 and scales to sum 1; false when
// nothing positive is left.
bool normalisedAboveFaces(std::vector<double>& box, const extents3& size, std::vector<float>& out)
{
    double faces = 0.0;
    std::int64_t count = 0;
    for (std::int64_t z = 0; z < size[2]; ++z)
        for (std::int64_t y = 0; y < size[1]; ++y)
            for (std::int64_t x = 0; x < size[0]; ++x)
                if (x == 0 || y == 0 || z == 0 || x == size[0] - 1 || y == size[1] - 1 || z == size[2] - 1) {
                    faces += box[indexOf(size, x, y, z)];
                    ++count;
                }
    const double level = faces / static_cast<double>(count);
    double total = 0.0;
    for (double& b : box) {
        b = std::max(0.0, b - level);
        total += b;
    }
    if (!(total > 0.0))
        return false;
    out.resize(box.size());
    for (std::size_t i = 0; i < box.size(); ++i)
        out[i] = static_cast<float>(box[i] / total);
    return true;
}

struct candidate {
    std::int64_t index;
    float value;
};

// The local maxima of s above threshold: voxels larger than every other within maximumReach along
// each axis (of equal ones the first in memory order), brightest first.
std::vector<candidate> localMaxima(const std::vector<float>& s, const extents3& n, float threshold)
{
    std::vector<candidate> found;
    std::mutex foundMutex;
    gpu::runOnHostThreads(n[2], [&](std::int64_t z) {
        std::vector<candidate> mine;
        for (std::int64_t y = 0; y < n[1]; ++y)
            for (std::int64_t x = 0; x < n[0]; ++x) {
                const std::int64_t i = indexOf(n, x, y, z);
                const float value = s[i];
                if (!(value > threshold))
                    continue;
                bool largest = true;
                for (std::int64_t qz = std::max<std::int64_t>(0, z - maximumReach);
                     largest && qz <= std::min(n[2] - 1, z + maximumReach); ++qz)
                    for (std::int64_t qy = std::max<std::int64_t>(0, y - maximumReach);
                         largest && qy <= std::min(n[1] - 1, y + maximumReach); ++qy)
                        for (std::int64_t qx = std::max<std::int64_t>(0, x - maximumReach);
                             largest && qx <= std::min(n[0] - 1, x + maximumReach); ++qx) {
                            const std::int64_t q = indexOf(n, qx, qy, qz);
                            largest = !(s[q] > value || (s[q] == value && q < i));
                        }
                if (largest)
                    mine.push_back({i, value});
            }
        const std::lock_guard<std::mutex> lock(foundMutex);
        found.insert(found.end(), mine.begin(), mine.end());
    });
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
        return a.value > b.value || (a.value == b.value && a.index < b.index);
    });
    return found;
}

extents3 peakOf(const extents3& n, std::int64_t i) { return {i % n[0], (i / n[0]) % n[1], i / (n[0] * n[1])}; }

// The median FWHM along each axis of the brightest beads away from the border, measured on the view
// minus its background; 0 along an axis where none could be measured.
std::array<double, 3> medianBeadFwhm(const float* v, const extents3& n, const std::vector<bead>& beads, float background)
{
    std::array<double, 3> result{};
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<double> widths;
        for (const bead& b : beads) {
            if (widths.size() == beadsForSize)
                break;
            std::int64_t centre = 0;
            const std::vector<double> profile = profileThrough(v, n, b.peak, axis, n[axis], background, centre);
            if (const double w = halfMaximumWidth(profile, centre); w > 0.0)
                widths.push_back(w);
        }
        if (!widths.empty()) {
            std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
            result[axis] = widths[widths.size() / 2];
        }
    }
    return result;
}

std::string rejectionSummary(const std::vector<bead>& beads)
{
    std::ostringstream text;
    const char* separator = "";
    for (beadStatus status : {beadStatus::notIsolated, beadStatus::saturated, beadStatus::atBorder}) {
        const auto count = std::count_if(beads.begin(), beads.end(), [&](const bead& b) { return b.status == status; });
        if (count > 0) {
            text << separator << count << " " << beadStatusText(status);
            separator = ", ";
        }
    }
    return text.str();
}

}  // namespace

const char* beadStatusText(beadStatus status)
{
    switch (status) {
    case beadStatus::used:
        return "used";
    case beadStatus::notIsolated:
        return "not isolated";
    case beadStatus::saturated:
        return "saturated";
    case beadStatus::atBorder:
        return "at the border";
    }
    return "";
}

double fwhmAlongAxis(const float* psf, const extents3& extents, int axis)
{
    std::int64_t centre = 0;
    const extents3 middle = {extents[0] / 2, extents[1] / 2, extents[2] / 2};
    const std::vector<double> profile = profileThrough(psf, extents, middle, axis, extents[axis], 0.0, centre);
    return halfMaximumWidth(profile, centre);
}

beadPsf extractBeadPsf(const float* view, const extents3& n, const beadPsfSettings& settings)
{
    beadPsf result;
    const std::vector<float> raw(view, view + voxelCount(n));
    result.background = sampledMedian(raw);

    std::vector<float> smooth = raw;
    for (int axis = 0; axis < 3; ++axis)
        smoothAlong(smooth, n, axis);
    const float smoothedBackground = sampledMedian(smooth, &result.noise);
    const float smoothedMax = *std::max_element(smooth.begin(), smooth.end());
    result.threshold = settings.threshold.value_or(
        smoothedBackground + std::max(10.0f * result.noise, 0.02f * (smoothedMax - smoothedBackground)));

    for (const candidate& c : localMaxima(smooth, n, result.threshold)) {
        bead b;
        b.peak = peakOf(n, c.index);
        b.centre = {double(b.peak[0]), double(b.peak[1]), double(b.peak[2])};
        b.height = c.value - smoothedBackground;
        result.beads.push_back(b);
    }
    smooth = {};

    const std::array<double, 3> beadFwhm = medianBeadFwhm(view, n, result.beads, result.background);
    extents3 size{};
    for (int d = 0; d < 3; ++d) {
        // The largest odd box that leaves room for interpolation around a bead inside the view.
        const std::int64_t largest = n[d] - 2 * interpolationMargin - ((n[d] - 2 * interpolationMargin) % 2 == 0);
        if (settings.size) {
            size[d] = (*settings.size)[d];
            if (size[d] < 1 || size[d] % 2 == 0)
                throw error(tarvane::status::refusedParameters, "ERROR: the PSF box extents must be odd and positive; " + std::to_string(size[d]) +
                                     " is not");
            if (size[d] > largest)
                throw error(tarvane::status::refusedParameters, "ERROR: a PSF box of " + std::to_string(size[d]) + " voxels along " + "xyz"[d] +
                                     " does not fit in the view with room for interpolation (at most " +
                                     std::to_string(std::max<std::int64_t>(largest, 0)) + ")");
        } else {
            const double fwhm = beadFwhm[d] > 0.0 ? beadFwhm[d] : 2.0;
            size[d] = std::clamp<std::int64_t>(2 * static_cast<std::int64_t>(std::ceil(2.0 * fwhm)) + 1, 3,
                                               std::max<std::int64_t>(largest, 1));
        }
    }
    result.sizeFromBeads = !settings.size;
    result.extents = size;
    const extents3 h = {size[0] / 2, size[1] / 2, size[2] / 2};
    const extents3 isolation = settings.minDistance.value_or(size);

    const float viewMax = *std::max_element(raw.begin(), raw.end());
    // Beads by z, for finding the neighbours of each without comparing every pair.
    std::vector<std::size_t> byZ(result.beads.size());
    for (std::size_t i = 0; i < byZ.size(); ++i)
        byZ[i] = i;
    std::sort(byZ.begin(), byZ.end(), [&](std::size_t a, std::size_t b) { return result.beads[a].peak[2] < result.beads[b].peak[2]; });
    for (bead& b : result.beads) {
        const extents3& p = b.peak;
        bool inside = true;
        for (int d = 0; d < 3; ++d)
            inside = inside && p[d] - h[d] - interpolationMargin >= 0 && p[d] + h[d] + interpolationMargin <= n[d] - 1;
        if (!inside) {
            b.status = beadStatus::atBorder;
            continue;
        }
        int atViewMax = 0;
        bool saturated = false;
        for (std::int64_t z = p[2] - 1; z <= p[2] + 1; ++z)
            for (std::int64_t y = p[1] - 1; y <= p[1] + 1; ++y)
                for (std::int64_t x = p[0] - 1; x <= p[0] + 1; ++x) {
                    const float value = view[indexOf(n, x, y, z)];
                    atViewMax += value == viewMax;
                    saturated = saturated || (settings.saturation && value >= *settings.saturation);
                }
        if (saturated || atViewMax >= 2) {
            b.status = beadStatus::saturated;
            continue;
        }
        const auto first = std::lower_bound(byZ.begin(), byZ.end(), p[2] - isolation[2] + 1, [&](std::size_t k, std::int64_t z) {
            return result.beads[k].peak[2] < z;
        });
        for (auto k = first; k != byZ.end() && result.beads[*k].peak[2] < p[2] + isolation[2]; ++k) {
            const extents3& q = result.beads[*k].peak;
            if (&result.beads[*k] != &b && std::abs(q[0] - p[0]) < isolation[0] && std::abs(q[1] - p[1]) < isolation[1]) {
                b.status = beadStatus::notIsolated;
                break;
            }
        }
    }

    const auto used = std::count_if(result.beads.begin(), result.beads.end(),
                                    [](const bead& b) { return b.status == beadStatus::used; });
    if (used == 0) {
        std::ostringstream line;
        line << "ERROR: no bead can be used: " << result.beads.size() << " found";
        if (!result.beads.empty())
            line << ", " << rejectionSummary(result.beads);
        line << " (threshold " << result.threshold << "; --threshold sets it)";
        throw error(tarvane::status::unusableContent, line.str());
    }

    std::array<double, 3> window{};
    for (int d = 0; d < 3; ++d)
        window[d] = beadFwhm[d] > 0.0 ? beadFwhm[d] / fwhmPerSigma : std::max(1.0, h[d] / 3.0);
    std::vector<double> sum(static_cast<std::size_t>(voxelCount(size)), 0.0);
    for (bead& b : result.beads) {
        if (b.status != beadStatus::used)
            continue;
        const double background = faceMedian(view, n, b.peak, h);
        b.centre = refinedCentre(view, n, b.peak, h, background, window);
        addResampled(view, n, b.centre, h, background, sum);
        if (result.singleBeads.size() < singleBeadsKept) {
            std::vector<double> alone(sum.size(), 0.0);
            addResampled(view, n, b.centre, h, background, alone);
            std::vector<float> shown;
            if (normalisedAboveFaces(alone, size, shown))
                result.singleBeads.push_back(std::move(shown));
        }
    }
    if (!normalisedAboveFaces(sum, size, result.values))
        throw error(tarvane::status::unusableContent, "ERROR: the beads' average holds nothing above its background");
    for (int axis = 0; axis < 3; ++axis)
        result.fwhm[axis] = fwhmAlongAxis(result.values.data(), size, axis);
    return result;
}

}  // namespace tarvane
