/*
 * Holds the demo data generator to independent checks of its geometry, noise, parameter file and
 * written files. Most tests call makeDemoDataset in process with the same small view size and
 * compare the result with a direct computation, a second run or what the file readers return. The
 * tool test instead runs the separate program and expects its files to match an in-process dataset
 * exactly, so both must use the same settings and noise. Temporary paths carry the process id,
 * which keeps concurrent test processes apart.
 */
#include "warp/affineTransform.h"
#include "demo/demoDataset.h"
#include "plan/runParameters.h"
#include "statusOf.h"
#include "vxs_imageIO.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The 40 by 24 size is repeated in the tool's command line further down; change both together, or
// the file comparison fails.
demoDatasetSettings smallSettings(bool noise)
{
    demoDatasetSettings s;
    s.viewX = 40;
    s.viewY = 24;
    s.poissonNoise = noise;
    return s;
}

// Ground truth convolved with a centred PSF, zeros outside, evaluated voxel by voxel.
std::vector<double> directBlur(const demoDataset& d, const std::vector<float>& psf)
{
    const auto* n = d.refDims;
    const auto* k = d.psfDims;
    std::vector<double> out(n[0] * n[1] * n[2], 0.0);
    for (std::int64_t kz = 0; kz < k[2]; kz++)
        for (std::int64_t ky = 0; ky < k[1]; ky++)
            for (std::int64_t kx = 0; kx < k[0]; kx++) {
                const double w = psf[kx + k[0] * (ky + k[1] * kz)];
                if (w == 0) continue;
                // Offset of this tap from the PSF centre: with 5 taps, kx = 0 gives ox = -2. The
                // loops below then run x from 0 to n - 3 and read x + 2, so the source index stays
                // inside the volume and outside voxels add nothing.
                const std::int64_t ox = kx - (k[0] - 1) / 2, oy = ky - (k[1] - 1) / 2, oz = kz - (k[2] - 1) / 2;
                for (std::int64_t z = std::max<std::int64_t>(0, oz); z < std::min(n[2], n[2] + oz); z++)
                    for (std::int64_t y = std::max<std::int64_t>(0, oy); y < std::min(n[1], n[1] + oy); y++)
                        for (std::int64_t x = std::max<std::int64_t>(0, ox); x < std::min(n[0], n[0] + ox); x++)
                            out[x + n[0] * (y + n[1] * z)] += w * d.groundTruth[(x - ox) + n[0] * ((y - oy) + n[1] * (z - oz))];
            }
    return out;
}

// The length comes from b, so a must have at least as many elements, and b must not be all zero or
// the division has no meaning.
double relativeL2(const std::vector<float>& a, const std::vector<double>& b)
{
    double num = 0, den = 0;
    for (std::size_t i = 0; i < b.size(); i++) {
        num += (a[i] - b[i]) * (a[i] - b[i]);
        den += b[i] * b[i];
    }
    return std::sqrt(num / den);
}

// The view and the matrix are chosen separately so that a view can also be warped with a wrong
// matrix on purpose.
std::vector<float> warpToReference(const demoDataset& d, int view, int matrixOf)
{
    std::vector<float> out(d.refDims[0] * d.refDims[1] * d.refDims[2]);
    affineWarp3D(d.views[view].data(), out.data(), d.viewDims, d.refDims, d.A[matrixOf].data(), interpModeCubicZero);
    return out;
}

// The matrices, the views and the reference-frame PSFs must agree: view i warped with its own
// matrix is the ground truth blurred by PSF i, computed here without any resampling. (A view
// sampled one isotropic plane off already misses by 18 %; cubic resampling costs under 0.5 %.)
TEST(DemoDataset, WarpedViewsAreGroundTruthBlurredByTheirPsf)
{
    demoDatasetSettings s = smallSettings(false);
    // directBlur knows no background, so a constant offset in the views would count as error.
    s.background = 0.0f;
    demoDataset d;
    makeDemoDataset(s, d);
    ASSERT_EQ(d.views.size(), 4u);
    EXPECT_EQ(d.viewDims[2] * 2, d.refDims[2]);
    for (int i = 0; i < 4; i++) {
        double sum = 0;
        for (float v : d.psfs[i]) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-5);
        const auto expected = directBlur(d, d.psfs[i]);
        EXPECT_LT(relativeL2(warpToReference(d, i, i), expected), 0.01) << "view " << i;
        // The mirrored turn puts the specimen elsewhere: the check above can tell them apart.
        if (i % 2 == 1) {
            // 4 - i swaps views 1 and 3. Even views are left out because 2 maps to itself and 0
            // would give index 4, past the last view.
            EXPECT_GT(relativeL2(warpToReference(d, i, 4 - i), expected), 0.5) << "view " << i;
        }
    }
}

