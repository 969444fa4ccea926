// The PSF measured from beads against the PSF that made them: synthetic views of 30 beads through
// known anisotropic Gaussians with Poisson noise; which beads are rejected and why; refusals.
#include "psf/beadPsf.h"

#include "backend/error.h"
#include "syntheticBeads.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Equals 2 * sqrt(2 * ln 2), the ratio of a Gaussian's full width at half maximum to its sigma.
constexpr double fwhmPerSigma = 2.3548200450309493;

struct extractionCase {
    const char* name;
    std::array<double, 3> sigma;
    unsigned seed;
};

class BeadPsfExtraction : public testing::TestWithParam<extractionCase> {};

// 5 x 3 x 2 beads, each far enough from the others and the border for the box the extraction
// chooses (about 4 FWHM along each axis).
TEST_P(BeadPsfExtraction, MatchesThePsfThatMadeTheBeads)
{
    const extractionCase& c = GetParam();
    syntheticBeadView view;
    view.sigma = c.sigma;
    const std::array<int, 3> count = {5, 3, 2};
    std::array<double, 3> first{}, apart{};
    for (int d = 0; d < 3; ++d) {
        // Two FWHM to each side, rounded up, plus one voxel. For sigma 1.3 that is ceil(6.12) + 1
        // = 8, so the first bead sits at 14, neighbours are 21 apart, and five beads need 2 * 14 +
        // 4 * 21 = 112 voxels.
        const double half = std::ceil(2.0 * fwhmPerSigma * c.sigma[d]) + 1;
        first[d] = half + 6;
        apart[d] = 2 * half + 5;
        view.extents[d] = static_cast<std::int64_t>(2 * first[d] + (count[d] - 1) * apart[d]);
    }
    view.beads = beadGrid(count, first, apart, 3e5, c.seed);
    const std::vector<float> volume = view.render(c.seed);

    // Empty settings leave the box size to the extraction, so the true PSF can only be sampled
    // after this call, on the extents it returns.
    const tarvane::beadPsf psf = tarvane::extractBeadPsf(volume.data(), view.extents, {});

    // 5 * 3 * 2 = 30: a missed bead or a noise peak taken for one changes the count.
    ASSERT_EQ(psf.beads.size(), 30u);
    for (const tarvane::bead& b : psf.beads)
        EXPECT_EQ(b.status, tarvane::beadStatus::used) << b.peak[0] << " " << b.peak[1] << " " << b.peak[2];
    // Odd extents give the box a single centre voxel.
    for (int d = 0; d < 3; ++d)
        EXPECT_EQ(psf.extents[d] % 2, 1);
    const std::vector<double> truth = view.psfOnBox(psf.extents);
    // Error and norm give the root-mean-square difference relative to the true PSF, which may
    // reach 5 %; the sum checks separately that the result is normalised to 1.
    double error = 0.0, norm = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        error += (psf.values[i] - truth[i]) * (psf.values[i] - truth[i]);
        norm += truth[i] * truth[i];
        sum += psf.values[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_LE(std::sqrt(error / norm), 0.05);
    for (int d = 0; d < 3; ++d)
        EXPECT_NEAR(psf.fwhm[d], fwhmPerSigma * c.sigma[d], 0.05 * fwhmPerSigma * c.sigma[d]) << "axis " << d;
}

INSTANTIATE_TEST_SUITE_P(AnisotropicGaussians, BeadPsfExtraction,
                         testing::Values(extractionCase{"ElongatedAlongZ", {1.3, 1.6, 3.2}, 11},
                                         extractionCase{"WideAlongX", {1.9, 1.3, 2.6}, 12},
                                         extractionCase{"Narrow", {1.0, 1.1, 2.2}, 13}),
                         [](const testing::TestParamInfo<extractionCase>& info) { return info.param.name; });

struct rejectionCase {
    const char* name;
    tarvane::beadPsfSettings settings;
    tarvane::beadStatus pair;  // what becomes of the two beads 6 voxels apart
};

class BeadRejection : public testing::TestWithParam<rejectionCase> {};

// One isolated bead, a close pair, a bead at the border and one clipped at 4000 counts.
TEST_P(BeadRejection, SaysWhyEachBeadIsLeftOut)
{
    syntheticBeadView view;
    view.extents = {110, 60, 70};
    view.sigma = {1.3, 1.6, 3.2};
    // In order: isolated, the pair 6.1 voxels apart along x, one less than 3 voxels from the x
    // border, and one ten times as bright so that the clipping flattens its peak.
    view.beads = {{{30.2, 30.4, 35.1}, 3e5},
                  {{55.3, 30.1, 34.8}, 3e5},
                  {{61.4, 29.8, 35.3}, 3e5},
                  {{2.6, 30.0, 35.0}, 3e5},
                  {{90.0, 30.3, 34.7}, 3e6}};
    const std::vector<float> volume = view.render(5, 4000.0);
    const tarvane::beadPsf psf = tarvane::extractBeadPsf(volume.data(), view.extents, GetParam().settings);

    const tarvane::beadStatus expected[] = {tarvane::beadStatus::used, GetParam().pair, GetParam().pair,
                                            tarvane::beadStatus::atBorder, tarvane::beadStatus::saturated};
    // Rejected beads stay in the list with their reason, so all five must appear.
    ASSERT_EQ(psf.beads.size(), 5u);
    for (std::size_t k = 0; k < 5; ++k) {
        // Beads are matched by position, so the order of the result does not matter. One voxel of
        // tolerance covers the fractional centres and cannot mix up the pair; y is left out
        // because all five lie near 30.
        const auto found = std::find_if(psf.beads.begin(), psf.beads.end(), [&](const tarvane::bead& b) {
            return std::abs(b.peak[0] - view.beads[k].centre[0]) <= 1 && std::abs(b.peak[2] - view.beads[k].centre[2]) <= 1;
        });
        ASSERT_NE(found, psf.beads.end()) << "bead " << k;
        EXPECT_EQ(found->status, expected[k]) << "bead " << k << ": " << tarvane::beadStatusText(found->status);
    }
}

tarvane::beadPsfSettings withSaturation(float level)
{
    tarvane::beadPsfSettings s;
    s.saturation = level;
    return s;
}

// The same distance is set along all three axes; the other settings keep their defaults.
tarvane::beadPsfSettings withMinDistance(std::int64_t d)
{
    tarvane::beadPsfSettings s;
    s.minDistance = std::array<std::int64_t, 3>{d, d, d};
    return s;
}

// The clipped bead must be reported as saturated even where the test sets no level. With a minimum
// distance of 5 the pair, about 6 apart, counts as isolated and both beads are used.
INSTANTIATE_TEST_SUITE_P(
    Settings, BeadRejection,
    testing::Values(rejectionCase{"Defaults", {}, tarvane::beadStatus::notIsolated},
                    rejectionCase{"SaturationLevel", withSaturation(4000.0f), tarvane::beadStatus::notIsolated},
                    rejectionCase{"ShortIsolationDistance", withMinDistance(5), tarvane::beadStatus::used}),
    [](const testing::TestParamInfo<rejectionCase>& info) { return info.param.name; });

// Without a size the extraction picks its own box; line is a part the error message must contain,
// not the whole of it.
struct refusalCase {
    const char* name;
    bool beads;
    std::optional<std::array<std::int64_t, 3>> size;
    tarvane::status status;
    const char* line;
};

class BeadPsfRefusal : public testing::TestWithParam<refusalCase> {};

TEST_P(BeadPsfRefusal, OneLineAndAStatus)
{
    const refusalCase& c = GetParam();
    syntheticBeadView view;
    view.extents = {60, 50, 70};
    view.sigma = {1.3, 1.6, 3.2};
    if (c.beads)
        view.beads = {{{30.2, 25.4, 35.1}, 3e5}};
    const std::vector<float> volume = view.render(7);
    tarvane::beadPsfSettings settings;
    settings.size = c.size;
    try {
        tarvane::extractBeadPsf(volume.data(), view.extents, settings);
        // Reached only if the call returns normally; without it a missing refusal would pass
        // unnoticed.
        ADD_FAILURE() << "not refused";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(c.line), std::string::npos) << e.what();
    }
}

