// Runs tarvane on the demo dataset (4 views, 256 x 256 x 128 each by default, 40 iterations,
// lambdaTV 0.0001) with estimated and with measured FFT plans, in turns, and reports per planning
// rigor the time of each stage from the program's own "Took" lines (the fastest of the runs), the
// peak resident memory per output voxel, and the deconvolution stage against the FFTs it performs.
// The FFTs are timed in this process after the runs, on the same block extents and with the same
// plans (the measured ones from the wisdom the runs keep), so all figures see the same machine;
// other work on the machine still moves them. A measured run that plans a new size first says how
// long that took; its deconvolution stage is counted without it.
//
// pipeline_bench [dataDirectory [viewX [viewY [runs]]]]   (defaults: pipeline_bench_data 256 256 2)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#include <algorithm>

#include "backend/fftPlan.h"
#include "backend/deviceArray.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "views/multiviewImage.h"

namespace {

struct childRun {
    int status = -1;
    std::string output;
    long peakKiB = 0;
};

// Runs a program with its standard output in a pipe; returns status, output and peak memory.
childRun runChild(const std::vector<std::string>& args)
{
    childRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        run.output.append(buffer, static_cast<std::size_t>(n));
        std::cout.write(buffer, n).flush();
    }
    close(fds[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.peakKiB = usage.ru_maxrss;
    }
    return run;
}

// Milliseconds per stage: each "Took" line is charged to the stage of the last marker line.
struct stageTimes {
    long read = 0, weights = 0, warp = 0, deconvolution = 0, write = 0, total = 0;
    long planning = 0;  // measuring new FFT sizes, within the deconvolution stage
};

stageTimes parseStages(const std::string& output)
{
    stageTimes t;
    long* current = nullptr;
    std::istringstream lines(output);
    std::string line;
    const std::regex took("^Took (-?[0-9]+) ms$"), total("^Total process  took (-?[0-9]+) ms$");
    const std::regex planned("^Planning FFTs for .* took ([0-9]+) ms$");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, planned))
            t.planning += std::stol(m[1]);
        if (line.rfind("Reading view ", 0) == 0)
            current = &t.read;
        else if (line.rfind("Calculating constrast weights", 0) == 0)
            current = &t.weights;
        else if (line.rfind("Applying affine transformation", 0) == 0)
            current = &t.warp;
        else if (line.rfind("Calculating multiview deconvolution", 0) == 0)
            current = &t.deconvolution;
        else if (line.rfind("Writing result to ", 0) == 0)
            current = &t.write;
        else if (std::regex_match(line, m, took) && current != nullptr)
            *current += std::stol(m[1]);
        else if (std::regex_match(line, m, total))
            t.total = std::stol(m[1]);
    }
    return t;
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int firstNumber(const std::string& text, const std::string& pattern, int fallback)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoi(m[1]) : fallback;
}

// What one planning rigor gave: the fastest stages of its runs and the largest peak memory.
struct rigorFigures {
    rigorFigures(const char* name, fftPlanningRigor rigor) : name(name), rigor(rigor) {}
    const char* name;
    fftPlanningRigor rigor;
    stageTimes fastest;
    long peakKiB = 0;
    int runs = 0;
    std::string output;  // of the last run
    double forward = 0, inverse = 0, floorSeconds = 0;  // median seconds of one transform
    double fastestPair = 0, medianPair = 0;               // forward + inverse
    long forwards = 0, inverses = 0;
    std::uint32_t blockDims[3] = {0, 0, 0};
};