TEST(DemoDataset, NoiseIsPoissonAroundBackgroundAndSeeded)
{
    demoDataset clean, noisy, again;
    makeDemoDataset(smallSettings(false), clean);
    makeDemoDataset(smallSettings(true), noisy);
    makeDemoDataset(smallSettings(true), again);
    // Exact equality needs the noise to depend on the settings alone, with no random state carried
    // from one call to the next.
    EXPECT_EQ(noisy.views, again.views);
    EXPECT_EQ(noisy.groundTruth, clean.groundTruth);
    EXPECT_FLOAT_EQ(clean.views[2][0], 100.0f);  // a corner sees only the background
    for (int i = 0; i < 4; i++) {
        // Sums over the whole view are compared, not single voxels: where the mean is 100, the
        // squared deviation should average 100 too, so the ratio tends to 1.
        double squares = 0, means = 0, diff = 0;
        for (std::size_t k = 0; k < clean.views[i].size(); k++) {
            const double v = noisy.views[i][k], m = clean.views[i][k];
            EXPECT_EQ(v, std::floor(v));
            diff += v - m;
            squares += (v - m) * (v - m);
            means += m;
        }
        // Variance equals the mean for Poisson counts.
        EXPECT_NEAR(squares / means, 1.0, 0.05) << "view " << i;
        // Catches a shift the variance check lets through: 2 counts too many on a mean of 100 give
        // a ratio of about 1.04, within its tolerance, but 0.02 here fails.
        EXPECT_NEAR(diff / means, 0.0, 0.01) << "view " << i;
    }
}

TEST(DemoDataset, ParameterFileReadsBackAsRunParameters)
{
    demoDataset d;
    makeDemoDataset(smallSettings(false), d);
    // These names hold the characters XML reserves, so they come back equal only if the writer
    // escapes them. The test creates no such images, so reading the parameters must work without
    // them.
    const std::vector<std::string> views = {"a&b/v0.vxs", "v 1.vxs", "<v2>.vxs", "v\"3.vxs"};
    const std::vector<std::string> psfs = {"p0.vxs", "p1.vxs", "p2.vxs", "p'3.vxs"};
    const auto path = std::filesystem::temp_directory_path() / ("tarvane_demo_params_" + std::to_string(::getpid()) + ".xml");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path) << demoParameterFile(d, views, psfs, 100.0f);
    {
        runParameters c;
        ASSERT_NO_THROW(readParameterFile(path.string(), c));
        ASSERT_EQ(c.numViews, 4);
        EXPECT_EQ(c.imgFilename, views);
        EXPECT_EQ(c.psfFilename, psfs);
        EXPECT_FLOAT_EQ(c.anisotropyZ, 2.0f);
        EXPECT_FLOAT_EQ(c.imBackground, 100.0f);
        // The matrices are compared exactly as floats, so the text must carry enough digits to
        // restore each value.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(c.A[i], std::vector<float>(d.A[i].begin(), d.A[i].end())) << "view " << i;
    }
    std::filesystem::remove(path);
}

// Reads a whole file as elements of type T, with its extents and element code.
template <class T>
std::vector<T> readVolume(const std::string& path, std::int64_t dims[3], int& dataType)
{
    vxs_imageIO io(path);
    // A positive status means failure. The empty vector returned then makes the caller's
    // comparison fail, with dims and dataType left as they were.
    if (io.header.readHeader(path) > 0) return {};
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    // T is not checked against the file's element type here; callers compare dataType afterwards.
    std::vector<T> v(roi.numberOfElements());
    if (io.readImage(v.data(), roi, -1) > 0) return {};
    for (int a = 0; a < 3; a++) dims[a] = io.header.dims[a];
    dataType = io.header.dataType;
    return v;
}

// The tool's files hold what the generator makes (views as 16-bit counts, PSFs and ground
// truth as floats), and the parameter file names them.
TEST(DemoDataset, ToolWritesReadableFiles)
{
    const auto dir = std::filesystem::temp_directory_path() / ("tarvane_demo_" + std::to_string(::getpid()));
    // The quotes keep paths with spaces in one piece for the shell.
    const std::string cmd = std::string("\"") + TARVANE_DEMO_DATA_APP + "\" \"" + dir.string() + "\" 40 24 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    demoDataset d;
    makeDemoDataset(smallSettings(true), d);
    auto sameDims = [](const std::int64_t* a, const std::int64_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
    std::int64_t dims[3];
    int type = -1;
    {
        runParameters c;
        ASSERT_NO_THROW(readParameterFile((dir / "parameters.xml").string(), c));
        ASSERT_EQ(c.numViews, 4);
        for (int i = 0; i < 4; i++) {
            const auto counts = readVolume<std::uint16_t>(c.imgFilename[i], dims, type);
            // Every 16-bit count is exact as a float, so the widened values can be compared
            // without a tolerance.
            EXPECT_EQ(std::vector<float>(counts.begin(), counts.end()), d.views[i]);
            EXPECT_TRUE(sameDims(dims, d.viewDims));
            EXPECT_EQ(type, 1);
            EXPECT_EQ(readVolume<float>(c.psfFilename[i], dims, type), d.psfs[i]);
            EXPECT_TRUE(sameDims(dims, d.psfDims));
            EXPECT_EQ(type, 8);
        }
    }
    EXPECT_EQ(readVolume<float>((dir / "groundTruth.vxs").string(), dims, type), d.groundTruth);
    EXPECT_TRUE(sameDims(dims, d.refDims));
    std::filesystem::remove_all(dir);
}

TEST(DemoDataset, RefusesUnusableSizes)
{
    demoDataset d;
    // Each pair changes one side of the accepted 40 by 24.
    for (auto [x, y] : {std::pair<int, int>{41, 24}, {14, 24}, {40, 4}, {20, 24}}) {
        demoDatasetSettings s = smallSettings(false);
        s.viewX = x;
        s.viewY = y;
        // GoogleTest allows one stdout capture at a time, so each pass must end its own before the
        // next starts.
        testing::internal::CaptureStdout();
        EXPECT_EQ(statusOf([&] { makeDemoDataset(s, d); }), tarvane::exitCode(tarvane::status::failure))
            << x << " x " << y;
        testing::internal::GetCapturedStdout();
    }
}

}  // namespace