// An empty view is a fault of the content, a bad box one of the parameters, and the statuses keep
// them apart. The last case expects 65 planes to be refused though the view has 70, so the limit
// is tighter than the bare extent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BeadPsfRefusal,
    testing::Values(refusalCase{"NoBead", false, std::nullopt, tarvane::status::unusableContent,
                                "ERROR: no bead can be used: 0 found"},
                    refusalCase{"EvenSize", true, std::array<std::int64_t, 3>{15, 16, 31}, tarvane::status::refusedParameters,
                                "ERROR: the PSF box extents must be odd and positive; 16 is not"},
                    refusalCase{"SizeBeyondTheView", true, std::array<std::int64_t, 3>{15, 15, 65}, tarvane::status::refusedParameters,
                                "ERROR: a PSF box of 65 voxels along z does not fit in the view"}),
    [](const testing::TestParamInfo<refusalCase>& info) { return info.param.name; });

// The width measure itself on Gaussians sampled finely enough for the half-maximum crossing to be
// read off within 1 %.
TEST(BeadPsfWidth, FullWidthAtHalfMaximumOfSampledGaussians)
{
    for (const std::array<double, 3> sigma : {std::array<double, 3>{1.5, 2.0, 4.0}, std::array<double, 3>{3.0, 1.7, 2.5}}) {
        syntheticBeadView gaussian;
        gaussian.sigma = sigma;
        // The box reaches at least 5 sigma from its centre on every axis, as with 20 voxels for
        // sigma 4, while the half maximum lies at about 1.18 sigma, well inside.
        const std::array<std::int64_t, 3> box = {31, 31, 41};
        const std::vector<double> values = gaussian.psfOnBox(box);
        // The model is computed in double, but the width measure reads floats.
        const std::vector<float> psf(values.begin(), values.end());
        for (int axis = 0; axis < 3; ++axis)
            EXPECT_NEAR(tarvane::fwhmAlongAxis(psf.data(), box, axis), fwhmPerSigma * sigma[axis],
                        0.01 * fwhmPerSigma * sigma[axis]);
    }
}

}  // namespace