void keepFastest(rigorFigures& f, const childRun& run)
{
    stageTimes t = parseStages(run.output);
    t.deconvolution -= t.planning;
    stageTimes& k = f.fastest;
    if (f.runs++ == 0) {
        k = t;
    } else {
        for (auto [kept, now] : {std::pair{&k.read, t.read}, {&k.weights, t.weights}, {&k.warp, t.warp},
                                 {&k.deconvolution, t.deconvolution}, {&k.write, t.write}, {&k.total, t.total}})
            *kept = std::min(*kept, now);
        k.planning = std::max(k.planning, t.planning);
    }
    f.peakKiB = std::max(f.peakKiB, run.peakKiB);
    f.output = run.output;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The transforms of the block extents with each rigor's plans (the measured ones from the wisdom
// the runs kept), timed in turns so that both see the same load: the median forward and inverse
// and the fastest and median pair of each.
void timeTransforms(const std::uint32_t dims[3], std::vector<rigorFigures>& figures)
{
    const int repetitions = 9;
    std::vector<std::unique_ptr<fftPlan>> plans;
    gpu::deviceArray<float> bufferArray;
    float* buffer = nullptr;
    for (const rigorFigures& f : figures) {
        plans.push_back(std::make_unique<fftPlan>(dims, f.rigor));
        const std::uint64_t Nr = plans.back()->bufferFloats();
        if (buffer == nullptr) {
            bufferArray = gpu::deviceArray<float>(Nr, __FILE__, __LINE__);
            buffer = bufferArray.data();
            gpu::deviceMemsetZero(buffer, Nr * sizeof(float), __FILE__, __LINE__);
        }
        plans.back()->forward(buffer);  // planning and scratch happen on first use: not timed
        plans.back()->inverse(buffer);
    }
    std::vector<std::vector<double>> forwards(figures.size()), inverses(figures.size()), pairs(figures.size());
    for (int r = 0; r < repetitions; ++r)
        for (std::size_t k = 0; k < figures.size(); ++k) {
            auto t0 = std::chrono::steady_clock::now();
            plans[k]->forward(buffer);
            forwards[k].push_back(secondsSince(t0));
            t0 = std::chrono::steady_clock::now();
            plans[k]->inverse(buffer);
            inverses[k].push_back(secondsSince(t0));
            pairs[k].push_back(forwards[k].back() + inverses[k].back());
        }
    for (std::size_t k = 0; k < figures.size(); ++k) {
        figures[k].forward = median(forwards[k]);
        figures[k].inverse = median(inverses[k]);
        figures[k].fastestPair = *std::min_element(pairs[k].begin(), pairs[k].end());
        figures[k].medianPair = median(pairs[k]);
    }
}

// Transforms of the runs (the same blocks with either rigor): per engine one forward per PSF; per
// block and iteration one forward of the estimate and, per view, inverse + forward + inverse. Each
// block extent is timed once.
void fftFloors(std::vector<rigorFigures>& figures, int numIter, int numViews)
{
    const std::string& output = figures[0].output;
    const std::regex blockLine("performing Lucy_Richardson in block of ([0-9]+)x([0-9]+)x([0-9]+) pixels");
    for (std::sregex_iterator it(output.begin(), output.end(), blockLine), end; it != end; ++it) {
        const std::uint32_t dims[3] = {static_cast<std::uint32_t>(std::stoul((*it)[1])),
                                       static_cast<std::uint32_t>(std::stoul((*it)[2])),
                                       static_cast<std::uint32_t>(std::stoul((*it)[3]))};
        const bool newExtents = !std::equal(dims, dims + 3, figures[0].blockDims);
        if (newExtents)
            timeTransforms(dims, figures);
        for (rigorFigures& f : figures) {
            if (newExtents) {
                std::copy(dims, dims + 3, f.blockDims);
                f.forwards += numViews;
                f.floorSeconds += numViews * f.forward;
            }
            const long blockForwards = static_cast<long>(numIter) * (1 + numViews);
            const long blockInverses = static_cast<long>(numIter) * 2 * numViews;
            f.forwards += blockForwards;
            f.inverses += blockInverses;
            f.floorSeconds += blockForwards * f.forward + blockInverses * f.inverse;
        }
    }
}

// Voxels of the result the run wrote (its name follows "Writing result to ").
std::uint64_t resultVoxels(const std::string& output)
{
    std::smatch m;
    std::int64_t dims[3] = {0, 0, 0};
    if (!std::regex_search(output, m, std::regex("Writing result to ([^\n]*)\n")))
        return 0;
    try {
        getImageDimensionsFromHeader({m[1].str() + ".vxs"}, dims);
    } catch (const tarvane::error&) {
        return 0;
    }
    return static_cast<std::uint64_t>(dims[0] * dims[1] * dims[2]);
}

}  // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const std::string dataDirectory = fs::absolute(argc > 1 ? argv[1] : "pipeline_bench_data").string();
    const std::string viewX = argc > 2 ? argv[2] : "256", viewY = argc > 3 ? argv[3] : "256";
    const int runs = std::max(1, argc > 4 ? std::atoi(argv[4]) : 2);
    const std::string parameterFile = dataDirectory + "/parameters.xml";

    const childRun generate = runChild({DEMO_DATA_EXECUTABLE, dataDirectory, viewX, viewY});
    if (generate.status != 0) {
        std::cout << "ERROR: the demo dataset could not be generated (status " << generate.status << ")" << std::endl;
        return 1;
    }
    std::vector<rigorFigures> figures{{"estimate", fftPlanningRigor::estimate}, {"measure", fftPlanningRigor::measure}};
    for (int r = 0; r < runs; ++r)
        for (rigorFigures& f : figures) {
            setenv("TARVANE_FFT_PLANNING", f.name, 1);
            const childRun run = runChild({TARVANE_EXECUTABLE, parameterFile});
            if (run.status != 0) {
                std::cout << "ERROR: tarvane ended with status " << run.status << std::endl;
                return 1;
            }
            keepFastest(f, run);
        }
    unsetenv("TARVANE_FFT_PLANNING");

    std::ifstream parameters(parameterFile);
    const std::string xml((std::istreambuf_iterator<char>(parameters)), std::istreambuf_iterator<char>());
    const int numIter = firstNumber(xml, "numIter=\"(-?[0-9]+)\"", 40);
    int numViews = 0;
    for (std::size_t p = xml.find("<view"); p != std::string::npos; p = xml.find("<view", p + 1))
        ++numViews;
    fftFloors(figures, numIter, numViews);

    const stageTimes& e = figures[0].fastest;
    const stageTimes& m = figures[1].fastest;
    std::printf("\nstage          estimate   measure  (ms, fastest of %d runs each, in turns)\n", runs);
    for (auto [name, a, b] : {std::tuple{"read", e.read, m.read}, {"weights", e.weights, m.weights},
                              {"warp", e.warp, m.warp}, {"deconvolution", e.deconvolution, m.deconvolution},
                              {"write", e.write, m.write}, {"total", e.total, m.total}})
        std::printf("%-13s %9ld %9ld\n", name, a, b);
    if (m.planning > 0)
        std::printf("measuring new FFT sizes in the first measured run: %ld ms (not in its stages)\n", m.planning);
    if (m.deconvolution > 0)
        std::printf("deconvolution stage estimate / measure: %.2f\n", double(e.deconvolution) / m.deconvolution);
    const std::uint64_t voxels = resultVoxels(figures[0].output);
    for (const rigorFigures& f : figures) {
        std::printf("%s: peak resident memory of tarvane %.0f MiB", f.name, f.peakKiB / 1024.0);
        if (voxels > 0)
            std::printf(" = %.1f bytes per output voxel", f.peakKiB * 1024.0 / double(voxels));
        std::printf("\n%s: FFTs of the deconvolution stage: %ld forward (%.1f ms each), %ld inverse (%.1f ms each) of "
                    "%ux%ux%u (medians): floor %.0f ms",
                    f.name, f.forwards, 1e3 * f.forward, f.inverses, 1e3 * f.inverse, f.blockDims[0], f.blockDims[1],
                    f.blockDims[2], 1e3 * f.floorSeconds);
        const long stage = f.fastest.deconvolution;
        if (f.floorSeconds > 0.0)
            std::printf("; deconvolution stage / FFT floor %.2f", stage / (1e3 * f.floorSeconds));
        std::printf("\n");
    }
    const rigorFigures& fe = figures[0];
    const rigorFigures& fm = figures[1];
    if (fm.fastestPair > 0)
        std::printf("FFT pair (forward + inverse), in turns: estimate %.1f ms fastest, %.1f median; measure %.1f ms "
                    "fastest, %.1f median; estimate / measure %.2f fastest, %.2f median\n",
                    1e3 * fe.fastestPair, 1e3 * fe.medianPair, 1e3 * fm.fastestPair, 1e3 * fm.medianPair,
                    fe.fastestPair / fm.fastestPair, fe.medianPair / fm.medianPair);
    return 0;
}
