// Runs tarvane on the demo dataset (4 views, 256 x 256 x 128 each by default, 40 iterations,
// lambdaTV 0.0001) and reports the time of each stage from the program's own "Took" lines, the
// peak resident memory of the run, and the deconvolution stage against the FFTs it performs. The
// FFTs are timed in this process right after the run, on the same block extents, so both
// figures see the same machine; other work on the machine still moves them.
//
// pipeline_bench [dataDirectory [viewX [viewY]]]   (defaults: pipeline_bench_data 256 256)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backend/fftPlan.h"
#include "backend/gpuRuntime.h"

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
};

stageTimes parseStages(const std::string& output)
{
    stageTimes t;
    long* current = nullptr;
    std::istringstream lines(output);
    std::string line;
    const std::regex took("^Took (-?[0-9]+) ms$"), total("^Total process  took (-?[0-9]+) ms$");
    std::smatch m;
    while (std::getline(lines, line)) {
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

// Mean seconds of one forward and of one inverse transform of the block extents.
void timeTransforms(const std::uint32_t dims[3], double& forward, double& inverse)
{
    fftPlan plan(dims);
    const std::uint64_t Nr = plan.bufferFloats();
    float* buffer = static_cast<float*>(gpu::deviceMalloc(Nr * sizeof(float), __FILE__, __LINE__));
    gpu::deviceMemsetZero(buffer, Nr * sizeof(float), __FILE__, __LINE__);
    plan.forward(buffer);  // planning and scratch happen on first use: not part of the floor
    plan.inverse(buffer);
    const int repetitions = 5;
    forward = inverse = 0.0;
    for (int r = 0; r < repetitions; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        plan.forward(buffer);
        forward += secondsSince(t0);
        t0 = std::chrono::steady_clock::now();
        plan.inverse(buffer);
        inverse += secondsSince(t0);
    }
    forward /= repetitions;
    inverse /= repetitions;
    gpu::deviceFree(buffer, __FILE__, __LINE__);
}

int firstNumber(const std::string& text, const std::string& pattern, int fallback)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoi(m[1]) : fallback;
}

}  // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    const std::string dataDirectory = fs::absolute(argc > 1 ? argv[1] : "pipeline_bench_data").string();
    const std::string viewX = argc > 2 ? argv[2] : "256", viewY = argc > 3 ? argv[3] : "256";
    const std::string parameterFile = dataDirectory + "/parameters.xml";

    const childRun generate = runChild({DEMO_DATA_EXECUTABLE, dataDirectory, viewX, viewY});
    if (generate.status != 0) {
        std::cout << "ERROR: the demo dataset could not be generated (status " << generate.status << ")" << std::endl;
        return 1;
    }
    const childRun run = runChild({TARVANE_EXECUTABLE, parameterFile});
    if (run.status != 0) {
        std::cout << "ERROR: tarvane ended with status " << run.status << std::endl;
        return 1;
    }

    std::ifstream parameters(parameterFile);
    const std::string xml((std::istreambuf_iterator<char>(parameters)), std::istreambuf_iterator<char>());
    const int numIter = firstNumber(xml, "numIter=\"(-?[0-9]+)\"", 40);
    int numViews = 0;
    for (std::size_t p = xml.find("<view"); p != std::string::npos; p = xml.find("<view", p + 1))
        ++numViews;

    // Transforms of the run: per engine one forward per PSF; per block and iteration one forward
    // of the estimate and, per view, inverse + forward + inverse.
    const std::regex blockLine("performing Lucy_Richardson in block of ([0-9]+)x([0-9]+)x([0-9]+) pixels");
    double floorSeconds = 0.0;
    long forwards = 0, inverses = 0;
    std::uint32_t lastDims[3] = {0, 0, 0};
    double forward = 0.0, inverse = 0.0;
    for (std::sregex_iterator it(run.output.begin(), run.output.end(), blockLine), end; it != end; ++it) {
        const std::uint32_t dims[3] = {static_cast<std::uint32_t>(std::stoul((*it)[1])),
                                       static_cast<std::uint32_t>(std::stoul((*it)[2])),
                                       static_cast<std::uint32_t>(std::stoul((*it)[3]))};
        const bool newExtents = dims[0] != lastDims[0] || dims[1] != lastDims[1] || dims[2] != lastDims[2];
        if (newExtents) {
            timeTransforms(dims, forward, inverse);
            std::copy(dims, dims + 3, lastDims);
            forwards += numViews;
            floorSeconds += numViews * forward;
        }
        const long blockForwards = static_cast<long>(numIter) * (1 + numViews);
        const long blockInverses = static_cast<long>(numIter) * 2 * numViews;
        forwards += blockForwards;
        inverses += blockInverses;
        floorSeconds += blockForwards * forward + blockInverses * inverse;
    }

    const stageTimes t = parseStages(run.output);
    std::printf("\nstage            ms\n");
    std::printf("read           %6ld\n", t.read);
    std::printf("weights        %6ld\n", t.weights);
    std::printf("warp           %6ld\n", t.warp);
    std::printf("deconvolution  %6ld\n", t.deconvolution);
    std::printf("write          %6ld\n", t.write);
    std::printf("total          %6ld\n", t.total);
    std::printf("peak resident memory of tarvane: %.0f MiB\n", run.peakKiB / 1024.0);
    std::printf("FFTs of the deconvolution stage: %ld forward (%.1f ms each), %ld inverse (%.1f ms each) of "
                "%ux%ux%u: floor %.0f ms\n",
                forwards, 1e3 * forward, inverses, 1e3 * inverse, lastDims[0], lastDims[1], lastDims[2],
                1e3 * floorSeconds);
    if (floorSeconds > 0.0)
        std::printf("deconvolution stage / FFT floor: %.2f\n", t.deconvolution / (1e3 * floorSeconds));
    return 0;
}
