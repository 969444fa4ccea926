// What the registration check adds to a run: on the demo dataset (4 views of viewX x viewX x
// viewX / 2, held in memory as tarvane holds them), the check of the planned run against the warps
// of every view (cubic) and weight array (trilinear) into the frame, the run's cheapest stage
// besides reading. Both timed in turns in this process, fastest of the rounds, and given as a
// ratio: other work on the machine moves both alike.
//
// registration_check_bench [viewX [rounds]]   (defaults: 128 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "backend/error.h"
#include "demo/demoDataset.h"
#include "pipeline/driverSteps.h"
#include "pipeline/heldViewsFusion.h"
#include "pipeline/registrationCheck.h"
#include "plan/runPlan.h"
#include "warp/affineTransform.h"

namespace {

template <class Work>
double secondsOf(const Work& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int measure(int argc, char** argv)
{
    demoDatasetSettings settings;
    settings.viewX = settings.viewY = argc > 1 ? std::atoll(argv[1]) : 128;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    demoDataset demo;
    makeDemoDataset(settings, demo);

    fusionRun r;
    runParameters& p = r.parameters;
    p.numViews = static_cast<int>(demo.views.size());
    for (const auto& A : demo.A)
        p.A.emplace_back(A.begin(), A.end());
    p.psfInViewFrame.assign(demo.views.size(), false);
    p.anisotropyZ = anisotropyZfromMatrices(p);
    findDevices(r, 0);
    r.full_img.resize(demo.views.size());
    r.full_psf.resize(demo.views.size());
    for (std::size_t j = 0; j < demo.views.size(); ++j) {
        r.full_img.setImage(j, demo.views[j].data(), demo.viewDims);
        r.full_psf.setImage(j, demo.psfs[j].data(), demo.psfDims);
    }
    planWholeVolume(p, heldSource(r, true), r.plan);

    const std::int64_t* frame = r.plan.outDims.data();
    std::vector<float> warped(static_cast<std::size_t>(frame[0] * frame[1] * frame[2]));
    double check = 1e30, warps = 1e30;
    for (int k = 0; k < rounds; ++k) {
        check = std::min(check, secondsOf([&] { measureRunAgreement(r); }));
        warps = std::min(warps, secondsOf([&] {
            // Every view and a weight array of its extents, as the run warps them.
            for (int j = 0; j < p.numViews; ++j)
                for (const int mode : {int(interpModeCubicZero), int(interpModeTrilinearZero)})
                    affineWarp3D(r.full_img.host(std::size_t(j)), warped.data(), demo.viewDims, frame, p.A[j].data(), mode);
        }));
    }
    std::printf("demo %lld: registration check %.1f ms, warps of views and weights %.1f ms, ratio %.3f\n",
                static_cast<long long>(settings.viewX), 1000 * check, 1000 * warps, check / warps);
    return 0;
}

int main(int argc, char** argv)
{
    return tarvane::runReportingErrors([&] { return measure(argc, argv); });
}
