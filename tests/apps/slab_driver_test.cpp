// Runs the built tarvane_slabs on tiny generated datasets: settings and inputs it must refuse.
#include <gtest/gtest.h>

#include "slabDataset.h"

namespace {

using namespace slabTest;

TEST(SlabDriver, BlockZsizeNotPositiveIsRefusedFirst)
{
    for (const char* attributes : {"numIter=\"2\"", "blockZsize=\"0\"", "blockZsize=\"-5\""}) {
        scratchDirectory dir;
        dir.write("p.xml", parameters(attributes));  // no volumes: the refusal comes before any read
        const programRun r = runSlabs(dir, "p.xml");
        EXPECT_EQ(r.status, 2) << attributes;
        EXPECT_EQ(r.out, "Reading parameters from XML file\n"
                         "ERROR: blockSize is negative. Use tarvane for better performance\n")
            << attributes;
    }
}

// Slabs deconvolved apart cannot agree on when to stop: numIter="auto" is refused before any read.
TEST(SlabDriver, AutomaticIterationCountIsRefused)
{
    scratchDirectory dir;
    dir.write("p.xml", parameters("blockZsize=\"32\" numIter=\"auto\""));
    const programRun r = runSlabs(dir, "p.xml");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "Reading parameters from XML file\n"
                     "ERROR: numIter=\"auto\" needs the whole frame in one run; tarvane_slabs takes a number of "
                     "iterations (tarvane with auto prints where it stopped)\n");
}

TEST(SlabDriver, SlabsTooShortForTheirOverlapOrPSFs)
{
    // PSFs 61 planes deep in a frame of 48 planes. 62 is used as 48: one slab holds the frame, but
    // not the PSFs. 32 cuts the frame, and an overlap of 31 leaves -30 planes per slab.
    const struct {
        const char* attributes;
        const char* line;
    } cases[] = {
        {"blockZsize=\"62\"", "\nERROR: the PSFs reach 61 planes along z, more than a slab of 48 planes holds. Please "
                               "increase the blockZsize attribute or reduce PSF size on Z\n"},
        {"blockZsize=\"32\" overlap=\"31\" guard=\"0\"",
         "\nERROR: chunksize (-30) is negative. Please increase the blockZsize attribute or reduce PSF size on Z\n"},
        {"blockZsize=\"32\"", "\nERROR: chunksize (-154) is negative. Please increase the blockZsize attribute or "
                               "reduce PSF size on Z\n"},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        writeDataset(dir, 61);
        dir.write("p.xml", parameters(c.attributes));
        const programRun r = runSlabs(dir, "p.xml");
        EXPECT_EQ(r.status, 3) << c.attributes;
        EXPECT_TRUE(contains(r.out, c.line)) << c.attributes << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Processing block in Z")) << c.attributes << "\n" << r.out;
    }
}

TEST(SlabDriver, UnreadableInputStopsBeforeAnySlab)
{
    const struct {
        const char* what;
        std::string xml;
    } cases[] = {
        {"view 1 missing", parameters("blockZsize=\"64\"", "nothere.vxs")},
        {"view 0 missing", parameters("blockZsize=\"64\"", "v1.vxs", "psf1.vxs", "nothere.vxs")},
        {"view 1 not a vxs file", parameters("blockZsize=\"64\"", "p.xml")},
        {"PSF 1 missing", parameters("blockZsize=\"64\"", "v1.vxs", "nothere.vxs")},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        writeDataset(dir);
        dir.write("p.xml", c.xml);
        const programRun r = runSlabs(dir, "p.xml");
        EXPECT_GT(r.status, 0) << c.what;
        EXPECT_TRUE(contains(r.out, "\nERROR: ")) << c.what << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "Processing block in Z")) << c.what << "\n" << r.out;
    }
}

}  // namespace
