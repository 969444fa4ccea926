#include "pipeline/streamedWeights.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "backend/commonCUDA.h"
#include "backend/error.h"
#include "backend/gpuRuntime.h"
#include "plan/zSlabPartition.h"
#include "views/volumeFile.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

const char* const moduleSource = "src/pipeline/streamedWeights";

// Floats beside the weights file that nobody else sees: the file is unlinked as soon as it is
// made, so that it goes with the process however the process ends.
class scratchFile {
public:
    explicit scratchFile(const std::string& beside) : beside_(beside)
    {
        std::string name = beside + ".unstretched-XXXXXX";
        fd_ = ::mkstemp(name.data());
        if (fd_ < 0)
            fail("cannot make its scratch file");
        ::unlink(name.c_str());
    }
    ~scratchFile() { ::close(fd_); }
    scratchFile(const scratchFile&) = delete;
    scratchFile& operator=(const scratchFile&) = delete;

    // count floats at float number at of the file.
    void write(const float* values, std::uint64_t count, std::uint64_t at)
    {
        const char* bytes = reinterpret_cast<const char*>(values);
        transfer(count, at, [&](std::uint64_t done, std::size_t n, off_t offset) {
            return ::pwrite(fd_, bytes + done, n, offset);
        });
    }
    void read(float* values, std::uint64_t count, std::uint64_t at)
    {
        char* bytes = reinterpret_cast<char*>(values);
        transfer(count, at, [&](std::uint64_t done, std::size_t n, off_t offset) {
            return ::pread(fd_, bytes + done, n, offset);
        });
    }

private:
    std::string beside_;
    int fd_ = -1;

    [[noreturn]] void fail(const char* what) const
    {
        throw tarvane::error(tarvane::status::refusedData,
                             "ERROR: cannot write " + beside_ + ": " + what + ": " + std::strerror(errno));
    }

    // In as many calls as the system needs; call(bytes done, bytes to move, file offset).
    template <class Call>
    void transfer(std::uint64_t count, std::uint64_t at, Call call)
    {
        const std::uint64_t bytes = count * sizeof(float);
        for (std::uint64_t done = 0; done < bytes;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, 1u << 30));
            const ssize_t moved = call(done, n, static_cast<off_t>(at * sizeof(float) + done));
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved <= 0) {
                if (moved == 0)
                    errno = EIO;
                fail("its scratch file of the weights before their stretch failed");
            }
            done += static_cast<std::uint64_t>(moved);
        }
    }
};

}  // namespace

