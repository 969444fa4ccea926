// Backend throughput on one 256 x 256 x 128 block, each figure next to its floor:
//   - fftPlan forward + inverse against FFTW called directly on the same buffers (3D out-of-place
//     R2C into a scratch spectrum and C2R back; same thread count and planning rigor), with
//     estimated and with measured plans (measured ones from the wisdom file when it has them);
//   - every element-wise code against a plain memcpy of the same number of bytes.
// The ratios printed at the end are taken within this one run, from the fastest of five
// repetitions. On a machine shared with other work the many-thread figures mostly measure how
// often the pool's threads are preempted; running with OMP_NUM_THREADS=1 as well gives ratios
// that show the cost of the code itself.
#include "backend/commonCUDA.h"
#include "backend/fftPlan.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const std::uint32_t blockDims[3] = {256, 256, 128};
const std::uint64_t blockVoxels = std::uint64_t(blockDims[0]) * blockDims[1] * blockDims[2];

struct hostBuffer {
    float* data;
    explicit hostBuffer(std::uint64_t n) : data(fftwf_alloc_real(n))
    {
        for (std::uint64_t i = 0; i < n; ++i)
            data[i] = float(i % 97) * 0.01f + 0.5f;
    }
    ~hostBuffer() { fftwf_free(data); }
};

void planClassPair(benchmark::State& state, fftPlanningRigor rigor)
{
    fftPlan plan(blockDims, rigor);
    hostBuffer buffer(plan.bufferFloats());
    plan.forward(buffer.data);  // planned on first use: not timed
    plan.inverse(buffer.data);
    for (auto _ : state) {
        plan.forward(buffer.data);
        plan.inverse(buffer.data);
        benchmark::ClobberMemory();
    }
}

