// Runs the built tarvane on a small two-view dataset: reading, output frame, warps, debug volumes,
// and the refusals of unreadable view or PSF files.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "views/multiviewImage.h"
#include "scratchDirectory.h"
#include "vxs_imageIO.h"

namespace {

struct runResult {
    int status = -1;
    std::string out;
};

runResult runTarvane(const scratchDirectory& dir, const std::string& parameterFile)
{
    const std::string outPath = dir.path() + "/stdout.txt";
    const std::string command =
        std::string("'") + TARVANE_EXECUTABLE + "' '" + parameterFile + "' > '" + outPath + "' 2>&1";
    const int raw = std::system(command.c_str());
    runResult r;
    if (raw != -1 && WIFEXITED(raw))
        r.status = WEXITSTATUS(raw);
    std::ifstream in(outPath);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

void writeUINT16(const std::string& path, std::uint32_t x, std::uint32_t y, std::uint32_t z,
                 const std::vector<std::uint16_t>& values)
{
    vxs_imageIO io(path);
    const std::uint32_t dims[5] = {x, y, z, 1, 1};
    io.header.setFields(dims, 1, nullptr, nullptr, 1, nullptr, 2);
    ASSERT_EQ(io.writeImage(values.data(), 1), 0);
}

// View v: 8 x 8 x 5 (a whole contrast tile per plane) with distinct values; PSFs 3 x 3 x 3.
std::vector<std::uint16_t> viewValues(int v)
{
    std::vector<std::uint16_t> values(8 * 8 * 5);
    for (std::size_t k = 0; k < values.size(); ++k)
        values[k] = static_cast<std::uint16_t>(100 * v + k % 97);
    return values;
}

std::string parameterFile(const scratchDirectory& dir, const std::string& view1, const std::string& psf1)
{
    std::ostringstream xml;
    xml << "<document>\n"
        << "<view imgFilename=\"" << dir.path() << "/view0.vxs\" psfFilename=\"" << dir.path()
        << "/psf0.vxs\" A=\"1 0 0 0 0 1 0 0 0 0 2 0 0 0 0 1\"/>\n"
        << "<view imgFilename=\"" << view1 << "\" psfFilename=\"" << psf1
        << "\" A=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\"/>\n"
        << "<deconvolution verbose=\"1\"/>\n"
        << "</document>\n";
    return dir.write("run.xml", xml.str());
}

class tarvaneViews : public testing::Test {
protected:
    void SetUp() override
    {
        writeUINT16(dir.path() + "/view0.vxs", 8, 8, 5, viewValues(0));
        writeUINT16(dir.path() + "/view1.vxs", 8, 8, 5, viewValues(1));
        const std::vector<std::uint16_t> psf(27, 1);
        writeUINT16(dir.path() + "/psf0.vxs", 3, 3, 3, psf);
        writeUINT16(dir.path() + "/psf1.vxs", 3, 3, 3, psf);
    }
    scratchDirectory dir;
};

TEST_F(tarvaneViews, readsWarpsAndSavesDebugViews)
{
    const std::string params = parameterFile(dir, dir.path() + "/view1.vxs", dir.path() + "/psf1.vxs");
    const runResult r = runTarvane(dir, params);
    ASSERT_EQ(r.status, 0) << r.out;

    // The steps in order, each announced once.
    const std::vector<std::string> steps = {
        "Reading view 0 from " + dir.path() + "/view0.vxs\n",
        "Reading PSF for view 0 from " + dir.path() + "/psf0.vxs\n",
        "Reading view 1 from " + dir.path() + "/view1.vxs\n",
        "Reading PSF for view 1 from " + dir.path() + "/psf1.vxs\n",
        "We assume first view is the reference. So its affine transformation is just a scalign in Z\n",
        "Applying affine transformation to view 0\n",
        "Applying affine transformation to weight array \n",
        "Applying affine transformation to view 1\n",
        "Saving transformed images and weights for all views in file " + params + "*\n",
        "Total process  took ",
    };
    std::size_t at = 0;
    for (const std::string& s : steps) {
        const std::size_t found = r.out.find(s, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << s << "\n" << r.out;
        at = found + s.size();
    }
    EXPECT_NE(r.out.find("Dev CUDA 0: "), std::string::npos);

    // Frame: x 8 (partition dimension: PSFs tie, so x), y 8, z ceil(5 * 2) = 10 rounded up to 12.
    multiviewImage<float> debug;
    debug.readImage({params + "_debug_img_0.vxs"}, -1);
    debug.readImage({params + "_debug_img_1.vxs"}, -1);
    for (int v = 0; v < 2; ++v) {
        EXPECT_EQ(debug.dims(v).dims[0], 8);
        EXPECT_EQ(debug.dims(v).dims[1], 8);
        EXPECT_EQ(debug.dims(v).dims[2], 12);
    }
    // View 1 has the identity: the view itself at the origin corner, zeros in the added planes.
    const std::vector<std::uint16_t> v1 = viewValues(1);
    for (std::size_t k = 0; k < 8 * 8 * 12; ++k) {
        const float want = k < v1.size() ? static_cast<float>(v1[k]) : 0.0f;
        ASSERT_EQ(debug.host(1)[k], want) << k;
    }
    // View 0 is stretched twice along z: output plane 2k + 1 samples source plane k exactly.
    const std::vector<std::uint16_t> v0 = viewValues(0);
    for (int z = 0; z < 4; ++z)
        for (int xy = 0; xy < 64; ++xy)
            ASSERT_NEAR(debug.host(0)[xy + 64 * (2 * z + 1)], v0[xy + 64 * z], 1e-2f) << xy << " " << z;

    std::ifstream weights(params + "_debug_weights_0.vxs");
    EXPECT_FALSE(weights.good());
}

TEST_F(tarvaneViews, unreadableViewOrPSFstopsBeforeLaterSteps)
{
    struct refusal {
        std::string view1;
        std::string psf1;
        std::string named;
    };
    const std::string missing = dir.path() + "/missing.vxs";
    const refusal cases[] = {
        {missing, dir.path() + "/psf1.vxs",
         "\nERROR: cannot read view 1 from file " + missing + ": No such file or directory\n"},
        {dir.path() + "/view1.vxs", missing,
         "\nERROR: cannot read PSF for view 1 from file " + missing + ": No such file or directory\n"},
    };
    for (const refusal& c : cases) {
        const runResult r = runTarvane(dir, parameterFile(dir, c.view1, c.psf1));
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_NE(r.out.find(c.named), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("We assume first view"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Total process"), std::string::npos) << r.out;
    }
}

}  // namespace
