// Parallel vxs write and read of a 512 x 512 x 64 uint16 volume (smooth blobs plus noise) against
// compressing and decompressing the same blocks on one thread, for bzip2 and zlib. Prints MB/s
// per case and the parallel speedups measured in this run.

#include "vxs_imageIO.h"

#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Extents in x, y, z order, with two trailing axes of length 1. The generator below and the row
// offsets in BM_SerialCompress repeat 512 and 64 as literals, so a change of size has to be made
// in all of them.
const uint32_t dims[5] = {512, 512, 64, 1, 1};
// Indexed by the codec code that also goes into the header and comes from each benchmark's Arg: 1
// is bzip2, 2 is zlib. Code 0 is not registered below.
const char* codecName[3] = {"raw", "bzip2", "zlib"};

// The test image, built on the first call and shared from then on. The fixed seed repeats the same
// voxels from run to run, so compression rates stay comparable.
const std::vector<uint16_t>& volume()
{
    static const std::vector<uint16_t> v = [] {
        std::mt19937 rng(42);
        std::uniform_real_distribution<double> pos(0, 1);
        std::normal_distribution<double> noise(0, 6);
        struct Blob {
            double x, y, z, r, a;
        };
        std::vector<Blob> blobs;
        for (int b = 0; b < 40; b++)
            blobs.push_back({pos(rng) * 512, pos(rng) * 512, pos(rng) * 64, 8 + 30 * pos(rng),
                             300 + 2000 * pos(rng)});
        std::vector<uint16_t> img(size_t(512) * 512 * 64);
        for (int z = 0; z < 64; z++)
            for (int y = 0; y < 512; y++)
                for (int x = 0; x < 512; x++) {
                    double v = 100 + 20 * std::sin(x / 40.0) * std::cos(y / 60.0);
                    for (const Blob& b : blobs) {
                        // The factor 4 on z squared halves a blob's length along z compared with x
                        // and y.
                        const double d2 = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y) +
                                          4 * (z - b.z) * (z - b.z);
                        // Blobs are cut off at three radii, where the Gaussian has fallen to
                        // exp(-4.5), about 0.011: the strongest amplitude, 2300, drops by about 25
                        // there. This spares most of the exp calls.
                        if (d2 < 9 * b.r * b.r)
                            v += b.a * std::exp(-d2 / (2 * b.r * b.r));
                    }
                    // Clamped before the cast, because converting a double outside the uint16
                    // range is undefined. x runs fastest, then y, then z.
                    img[x + 512 * (y + 512 * size_t(z))] =
                        uint16_t(std::max(0.0, std::min(65535.0, v + noise(rng))));
                }
        return img;
    }();
    return v;
}

// Two bytes per voxel: 512 * 512 * 64 * 2 = 33,554,432 bytes, the 33.6 MB that main turns into
// rates.
uint64_t imageBytes() { return volume().size() * 2; }

// CPU seconds of all threads of the process: with the wall time it shows whether a parallel run
// did more work than the serial one or only got fewer cores on a busy machine.
double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

// Declared after a benchmark's setup, so that the setup's CPU time stays out. The destructor
// stores the CPU seconds per iteration as a counter, which RatioReporter picks up by the same
// name.
struct CpuCounter {
    benchmark::State& state;
    double start = processCpuSeconds();
    ~CpuCounter() { state.counters["procCPU_s"] = (processCpuSeconds() - start) / double(state.iterations()); }
};

// The process id keeps concurrent runs apart, while within one process the name is stable, so the
// read cases find what the write case left.
std::string fileFor(int code)
{
    return "/tmp/tarvane_bench_vxs_" + std::to_string(getpid()) + "_" + codecName[code] + ".vxs";
}

// Shared by the parallel write and the serial compression, so that both describe the image with
// the same header fields.
void setHeader(vxs_imageIO& io, int code)
{
    io.header.setFields(dims, 1, nullptr, nullptr, code, nullptr, 2);
}

// Each iteration writes the same path again; the last file stays on disk for BM_ParallelRead and
// BM_SerialDecompress, and main removes it.
void BM_ParallelWrite(benchmark::State& state)
{
    const int code = int(state.range(0));
    CpuCounter cpu{state};
    for (auto _ : state) {
        vxs_imageIO io(fileFor(code));
        setHeader(io, code);
        if (io.writeImage(volume().data(), -1) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes()));
    state.SetLabel(codecName[code]);
}

void BM_ParallelRead(benchmark::State& state)
{
    const int code = int(state.range(0));
    std::vector<uint16_t> out(volume().size());
    CpuCounter cpu{state};
    for (auto _ : state) {
        vxs_imageIO io(fileFor(code));
        vxs_ROI roi;
        roi.setFullImage(dims);
        if (io.readImage(out.data(), roi, -1) != 0)
            state.SkipWithError("read failed");
    }
    // Compared after the loop, outside the measured wall time. A mismatch marks the run as failed,
    // so RatioReporter drops it and main prints no ratio from it.
    if (out != volume())
        state.SkipWithError("read-back differs");
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes()));
    state.SetLabel(codecName[code]);
}