void directFftwPair(benchmark::State& state, fftPlanningRigor rigor)
{
    const unsigned flags = (rigor == fftPlanningRigor::estimate ? FFTW_ESTIMATE : FFTW_MEASURE) | FFTW_DESTROY_INPUT;
    const int n[3] = {int(blockDims[2]), int(blockDims[1]), int(blockDims[0])};
    const std::uint64_t complexValues = std::uint64_t(blockDims[2]) * blockDims[1] * (blockDims[0] / 2 + 1);
    hostBuffer buffer(blockVoxels + 2 * std::uint64_t(blockDims[1]) * blockDims[2]);
    fftwf_complex* scratch = fftwf_alloc_complex(complexValues);
    fftwf_plan_with_nthreads(vxsProcessThreadCount());
    fftwf_plan r2c = fftwf_plan_dft_r2c(3, n, buffer.data, scratch, flags);
    fftwf_plan c2r = fftwf_plan_dft_c2r(3, n, scratch, buffer.data, flags);
    hostBuffer fresh(blockVoxels);
    std::memcpy(buffer.data, fresh.data, blockVoxels * sizeof(float));
    for (auto _ : state) {
        fftwf_execute(r2c);
        fftwf_execute(c2r);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(r2c);
    fftwf_destroy_plan(c2r);
    fftwf_free(scratch);
}

// Copies floats * N floats: 2 * floats arrays of N floats pass through memory.
void memcpyFloor(benchmark::State& state, double floats)
{
    const std::uint64_t n = std::uint64_t(floats * double(blockVoxels));
    hostBuffer from(n), to(n);
    for (auto _ : state) {
        std::memcpy(to.data, from.data, n * sizeof(float));
        benchmark::ClobberMemory();
    }
}

// The same copy through the host dispatch the element-wise kernels run on.
struct copyKernel {
    float* out;
    const float* in;
    void operator()(std::uint64_t i) const { out[i] = in[i]; }
};

void poolCopyFloor(benchmark::State& state, double floats)
{
    const std::uint64_t n = std::uint64_t(floats * double(blockVoxels));
    hostBuffer from(n), to(n);
    for (auto _ : state) {
        gpu::hostDispatch::forEach(n, copyKernel{to.data, from.data});
        benchmark::ClobberMemory();
    }
}

enum class form { inPlaceScalar, inPlaceArray, outOfPlaceScalar, outOfPlaceArrays, tvReg };

// Arrays of N floats read or written by one call, counting the destination read of the
// compound codes: the memcpy moving as many bytes is the floor.
int arraysMoved(form f, int op)
{
    const int compound = (op == op_compound_add || op == op_compound_mul) ? 1 : 0;
    switch (f) {
    case form::inPlaceScalar: return 2;
    case form::outOfPlaceScalar: return 2 + compound;
    case form::outOfPlaceArrays: return 3 + compound;
    default: return 3;
    }
}

void elementwise(benchmark::State& state, form f, int op)
{
    // B = 1 keeps repeated products, quotients and powers finite and away from denormals.
    hostBuffer A(blockVoxels), C(blockVoxels);
    std::vector<float> ones(blockVoxels, 1.0f);
    const float* B = ones.data();
    for (auto _ : state) {
        switch (f) {
        case form::inPlaceScalar: elementwiseOperationInPlace(A.data, 1.0f, blockVoxels, op); break;
        case form::inPlaceArray: elementwiseOperationInPlace(A.data, B, blockVoxels, op); break;
        case form::outOfPlaceScalar: elementwiseOperationOutOfPlace(C.data, 0.5f, B, blockVoxels, op); break;
        case form::outOfPlaceArrays: elementwiseOperationOutOfPlace(C.data, A.data, B, blockVoxels, op); break;
        case form::tvReg: elementwiseOperationInPlace_TVreg(A.data, B, blockVoxels, 0.0f); break;
        }
        benchmark::ClobberMemory();
    }
}

// Collects real time per benchmark for the ratio table.
class ratioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds, cpuSeconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) {
                std::string name = run.benchmark_name();
                const std::size_t suffix = name.find("/process_time") != std::string::npos ? name.find("/process_time") : name.rfind("/real_time");
                if (suffix != std::string::npos)
                    name.erase(suffix);
                // The fastest repetition: other work on the machine only ever adds time.
                const double time = run.GetAdjustedRealTime(), cpu = run.GetAdjustedCPUTime();
                if (!seconds.count(name) || time < seconds[name])
                    seconds[name] = time;
                if (!cpuSeconds.count(name) || cpu < cpuSeconds[name])
                    cpuSeconds[name] = cpu;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    fftwf_init_threads();
    const char* const rigors[] = {"estimate", "measure"};
    for (const char* rigor : rigors) {
        const fftPlanningRigor r = *fftPlanningRigorNamed(rigor);
        benchmark::RegisterBenchmark((std::string("fft/direct_fftw_pair/") + rigor).c_str(),
                                     [r](benchmark::State& s) { directFftwPair(s, r); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
        benchmark::RegisterBenchmark((std::string("fft/plan_class_pair/") + rigor).c_str(),
                                     [r](benchmark::State& s) { planClassPair(s, r); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    }
    for (int arrays : {2, 3, 4})
        benchmark::RegisterBenchmark(("memcpy/arrays_moved_" + std::to_string(arrays)).c_str(),
                                     [arrays](benchmark::State& s) { memcpyFloor(s, arrays / 2.0); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    for (int arrays : {2, 3, 4})
        benchmark::RegisterBenchmark(("pool_copy/arrays_moved_" + std::to_string(arrays)).c_str(),
                                     [arrays](benchmark::State& s) { poolCopyFloor(s, arrays / 2.0); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();

    struct entry {
        const char* name;
        form f;
        int op;
    };
    std::vector<entry> entries;
    std::map<std::string, int> moved;
    const char* opNames[] = {"add", "sub", "mul", "div", "div_inv", "compound_add", "equal",
                             "compound_mul", "sub_pos", "isnan", "isinf", "power", "threshold"};
    for (int op : {0, 1, 2, 3, 6, 8, 9, 10, 11, 12})
        entries.push_back({"in_place_scalar", form::inPlaceScalar, op});
    for (int op : {0, 1, 2, 3, 4, 6, 8})
        entries.push_back({"in_place_array", form::inPlaceArray, op});
    for (int op : {0, 1, 2, 3, 5, 7, 8})
        entries.push_back({"out_of_place_scalar", form::outOfPlaceScalar, op});
    for (int op : {0, 1, 2, 3, 5, 7, 8})
        entries.push_back({"out_of_place_arrays", form::outOfPlaceArrays, op});
    entries.push_back({"tv_reg", form::tvReg, -1});
    for (const entry& e : entries) {
        const std::string name = std::string("elementwise/") + e.name + (e.op >= 0 ? std::string("/") + opNames[e.op] : "");
        moved[name] = arraysMoved(e.f, e.op);
        benchmark::RegisterBenchmark(name.c_str(), [e](benchmark::State& s) { elementwise(s, e.f, e.op); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }

    // Five repetitions unless asked otherwise; the ratios use the fastest of each.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    bool repetitionsGiven = false;
    for (char* a : args)
        repetitionsGiven = repetitionsGiven || std::string(a).rfind("--benchmark_repetitions", 0) == 0;
    if (!repetitionsGiven)
        args.push_back(repetitions.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    ratioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& t = reporter.seconds;
    std::printf("\nRatios within this run, fastest repetitions (block 256 x 256 x 128, %d threads):\n",
                vxsProcessThreadCount());
    auto& c = reporter.cpuSeconds;
    for (const char* rigor : rigors) {
        const std::string plan = std::string("fft/plan_class_pair/") + rigor, direct = std::string("fft/direct_fftw_pair/") + rigor;
        if (t.count(plan) && t.count(direct))
            std::printf("  plan class R2C+C2R / direct FFTW, %-8s %.3f wall, %.3f CPU of all threads  (goal <= 1.15)\n",
                        rigor, t[plan] / t[direct], c[plan] / c[direct]);
    }
    if (t.count("fft/plan_class_pair/estimate") && t.count("fft/plan_class_pair/measure"))
        std::printf("  plan class R2C+C2R estimated / measured  %.3f wall\n",
                    t["fft/plan_class_pair/estimate"] / t["fft/plan_class_pair/measure"]);
    for (const auto& [name, arrays] : moved) {
        const std::string floor = "memcpy/arrays_moved_" + std::to_string(arrays);
        const std::string pool = "pool_copy/arrays_moved_" + std::to_string(arrays);
        if (t.count(name) && t.count(floor) && t.count(pool))
            std::printf("  %-36s / memcpy of the same bytes %.3f  (goal <= 1.5);  / pool copy %.3f\n",
                        name.c_str() + 12, t[name] / t[floor], t[name] / t[pool]);
    }
    benchmark::Shutdown();
    return 0;
}
