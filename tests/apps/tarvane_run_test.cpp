// A tiny end-to-end run of tarvane: two views of a bead specimen, each blurred by a PSF elongated
// along a different axis, fused and deconvolved; the result must be closer to the specimen than
// either view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace {

constexpr std::int64_t X = 32, Y = 32, Z = 16, K = 9;  // volume and PSF extents

void writeVxs(const std::string& name, const void* data, const std::int64_t dims[3], int dataType)
{
    vxs_imageIO io(name);
    const std::uint32_t dims5[5] = {std::uint32_t(dims[0]), std::uint32_t(dims[1]), std::uint32_t(dims[2]), 1, 1};
    io.header.setFields(dims5, dataType, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(data, 1), 0) << name;
}

std::vector<float> psfElongated(int axis)
{
    std::vector<float> psf(K * K * K);
    for (std::int64_t z = 0; z < K; ++z)
        for (std::int64_t y = 0; y < K; ++y)
            for (std::int64_t x = 0; x < K; ++x) {
                double s[3] = {0.8, 0.8, 0.8};
                s[axis] = 2.5;
                const double d[3] = {x - 4.0, y - 4.0, z - 4.0};
                double e = 0.0;
                for (int a = 0; a < 3; ++a)
                    e += d[a] * d[a] / (s[a] * s[a]);
                psf[x + K * (y + K * z)] = static_cast<float>(std::exp(-0.5 * e));
            }
    return psf;
}

// Direct convolution (zero outside the volume) of the specimen with a normalised PSF.
std::vector<double> blur(const std::vector<double>& f, const std::vector<float>& psf)
{
    double sum = 0.0;
    for (float v : psf)
        sum += v;
    std::vector<double> g(f.size(), 0.0);
    for (std::int64_t z = 0; z < Z; ++z)
        for (std::int64_t y = 0; y < Y; ++y)
            for (std::int64_t x = 0; x < X; ++x) {
                double acc = 0.0;
                for (std::int64_t k = 0; k < K; ++k)
                    for (std::int64_t j = 0; j < K; ++j)
                        for (std::int64_t i = 0; i < K; ++i) {
                            const std::int64_t sx = x - (i - 4), sy = y - (j - 4), sz = z - (k - 4);
                            if (sx < 0 || sy < 0 || sz < 0 || sx >= X || sy >= Y || sz >= Z)
                                continue;
                            acc += psf[i + K * (j + K * k)] * f[sx + X * (sy + Y * sz)];
                        }
                g[x + X * (y + Y * z)] = acc / sum;
            }
    return g;
}

// Relative L2 distance to the truth after the best scaling of a.
template <class T>
double scaledDistance(const std::vector<T>& a, const std::vector<double>& truth)
{
    double at = 0.0, aa = 0.0, tt = 0.0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        at += a[i] * truth[i];
        aa += double(a[i]) * a[i];
        tt += truth[i] * truth[i];
    }
    const double s = at / aa;
    double e = 0.0;
    for (std::size_t i = 0; i < truth.size(); ++i)
        e += (s * a[i] - truth[i]) * (s * a[i] - truth[i]);
    return std::sqrt(e / tt);
}

struct runOutput {
    int status = -1;
    std::string text;
};

runOutput runCommand(const std::string& commandLine)
{
    const std::string command = commandLine + " 2>&1";
    runOutput r;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return r;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe))
        r.text.append(buffer, n);
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

runOutput runTarvane(const std::string& parameterFile)
{
    return runCommand(std::string(TARVANE_EXECUTABLE) + " " + parameterFile);
}

std::vector<float> readRaw(const std::string& name, std::size_t n)
{
    std::vector<float> values(n);
    std::ifstream raw(name, std::ios::binary);
    if (!raw.read(reinterpret_cast<char*>(values.data()), std::streamsize(n * sizeof(float))))
        return {};
    return values;
}

// A float vxs volume (ground truth, debug views) as doubles.
std::vector<double> readFloatVolume(const std::string& name, std::uint32_t dims[3])
{
    vxs_imageIO io(name);
    if (io.header.readHeader(name) != 0 || io.header.dataType != 8)
        return {};
    std::copy(io.header.dims, io.header.dims + 3, dims);
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    std::vector<float> values(roi.numberOfElements());
    if (io.readImage(values.data(), roi, 1) != 0)
        return {};
    return std::vector<double>(values.begin(), values.end());
}

// The fused result of the 16-bit file, converted back with its metadata.
std::vector<double> readScaledResult(const std::string& name)
{
    vxs_imageIO io(name);
    if (io.header.readHeader(name) != 0)
        return {};
    EXPECT_EQ(io.header.dims[0], X);
    EXPECT_EQ(io.header.dims[1], Y);
    EXPECT_EQ(io.header.dims[2], Z);
    vxs_ROI roi;
    roi.setFullImage(io.header.dims);
    std::vector<std::uint16_t> stored(roi.numberOfElements());
    EXPECT_EQ(io.readImage(stored.data(), roi, 1), 0);
    float scale = 0, Imin = 0, Imax = 0;
    EXPECT_EQ(std::sscanf(io.header.metadata, "scale=%f;Imin=%f;Imax=%f", &scale, &Imin, &Imax), 3);
    std::vector<double> values(stored.size());
    for (std::size_t i = 0; i < stored.size(); ++i)
        values[i] = Imin + stored[i] * (Imax - Imin) / scale;
    return values;
}

