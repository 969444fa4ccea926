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

TEST(SlabDriver, SlabsTooShortForTheirOverlap)
{
    // PSFs 61 planes deep (overlap 31); 62 is used as 48, which leaves -14 planes per slab.
    scratchDirectory dir;
    writeDataset(dir, 61);
    dir.write("p.xml", parameters("blockZsize=\"62\""));
    const programRun r = runSlabs(dir, "p.xml");
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "\nERROR: chunksize (-14) is negative. Please increase the blockZsize attribute or "
                                "reduce PSF size on Z\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "Processing block in Z")) << r.out;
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
