// Cutting the work must not show in the result: a run cut into z slabs or into blocks along the
// partition dimension, with the default overlap and guard, lies within 0.1 % of the one-block
// result's maximum at every voxel, the planes at the ends of the frame included, for both updates
// with either back projector at their default counts, on phantoms the other tests do not use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "programRun.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"

namespace {

struct volume {
    std::uint32_t dims[3] = {0, 0, 0};
    std::vector<float> values;
};

volume readResult(const std::string& path)
{
    tarvane::volumeReader reader(path);
    volume v;
    std::copy(reader.info().dims, reader.info().dims + 3, v.dims);
    v.values.resize(std::size_t(v.dims[0]) * v.dims[1] * v.dims[2]);
    const std::uint32_t lower[3] = {0, 0, 0};
    reader.readRegion(lower, v.dims, v.values.data());
    return v;
}

// Blurs v (extents dims, x fastest) along axis a with the normalised kernel k (odd length, centred),
// zero beyond the ends.
std::vector<float> blurAlong(const std::vector<float>& v, const std::int64_t dims[3], int a, const std::vector<float>& k)
{
    const std::int64_t stride[3] = {1, dims[0], dims[0] * dims[1]};
    const std::int64_t r = static_cast<std::int64_t>(k.size() / 2);
    std::vector<float> out(v.size(), 0.0f);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(v.size()); ++i) {
        const std::int64_t c = i / stride[a] % dims[a];
        double sum = 0.0;
        for (std::int64_t t = -r; t <= r; ++t)
            if (c + t >= 0 && c + t < dims[a])
                sum += double(k[t + r]) * v[i + t * stride[a]];
        out[i] = static_cast<float>(sum);
    }
    return out;
}

std::vector<float> gaussian(float sigma, int radius)
{
    std::vector<float> k(2 * radius + 1);
    double sum = 0.0;
    for (int t = -radius; t <= radius; ++t)
        sum += k[t + radius] = std::exp(-0.5f * t * t / (sigma * sigma));
    for (float& v : k)
        v = static_cast<float>(v / sum);
    return k;
}

// Two views of random beads in a 48 x 48 x 96 frame, already in it: view 0 blurred along z, view 1
// along x (sigma 1.5; 1 across), on a noisy background of 100, their PSFs cut to psfDims voxels.
// Returns the parameter file's text without deconvolution settings.
std::string writePhantom(const scratchDirectory& dir, const std::int64_t psfDims[3])
{
    const std::int64_t dims[3] = {48, 48, 96};
    std::vector<float> truth(std::size_t(dims[0] * dims[1] * dims[2]), 0.0f);
    std::uint32_t state = 12345;
    const auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 8; };
    for (int bead = 0; bead < 400; ++bead)
        truth[next() % truth.size()] += 2000.0f + float(next() % 4000);
    std::string text = "<?xml version=\"1.0\"?>\n<document>\n";
    for (int view = 0; view < 2; ++view) {
        const int longAxis = view == 0 ? 2 : 0;
        std::vector<float> blurred = truth, psf(std::size_t(psfDims[0] * psfDims[1] * psfDims[2]), 0.0f);
        psf[psf.size() / 2] = 1.0f;
        for (int a = 0; a < 3; ++a) {
            const std::vector<float> k = gaussian(a == longAxis ? 1.5f : 1.0f, int(psfDims[a] / 2));
            blurred = blurAlong(blurred, dims, a, k);
            psf = blurAlong(psf, psfDims, a, k);
        }
        // A background of 100 with noise of about the shot noise's spread: without noise the
        // views would be exactly zero after the background is taken off, a degenerate case no
        // microscope records.
        for (float& v : blurred)
            v += 100.0f + float(next() % 2001) / 100.0f - 10.0f;
        tarvane::volumeInfo layout;
        layout.format = tarvane::volumeFormat::vxs;
        const std::string name = std::to_string(view) + ".vxs";
        for (int d = 0; d < 3; ++d)
            layout.dims[d] = static_cast<std::uint32_t>(dims[d]);
        tarvane::writeVolume(dir.path() + "/view" + name, layout, blurred.data());
        for (int d = 0; d < 3; ++d)
            layout.dims[d] = static_cast<std::uint32_t>(psfDims[d]);
        tarvane::writeVolume(dir.path() + "/psf" + name, layout, psf.data());
        text += "  <view imgFilename=\"view" + name + "\" psfFilename=\"psf" + name +
                "\" A=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>\n";
    }
    return text + "  <deconvolution />\n</document>\n";
}

// The parameter text with deconvolution attributes added and a float vxs result at name.
std::string withSettings(const std::string& text, const std::string& attributes, const std::string& result)
{
    std::string out = text;
    const std::size_t at = out.find("<deconvolution ");
    out.insert(at + 15, "fftPlanning=\"estimate\" saveAsUINT16=\"0\" " + attributes + " ");
    out.insert(out.find("</document>"), "  <output file=\"" + result + "\"/>\n");
    return out;
}

