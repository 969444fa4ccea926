// Contrast weights streamed from a view file in slabs of planes equal the whole-view weights bit
// for bit, whatever the slab length.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "contrastWeightsVolumes.h"
#include "pipeline/streamedWeights.h"
#include "scratchDirectory.h"
#include "views/volumeFile.h"

namespace {

TEST(StreamedWeights, EqualTheWholeViewWeightsBitForBit)
{
    const struct {
        std::int64_t dims[3];
        float anisotropyZ, threshold;
        std::int64_t planesPerSlab;
    } cases[] = {
        {{24, 16, 40}, 3.0f, 0.0f, 5},   // z radius 13: eight slabs, each reading its halo
        {{24, 16, 40}, 3.0f, 0.1f, 7},   // the floor applied after the stretch
        {{40, 24, 30}, 2.0f, 0.0f, 64},  // one slab holds the whole view
        {{16, 16, 40}, 1.0f, 0.0f, 3},   // z radius 38: every slab reads nearly every plane
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        const std::vector<float> volume = testVolume(c.dims, 9);
        tarvane::volumeInfo layout;
        layout.format = tarvane::volumeFormat::vxs;
        for (int d = 0; d < 3; ++d)
            layout.dims[d] = static_cast<std::uint32_t>(c.dims[d]);
        const std::string view = dir.path() + "/view.vxs", weights = dir.path() + "/weights.vxs";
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
            << c.planesPerSlab;
    }
}

}  // namespace
