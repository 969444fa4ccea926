// Contrast weights streamed from a view file in slabs of planes equal the whole-view weights bit
// for bit, whatever the slab length.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <vector>

#include "backend/error.h"
#include "contrastWeightsVolumes.h"
#include "pipeline/streamedWeights.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"

namespace {

TEST(StreamedWeights, EqualTheWholeViewWeightsBitForBit)
{
    const auto vxs = tarvane::volumeFormat::vxs, tiff = tarvane::volumeFormat::tiff;
    // The float vxs views below are stored in rows of blocks 4 planes deep.
    const struct {
        std::int64_t dims[3];
        float anisotropyZ, threshold;
        std::int64_t planesPerSlab;
        tarvane::volumeFormat format;
    } cases[] = {
        {{24, 16, 40}, 3.0f, 0.0f, 5, vxs},   // z radius 13: eight steps, each smoothing from its window
        {{24, 16, 40}, 3.0f, 0.1f, 7, vxs},   // the floor applied after the stretch
        {{40, 24, 30}, 2.0f, 0.0f, 64, vxs},  // one step holds the whole view
        {{16, 16, 40}, 1.0f, 0.0f, 3, vxs},   // z radius 38: every window holds nearly every plane
        {{24, 16, 40}, 3.0f, 0.0f, 9, vxs},   // reads of two rows of blocks, the window reaching into a third
        {{24, 16, 40}, 3.0f, 0.0f, 4, vxs},   // reads of one row of blocks
        {{24, 16, 40}, 3.0f, 0.05f, 6, tiff}, // a TIFF view, read plane by plane
        {{16, 16, 5}, 1.0f, 0.0f, 2, vxs},    // a view shorter than the z radius
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        const std::vector<float> volume = testVolume(c.dims, 9);
        tarvane::volumeInfo layout;
        layout.format = c.format;
        for (int d = 0; d < 3; ++d)
            layout.dims[d] = static_cast<std::uint32_t>(c.dims[d]);
        const std::string view = dir.path() + (c.format == vxs ? "/view.vxs" : "/view.tif");
        const std::string weights = dir.path() + "/weights.vxs";
        tarvane::writeVolume(view, layout, volume.data());

        writeStreamedWeights({view}, weights, "weights of view 0", weightSettings{c.anisotropyZ, c.threshold}, 0,
                             c.planesPerSlab);
        const std::vector<float> expected = weightsOf(volume, c.dims, c.anisotropyZ, c.threshold);
        tarvane::volumeReader reader(weights);
        EXPECT_EQ(reader.info().metadata, "weights of view 0");
        EXPECT_EQ(reader.info().type, tarvane::elementType::float32);
        std::vector<float> streamed(expected.size());
        reader.readPlanes(0, layout.dims[2], streamed.data());
        EXPECT_EQ(std::memcmp(streamed.data(), expected.data(), expected.size() * sizeof(float)), 0)
            << "anisotropyZ " << c.anisotropyZ << " threshold " << c.threshold << " planes per slab "
            << c.planesPerSlab << " view " << view;
        // The scratch file of the weights before their stretch is gone with the call.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << view;
    }
}

// A folder the weights cannot be written to stops the call before any plane is measured, with the
// status of a volume that cannot be written and the name of the weights file.
TEST(StreamedWeights, UnwritableFolderIsAVolumeWriteError)
{
    scratchDirectory dir;
    const std::int64_t dims[3] = {16, 16, 6};
    const std::vector<float> volume = testVolume(dims, 3);
    tarvane::volumeInfo layout;
    layout.format = tarvane::volumeFormat::vxs;
    for (int d = 0; d < 3; ++d)
        layout.dims[d] = static_cast<std::uint32_t>(dims[d]);
    const std::string view = dir.path() + "/view.vxs", weights = dir.path() + "/missing/weights.vxs";
    tarvane::writeVolume(view, layout, volume.data());
    try {
        writeStreamedWeights({view}, weights, "", weightSettings{}, 0, 8);
        FAIL() << "no error";
    } catch (const tarvane::error& e) {
        EXPECT_EQ(e.status(), tarvane::status::refusedData);
        EXPECT_EQ(std::string(e.what()).rfind("ERROR: cannot write " + weights + ": ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/missing"));
}

}  // namespace