// Gathers and compresses every block on the calling thread, with the writer's codec settings.
void BM_SerialCompress(benchmark::State& state)
{
    const int code = int(state.range(0));
    vxs_imageIO io("");
    setHeader(io, code);
    const vxs_image_header& h = io.header;
    const uint64_t raw = h.blockSizeInBytes(), cap = h.storedBlockCapacityInBytes();
    std::vector<char> block(raw), out(cap);
    // bzip2's block size in units of 100,000 bytes, rounded up and capped at its maximum of 9:
    // 200,000 raw bytes give 2, while 950,000 would give 10 and become 9.
    const int F = int(std::min<uint64_t>((raw + 99999) / 100000, 9));
    const char* img = reinterpret_cast<const char*>(volume().data());
    CpuCounter cpu{state};
    for (auto _ : state) {
        for (uint64_t i = 0; i < h.numberOfBlocks(); i++) {
            uint32_t s[5], e[5];
            h.blockOriginAndExtent(i, s, e);
            char* w = block.data();
            // Copies the block out of the image one x row at a time, packed without gaps. The
            // extents come from the header for each block, so a shorter block yields a smaller
            // payload.
            for (uint32_t z = s[2]; z < s[2] + e[2]; z++)
                for (uint32_t y = s[1]; y < s[1] + e[1]; y++, w += 2 * e[0])
                    std::memcpy(w, img + 2 * (s[0] + 512 * (y + 512 * size_t(z))), 2 * e[0]);
            const unsigned payload = unsigned(w - block.data());
            if (code == 1) {
                // The length is capacity on entry and compressed size on return, so it is set anew
                // for every block.
                unsigned len = unsigned(cap);
                BZ2_bzBuffToBuffCompress(out.data(), &len, block.data(), payload, F, 0, 30);
            } else {
                uLongf len = uLongf(cap);
                compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                          reinterpret_cast<const Bytef*>(block.data()), payload, Z_DEFAULT_COMPRESSION);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes()));
    state.SetLabel(codecName[code]);
}

// Decodes every stored block of the written file on the calling thread (file already in memory).
void BM_SerialDecompress(benchmark::State& state)
{
    const int code = int(state.range(0));
    vxs_image_header h;
    // Fails when the write case did not run, for example under a benchmark filter. Returning here
    // comes before CpuCounter exists, so nothing is divided by zero iterations.
    if (h.readHeader(fileFor(code)) != 0) {
        state.SkipWithError("no file");
        return;
    }
    std::ifstream in(fileFor(code), std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> out(h.blockSizeInBytes());
    CpuCounter cpu{state};
    for (auto _ : state) {
        for (uint64_t i = 0; i < h.numberOfBlocks(); i++) {
            // Block offsets count from the first block's byte, not from the start of the file. The
            // cast is there because bzlib takes a non-const source pointer.
            char* src = const_cast<char*>(file.data()) + h.firstBlockByte() + h.blockCompressedOffset(i);
            const unsigned len = unsigned(h.blockCompressedSizeInBytes(i));
            if (code == 1) {
                unsigned n = unsigned(out.size());
                BZ2_bzBuffToBuffDecompress(out.data(), &n, src, len, 0, 0);
            } else {
                uLongf n = uLongf(out.size());
                uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<Bytef*>(src), len);
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * imageBytes()));
    state.SetLabel(codecName[code]);
}

// Order matters: each read case uses the file its write case left.
BENCHMARK(BM_ParallelWrite)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The iteration counts and UseRealTime become part of each benchmark's name, and main looks
// results up by that name: a count changed here must be changed in main's key() calls too.
BENCHMARK(BM_ParallelRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SerialCompress)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SerialDecompress)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Prints the usual console table and also keeps each successful run's times by benchmark name, for
// the ratios main prints afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds, cpuSeconds;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (!r.error_occurred) {
                // The accumulated time covers all iterations, so it is divided here; the CPU
                // counter below was already divided by CpuCounter.
                seconds[r.benchmark_name()] = r.real_accumulated_time / double(r.iterations);
                auto c = r.counters.find("procCPU_s");
                if (c != r.counters.end())
                    cpuSeconds[r.benchmark_name()] = c->second.value;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Builds the image now, so that its generation does not fall into the first benchmark's time.
    volume();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // hardware_concurrency may return 0 when the count is unknown; 1 is used then.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double mb = double(imageBytes()) / 1e6;
    std::printf("\n%u logical processors, volume %.1f MB; goal: speedup >= %.1f\n", cores, mb, 0.7 * cores);
    std::printf("speedup = serial wall / parallel wall; cpu ratio = parallel CPU / serial CPU (1.0: no\n"
                "extra work; on a busy machine speedup < threads with cpu ratio ~1 means fewer free cores)\n");
    std::printf("%-6s %-6s %12s %13s %9s %10s\n", "codec", "dir", "serial MB/s", "parallel MB/s",
                "speedup", "cpu ratio");
    for (int code : {1, 2}) {
        // Rebuilds the library's full name, such as BM_ParallelWrite/1/iterations:3/real_time.
        const std::string arg = "/" + std::to_string(code) + "/iterations:";
        auto key = [&](const std::string& name, int its) {
            return name + arg + std::to_string(its) + "/real_time";
        };
        auto line = [&](const char* dir, const std::string& par, const std::string& ser) {
            // A benchmark that was filtered out or failed has no entry; it counts as 0 and its
            // line is left out. With 4 s serial and 0.5 s parallel the speedup is 8.
            const double p = reporter.seconds.count(par) ? reporter.seconds[par] : 0;
            const double q = reporter.seconds.count(ser) ? reporter.seconds[ser] : 0;
            if (p > 0 && q > 0)
                std::printf("%-6s %-6s %12.1f %13.1f %9.2f %10.2f\n", codecName[code], dir, mb / q,
                            mb / p, q / p, reporter.cpuSeconds[par] / reporter.cpuSeconds[ser]);
        };
        line("write", key("BM_ParallelWrite", 3), key("BM_SerialCompress", 2));
        line("read", key("BM_ParallelRead", 5), key("BM_SerialDecompress", 3));
        // Only after all benchmarks have run, since the read cases need the file.
        std::remove(fileFor(code).c_str());
    }
    benchmark::Shutdown();
    return 0;
}