struct largestDifference {
    double share = 0.0;  // of the one-block result's maximum
    std::uint32_t at[3] = {0, 0, 0};
};

largestDifference compare(const volume& cut, const volume& whole)
{
    largestDifference d;
    const float peak = *std::max_element(whole.values.begin(), whole.values.end());
    for (std::size_t i = 0; i < whole.values.size(); ++i) {
        const double share = std::fabs(double(cut.values[i]) - double(whole.values[i])) / peak;
        if (share > d.share) {
            d.share = share;
            d.at[0] = static_cast<std::uint32_t>(i % whole.dims[0]);
            d.at[1] = static_cast<std::uint32_t>(i / whole.dims[0] % whole.dims[1]);
            d.at[2] = static_cast<std::uint32_t>(i / (std::size_t(whole.dims[0]) * whole.dims[1]));
        }
    }
    return d;
}

// One path cut one way. The cuts force at least three blocks along the cut axis beside the default
// overlap; the unmatched back projector's overlap (four PSF extents) needs the phantom with shorter
// PSFs to leave planes to claim.
struct seamCase {
    const char* update;
    const char* backProjector;
    const char* program;
    const char* cut;
    bool shortPSFs;
};

const seamCase seamCases[] = {
    {"standard", "matched", TARVANE_SLABS_EXECUTABLE, "blockZsize=\"64\"", false},
    {"standard", "matched", TARVANE_EXECUTABLE, "blockPlanes=\"36\"", false},
    {"sequential", "matched", TARVANE_SLABS_EXECUTABLE, "blockZsize=\"72\"", false},
    {"sequential", "matched", TARVANE_EXECUTABLE, "blockPlanes=\"44\"", false},
    {"standard", "wiener-butterworth", TARVANE_SLABS_EXECUTABLE, "blockZsize=\"80\"", true},
    {"standard", "wiener-butterworth", TARVANE_EXECUTABLE, "blockPlanes=\"46\"", true},
    {"sequential", "wiener-butterworth", TARVANE_SLABS_EXECUTABLE, "blockZsize=\"80\"", true},
    {"sequential", "wiener-butterworth", TARVANE_EXECUTABLE, "blockPlanes=\"46\"", true},
};

TEST(Seams, CutRunsStayWithinATenthOfAPercentOfOneBlock)
{
    scratchDirectory longDir, shortDir;
    const std::int64_t longPSFs[3] = {11, 7, 11}, shortPSFs[3] = {7, 5, 7};
    const std::string phantoms[2] = {writePhantom(longDir, longPSFs), writePhantom(shortDir, shortPSFs)};
    std::string wholeOf;  // the path and phantom of the one-block result in whole
    volume whole;
    for (const seamCase& c : seamCases) {
        const scratchDirectory& dir = c.shortPSFs ? shortDir : longDir;
        const std::string& phantom = phantoms[c.shortPSFs];
        const std::string path = std::string(c.update) + "_" + c.backProjector;
        const std::string settings =
            std::string("update=\"") + c.update + "\" backProjector=\"" + c.backProjector + "\"";
        if (wholeOf != path + phantom) {
            const std::string wholePath = dir.path() + "/whole_" + path + ".vxs";
            const programRun wholeRun = runProgram(
                TARVANE_EXECUTABLE, {dir.write("whole_" + path + ".xml", withSettings(phantom, settings, wholePath))},
                dir.path());
            ASSERT_EQ(wholeRun.status, 0) << wholeRun.out;
            whole = readResult(wholePath);
            wholeOf = path + phantom;
        }
        SCOPED_TRACE(testing::Message() << path << ", " << c.program << ", " << c.cut);
        const std::string cutPath = dir.path() + "/cut.vxs";
        const programRun run = runProgram(
            c.program, {dir.write("cut.xml", withSettings(phantom, settings + " " + c.cut, cutPath))}, dir.path());
        ASSERT_EQ(run.status, 0) << run.out;
        // The cut is real: several slabs, or several blocks.
        const bool slabs = std::string(c.program) == TARVANE_SLABS_EXECUTABLE;
        const char* const blockLine = slabs ? "Processing block in Z" : "performing Lucy_Richardson in block";
        std::size_t blocks = 0;
        for (std::size_t at = run.out.find(blockLine); at != std::string::npos; at = run.out.find(blockLine, at + 1))
            ++blocks;
        EXPECT_GE(blocks, 3u) << run.out;
        const largestDifference d = compare(readResult(cutPath), whole);
        std::printf("%s, %s: largest difference %.4f %% of the maximum at x %u, y %u, z %u over %zu blocks\n",
                    path.c_str(), c.cut, 100.0 * d.share, d.at[0], d.at[1], d.at[2], blocks);
        EXPECT_LE(d.share, 0.001) << "at x " << d.at[0] << ", y " << d.at[1] << ", z " << d.at[2];
    }
}

}  // namespace
