// The run plan's fingerprints: every input and setting that changes the result changes the
// fingerprint that slab parts are matched by, settings that do not change it keep it, and an input
// file replaced with its modification time restored is told apart from the original.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "plan/runPlan.h"
#include "statusOf.h"
#include "scratchDirectory.h"

namespace {

// Two views of 40 x 40 x 40 in slabs of 32 planes, described without files: each file's identity
// is its name and the contents the case gives it.
struct plannedRun {
    runParameters p;
    std::vector<volumeExtents> psfs{{9, 9, 9}, {9, 9, 9}};
    std::map<std::string, std::string> contents{{"v0", "a"}, {"v1", "b"}, {"p0", "c"}, {"p1", "d"}};

    plannedRun()
    {
        p.numViews = 2;
        p.imgFilename = {"v0", "v1"};
        p.psfFilename = {"p0", "p1"};
        p.A = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
        p.psfInViewFrame = {false, false};
        p.blockZsize = 32;
        p.overlap = 5;  // the default overlap would leave no plane to claim in slabs this thin
    }

    runPlan plan()
    {
        planSource source;
        source.devices = [](std::vector<GPUrecord>& devices) {
            devices = {{1ull << 30, 0, "host", 0}};
        };
        source.view = [](int, volumeExtents& e) {
            e = {40, 40, 40};
        };
        source.psf = [this](int j, volumeExtents& e) {
            e = psfs[j];
        };
        source.viewZeroVoxelSize = [] { return statedVoxelSize{}; };
        source.hostMemory = [] { return 1ull << 30; };
        source.fileIdentity = [this](const std::string& path) { return path + " " + contents[path]; };
        runPlan planned;
        ::testing::internal::CaptureStdout();
        const int status = statusOf([&] { planSlabs(p, source, planned); });
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << out;
        return planned;
    }
};

TEST(RunPlan, EveryInputAndSettingOfTheResultChangesItsFingerprint)
{
    runPlan base = plannedRun().plan();
    ASSERT_EQ(base.slabs.size(), 3u);  // 48 planes computed, 22 claimed per slab
    const struct {
        const char* what;
        std::function<void(plannedRun&)> change;
        int weightsChanged;  // of the views' weights, how many depend on it too (view 1 first)
    } cases[] = {
        {"psfFrame", [](plannedRun& r) { r.p.psfInViewFrame[1] = true; }, 0},
        {"update", [](plannedRun& r) { r.p.update = deconvolutionUpdate::sequential; }, 0},
        {"fftPlanning", [](plannedRun& r) { r.p.fftPlanning = fftPlanningRigor::estimate; }, 0},
        {"backProjector",
         [](plannedRun& r) { r.p.backProjection.kind = backProjectorKind::wienerButterworth; }, 0},
        {"Wiener regularisation of the back projector", [](plannedRun& r) { r.p.backProjection.wienerAlpha = 0.01; },
         0},
        {"numIter", [](plannedRun& r) { r.p.numIter = 41; }, 0},
        {"lambdaTV", [](plannedRun& r) { r.p.lambdaTV = 0.0002f; }, 0},
        {"imBackground", [](plannedRun& r) { r.p.imBackground = 101.0f; }, 0},
        {"weightThreshold", [](plannedRun& r) { r.p.weightThreshold = 0.1f; }, 2},
        {"contents of a view", [](plannedRun& r) { r.contents["v1"] = "other"; }, 1},
        {"contents of a PSF", [](plannedRun& r) { r.contents["p1"] = "other"; }, 0},
        {"matrix of a view", [](plannedRun& r) { r.p.A[1][3] = 1.0f; }, 0},
        {"PSF extents (the overlap)", [](plannedRun& r) { r.psfs[1] = {9, 9, 13}; }, 0},
        {"overlap", [](plannedRun& r) { r.p.overlap = 6; }, 0},
        {"guard", [](plannedRun& r) { r.p.guard = 1; }, 0},
        {"blockPlanes", [](plannedRun& r) { r.p.blockPlanes = 30; }, 0},
    };
    for (const auto& c : cases) {
        plannedRun changed;
        c.change(changed);
        const runPlan plan = changed.plan();
        EXPECT_NE(plan.resultFingerprint, base.resultFingerprint) << c.what;
        EXPECT_EQ(plan.weightsFingerprints[1] != base.weightsFingerprints[1], c.weightsChanged >= 1) << c.what;
        EXPECT_EQ(plan.weightsFingerprints[0] != base.weightsFingerprints[0], c.weightsChanged == 2) << c.what;
    }
}

TEST(RunPlan, SettingsThatLeaveTheResultAloneKeepItsFingerprint)
{
    const runPlan base = plannedRun().plan();
    const std::function<void(runParameters&)> cases[] = {
        [](runParameters& p) { p.verbose = 1; },
        [](runParameters& p) { p.prefix = "other"; },
        [](runParameters& p) { p.saveAsUINT16 = !p.saveAsUINT16; },
        [](runParameters& p) { p.output = outputSetting{"result.tif", tarvane::elementType::uint16}; },
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        plannedRun changed;
        cases[k](changed.p);
        EXPECT_EQ(changed.plan().resultFingerprint, base.resultFingerprint) << "case " << k;
    }
}

// A file rewritten in place and its modification time set back to the original's; the input is
// the file, or with a dataset name a dataset inside it ("<file>#<dataset>").
std::string identityAfterRewrite(const scratchDirectory& dir, const std::string& before, const std::string& after,
                                 const std::string& dataset)
{
    const std::string path = dir.write("input.raw", before);
    const auto time = std::filesystem::last_write_time(path);
    const std::string original = inputFileIdentity(path + dataset);
    dir.write("input.raw", after);
    std::filesystem::last_write_time(path, time);
    return original == inputFileIdentity(path + dataset) ? "same" : "different";
}

TEST(RunPlan, InputRewrittenWithItsTimeRestoredIsToldApart)
{
    std::string small(10000, 'a'), smallChanged = small, large(4 << 20, 'a'), largeOther = large;
    smallChanged[5000] = 'b';
    for (std::size_t i = 0; i < largeOther.size(); ++i)
        largeOther[i] = static_cast<char>('a' + i % 7);  // another recording differs everywhere
    const struct {
        const char* what;
        const std::string& before;
        const std::string& after;
        const char* dataset;
        const char* identity;
    } cases[] = {
        {"small file, one byte changed", small, smallChanged, "", "different"},
        {"large file, other contents", large, largeOther, "", "different"},
        {"large file, the same bytes written again", large, large, "", "same"},
        {"dataset of a file, one byte changed", small, smallChanged, "#t0/cells", "different"},
        {"dataset of a file, the same bytes written again", small, small, "#t0/cells", "same"},
    };
    for (const auto& c : cases) {
        scratchDirectory dir;
        EXPECT_EQ(identityAfterRewrite(dir, c.before, c.after, c.dataset), c.identity) << c.what;
    }
}

}  // namespace