// Generates the demo dataset with views of extent viewX x viewX x viewX / 2 into folder; returns
// the view elements of its parameter file, or nothing (after a failure) when it cannot.
std::string demoViewElements(const std::string& folder, int viewX)
{
    const runOutput generated = runCommand(std::string(DEMO_DATA_EXECUTABLE) + " " + folder + " " +
                                           std::to_string(viewX) + " " + std::to_string(viewX));
    EXPECT_EQ(generated.status, 0) << generated.text;
    std::ifstream generatedParameters(folder + "/parameters.xml");
    const std::string xml((std::istreambuf_iterator<char>(generatedParameters)), std::istreambuf_iterator<char>());
    const std::size_t views = xml.find("<view"), settings = xml.find("<deconvolution");
    if (views == std::string::npos || settings == std::string::npos)
        return {};
    return xml.substr(views, settings - views);
}

// The deconvolved fusion (16-bit vxs) is much closer to the specimen than either view and than
// their weighted average without iterations (raw floats).
TEST(TarvaneRun, FusionBeatsEveryViewAndTheWeightedAverage)
{
    scratchDirectory dir;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> px(5, X - 6), py(5, Y - 6), pz(4, Z - 5);
    std::vector<double> truth(X * Y * Z, 0.0);
    for (int b = 0; b < 12; ++b)
        truth[px(rng) + X * (py(rng) + Y * pz(rng))] += 2000.0;

    const std::int64_t dims[3] = {X, Y, Z}, psfDims[3] = {K, K, K};
    std::vector<std::vector<double>> views;
    std::ostringstream viewElements;
    for (int v = 0; v < 2; ++v) {
        const std::vector<float> psf = psfElongated(v == 0 ? 2 : 0);
        views.push_back(blur(truth, psf));
        std::vector<std::uint16_t> stored(views[v].size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            stored[i] = static_cast<std::uint16_t>(std::lround(100.0 + views[v][i]));
        const std::string img = dir.path() + "/view" + std::to_string(v) + ".vxs";
        const std::string psfName = dir.path() + "/psf" + std::to_string(v) + ".vxs";
        writeVxs(img, stored.data(), dims, 1);
        writeVxs(psfName, psf.data(), psfDims, 8);
        viewElements << "<view imgFilename=\"" << img << "\" psfFilename=\"" << psfName
                     << "\" A=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>\n";
    }
    const std::string deconvolved = dir.write(
        "deconvolved.xml", "<document>\n" + viewElements.str() +
                               "<deconvolution numIter=\"30\" lambdaTV=\"0\" imBackground=\"100\" prefix=\"run\"/>\n"
                               "</document>\n");
    const std::string averaged = dir.write(
        "averaged.xml", "<document>\n" + viewElements.str() +
                            "<deconvolution numIter=\"0\" imBackground=\"100\" saveAsUINT16=\"0\"/>\n</document>\n");

    const runOutput run = runTarvane(deconvolved);
    ASSERT_EQ(run.status, 0) << run.text;
    for (const char* line : {"Calculating constrast weights for each view in GPU", "Calculating multiview deconvolution...",
                             "Writing result to " , "_tarvane_run_iter30_lambdaTV000000\n", "Total process  took "})
        EXPECT_NE(run.text.find(line), std::string::npos) << line << "\n" << run.text;
    const std::vector<double> fused = readScaledResult(dir.path() + "/view0.vxs_tarvane_run_iter30_lambdaTV000000.vxs");
    ASSERT_EQ(fused.size(), truth.size()) << run.text;

    const runOutput average = runTarvane(averaged);
    ASSERT_EQ(average.status, 0) << average.text;
    const std::string rawName = dir.path() + "/view0.vxs_tarvane__iter0_lambdaTV000100.raw";
    const std::vector<float> mean = readRaw(rawName, truth.size());
    ASSERT_EQ(mean.size(), truth.size());
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/view0.vxs_tarvane__iter0_lambdaTV000100.vxs"));
    std::ifstream header(rawName + ".txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(header), {}), "32 32 16 \nsingle\n");

    const double fusedError = scaledDistance(fused, truth);
    const double meanError = scaledDistance(mean, truth);
    const double viewError = std::min(scaledDistance(views[0], truth), scaledDistance(views[1], truth));
    std::cout << "relative L2 distance to the specimen: fused " << fusedError << ", weighted average " << meanError
              << ", best view " << viewError << std::endl;
    EXPECT_LT(fusedError, 0.5 * meanError);
    EXPECT_LT(fusedError, 0.5 * viewError);
}

// The demo dataset: four views turned about y, warped into the reference frame. The fusion is
// closer to the specimen than the best warped view and than the weighted average of the views.
TEST(TarvaneRun, DemoDatasetFusionBeatsBestWarpedViewAndWeightedAverage)
{
    scratchDirectory dir;
    const std::string data = dir.path() + "/demo";
    const std::string viewElements = demoViewElements(data, 64);
    ASSERT_FALSE(viewElements.empty());

    // Raw floats for both; the averaged run also saves the warped views.
    const std::string fusedFile = dir.write(
        "fused.xml", "<document>" + viewElements +
                         "<deconvolution numIter=\"40\" lambdaTV=\"0.0001\" saveAsUINT16=\"0\" prefix=\"f\"/></document>");
    const std::string meanFile = dir.write(
        "mean.xml", "<document>" + viewElements +
                        "<deconvolution numIter=\"0\" saveAsUINT16=\"0\" verbose=\"1\" prefix=\"m\"/></document>");
    const runOutput fusedRun = runTarvane(fusedFile);
    ASSERT_EQ(fusedRun.status, 0) << fusedRun.text;
    const runOutput meanRun = runTarvane(meanFile);
    ASSERT_EQ(meanRun.status, 0) << meanRun.text;

    std::uint32_t dims[3] = {0, 0, 0};
    const std::vector<double> truth = readFloatVolume(data + "/groundTruth.vxs", dims);
    ASSERT_FALSE(truth.empty());
    const std::vector<float> fused = readRaw(data + "/view0.vxs_tarvane_f_iter40_lambdaTV000100.raw", truth.size());
    const std::vector<float> mean = readRaw(data + "/view0.vxs_tarvane_m_iter0_lambdaTV000100.raw", truth.size());
    ASSERT_EQ(fused.size(), truth.size()) << fusedRun.text;
    ASSERT_EQ(mean.size(), truth.size()) << meanRun.text;

    double bestView = 1e300;
    for (int v = 0; v < 4; ++v) {
        std::uint32_t viewDims[3];
        std::vector<double> warped = readFloatVolume(meanFile + "_debug_img_" + std::to_string(v) + ".vxs", viewDims);
        ASSERT_EQ(warped.size(), truth.size()) << "view " << v;
        for (double& value : warped)
            value = std::max(value - 100.0, 0.0);  // the background the deconvolution removes
        bestView = std::min(bestView, scaledDistance(warped, truth));
    }
    const double fusedError = scaledDistance(fused, truth);
    const double meanError = scaledDistance(mean, truth);
    std::cout << "demo dataset, relative L2 distance to the ground truth: fused " << fusedError
              << ", weighted average " << meanError << ", best warped view " << bestView << std::endl;
    EXPECT_LT(fusedError, 0.7 * meanError);
    EXPECT_LT(fusedError, 0.7 * bestView);
}

// The sequential update converges faster per iteration: at equal iteration counts its result is
// closer to the ground truth of the demo dataset than the standard update's (plain relative L2,
// no rescaling).
TEST(TarvaneRun, SequentialUpdateIsCloserToTheGroundTruthAtEqualIterations)
{
    scratchDirectory dir;
    const std::string data = dir.path() + "/demo";
    const std::string viewElements = demoViewElements(data, 32);
    ASSERT_FALSE(viewElements.empty());
    std::uint32_t dims[3] = {0, 0, 0};
    const std::vector<double> truth = readFloatVolume(data + "/groundTruth.vxs", dims);
    ASSERT_FALSE(truth.empty());
    auto relativeL2 = [&](const std::vector<float>& result) {
        double e = 0.0, t = 0.0;
        for (std::size_t i = 0; i < truth.size(); ++i) {
            e += (result[i] - truth[i]) * (result[i] - truth[i]);
            t += truth[i] * truth[i];
        }
        return std::sqrt(e / t);
    };
    for (const int numIter : {2, 8}) {
        double error[2] = {0.0, 0.0};
        const char* const updates[2] = {"standard", "sequential"};
        for (int u = 0; u < 2; ++u) {
            const std::string name = std::string(updates[u]) + std::to_string(numIter);
            const std::string file = dir.write(
                name + ".xml", "<document>" + viewElements + "<deconvolution numIter=\"" +
                                   std::to_string(numIter) + "\" update=\"" + updates[u] +
                                   "\" saveAsUINT16=\"0\" prefix=\"" + name + "\"/></document>");
            const runOutput run = runTarvane(file);
            ASSERT_EQ(run.status, 0) << run.text;
            const std::vector<float> fused = readRaw(
                data + "/view0.vxs_tarvane_" + name + "_iter" + std::to_string(numIter) + "_lambdaTV000100.raw",
                truth.size());
            ASSERT_EQ(fused.size(), truth.size()) << run.text;
            error[u] = relativeL2(fused);
        }
        std::cout << numIter << " iterations, relative L2 distance to the ground truth: standard " << error[0]
                  << ", sequential " << error[1] << std::endl;
        EXPECT_LT(error[1], 0.9 * error[0]) << numIter << " iterations";
    }
}

}  // namespace