void writeStreamedWeights(const std::vector<std::string>& viewFiles, const std::string& weightsFile, const std::string& metadata,
                          const weightSettings& settings, int devCUDA, std::int64_t planesPerSlab)
{
    gpu::setCurrentDevice(devCUDA, moduleSource, __LINE__);
    tarvane::volumeReader view(viewFiles);
    tarvane::volumeInfo layout = view.info();
    const std::int64_t W = layout.dims[0], H = layout.dims[1], Z = layout.dims[2];
    const std::uint64_t Q = layout.planeElements();
    float sigma[3];
    int radius[3];
    contrastSmoothingKernel(settings.anisotropyZ, sigma, radius);
    const std::int64_t R = radius[2];
    const std::int64_t S = std::min<std::int64_t>(std::max<std::int64_t>(planesPerSlab, 1), std::max<std::int64_t>(Z, 1));

    // Reads of whole rows of the file's blocks, so that no block is decompressed twice, when a row
    // fits in the planes of one read.
    const std::int64_t rowPlanes = view.preferredPlaneCount();
    const std::int64_t align = rowPlanes >= 1 && rowPlanes <= S ? rowPlanes : 1;
    const std::int64_t readPlanes = S / align * align;
    // The window of planes smoothed along x and y that the z smoothing of S stored planes reads: their
    // neighbours R planes on either side, and up to the end of the row of blocks last read.
    const std::int64_t windowPlanes = std::min(Z, streamedWeightsPlanesRead(Z, settings.anisotropyZ, S) + align - 1);

    const std::unique_ptr<float[]> host = tarvane::allocateHostArray<float>(static_cast<std::uint64_t>(S) * Q, "planes of a view");
    const gpu::deviceArray<float> in(static_cast<std::uint64_t>(readPlanes) * Q, moduleSource, __LINE__);
    const gpu::deviceArray<float> work(static_cast<std::uint64_t>(readPlanes) * Q, moduleSource, __LINE__);
    const gpu::deviceArray<float> window(static_cast<std::uint64_t>(windowPlanes) * Q, moduleSource, __LINE__);
    const gpu::deviceArray<float> out(static_cast<std::uint64_t>(windowPlanes) * Q, moduleSource, __LINE__);
    std::int64_t windowFirst = 0, windowEnd = 0;  // the planes of the view the window holds

    // The window from plane lower on, up to at least plane upper - 1: planes below lower go,
    // planes it still needs move to its start, the planes after them are read and smoothed.
    auto slide = [&](std::int64_t lower, std::int64_t upper) {
        const std::int64_t kept = std::max<std::int64_t>(0, windowEnd - lower), shift = lower - windowFirst;
        // Moved by runs no longer than the shift, so that no run overlaps the one it lands on.
        for (std::int64_t p = 0; p < kept && shift > 0; p += shift) {
            const std::int64_t n = std::min(shift, kept - p);
            gpu::copyDeviceToDevice(window.data() + p * Q, window.data() + (p + shift) * Q,
                                    static_cast<std::size_t>(n) * Q * sizeof(float), moduleSource, __LINE__);
        }
        windowFirst = lower;
        windowEnd = std::max(windowEnd, lower);
        const std::int64_t rowEnd = std::min(Z, (upper + align - 1) / align * align);
        while (windowEnd < upper) {
            const std::int64_t n = std::min(readPlanes, rowEnd - windowEnd);
            view.readPlanes(static_cast<std::uint32_t>(windowEnd), static_cast<std::uint32_t>(windowEnd + n),
                            host.get());
            copyArrayHostToDevice(host.get(), in.data(), static_cast<std::uint64_t>(n) * Q);
            contrastPlanes(window.data() + (windowEnd - windowFirst) * Q, work.data(), in.data(), W, H, n,
                           settings.anisotropyZ);
            windowEnd += n;
        }
    };

    // Pass 1: the unstretched weights, each plane of the view read and measured once, into the
    // scratch file, with their range; the reductions start where a reduction over the whole view
    // would.
    scratchFile unstretched(weightsFile);
    float mn = reductionInitialValue[red_min], mx = reductionInitialValue[red_max];
    for (std::int64_t z = 0; z < Z; z += S) {
        const std::int64_t end = std::min(Z, z + S);
        slide(std::max<std::int64_t>(0, z - R), std::min(Z, end + R));
        contrastDepth(out.data(), window.data(), W, H, windowEnd - windowFirst, settings.anisotropyZ,
                      z - windowFirst, end - windowFirst);
        const float* stored = out.data() + (z - windowFirst) * Q;
        const std::uint64_t n = static_cast<std::uint64_t>(end - z) * Q;
        mn = std::fmin(mn, reductionOperation(stored, n, red_min));
        mx = std::fmax(mx, reductionOperation(stored, n, red_max));
        copyArrayDeviceToHost(host.get(), stored, n);
        unstretched.write(host.get(), n, static_cast<std::uint64_t>(z) * Q);
    }

    // Pass 2: stretched with the range of the whole view, into the weights file.
    layout.format = tarvane::volumeFormat::vxs;
    layout.type = tarvane::elementType::float32;
    layout.metadata = metadata;
    tarvane::volumeWriter writer(weightsFile, layout, tarvane::volumeCompression::none);
    for (std::int64_t z = 0; z < Z; z += S) {
        const std::uint64_t n = static_cast<std::uint64_t>(std::min(S, Z - z)) * Q;
        unstretched.read(host.get(), n, static_cast<std::uint64_t>(z) * Q);
        copyArrayHostToDevice(host.get(), out.data(), n);
        stretchContrastWeights(out.data(), n, mn, mx, weightPower, settings.threshold);
        copyArrayDeviceToHost(host.get(), out.data(), n);
        writer.writePlanes(host.get(), static_cast<std::uint32_t>(n / Q));
    }
    writer.finish();
}
