#include "plan/runPlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <iostream>
#include <vector>

#include "backend/gpuRuntime.h"
#include "plan/deviceList.h"
#include "plan/framePlacement.h"
#include "views/formatText.h"
#include "views/resultOutput.h"
#include "weights/weigthsBlurryMeasure.h"

namespace {

// The identities of the files a volume is read from (several: their mean), one per line.
std::string identities(const std::vector<std::string>& files,
                       const std::function<std::string(const std::string&)>& identity)
{
    std::string text;
    for (const std::string& file : files)
        text += (text.empty() ? "" : "\n") + identity(file);
    return text;
}

std::uint64_t volumeBytes(const volumeExtents& e)
{
    return 4ull * static_cast<std::uint64_t>(e[0] * e[1] * e[2]);
}

std::uint64_t volumeBytes(const std::uint32_t dims[3])
{
    return 4ull * dims[0] * dims[1] * dims[2];
}

// The blocks of every device for a volume of extents Jsize (see deviceList::findMaxBlockPartitionSize).
std::vector<deviceBlocks> planDevices(const std::vector<GPUrecord>& devices, const std::uint32_t Jsize[3],
                                      const blockPartition& partition, const runParameters& p, bool contrastWeights,
                                      bool slab)
{
    const blockWorkload work{p.numViews, contrastWeights && p.numViews > 1, p.lambdaTV > 0, p.update,
                             engineVolumesPerView(p.backProjection.kind) - 3};
    deviceList list;
    list.GPUinfo = devices;
    const int d = partition.dimBlockPartition;
    std::vector<deviceBlocks> planned;
    for (std::size_t g = 0; g < devices.size(); ++g) {
        list.findMaxBlockPartitionSize(g, Jsize, d, work, p.blockPlanes);
        deviceBlocks b;
        b.device = list.GPUinfo[g];
        // As the block scheduler cuts them.
        const std::int64_t longest = b.device.maxSizeDimBlockPartition;
        const std::int64_t chunk = partition.chunk(Jsize[d], longest);
        if (chunk > 0) {
            std::copy(Jsize, Jsize + 3, b.blockDims);
            b.blockDims[d] = static_cast<std::uint32_t>(std::min<std::int64_t>(Jsize[d], longest));
            b.blocks = static_cast<std::int64_t>(planCutBlocks(Jsize[d], chunk, partition.overlap).size());
            b.blockBytes = volumeBytes(b.blockDims);
            b.host = hostDeconvolutionNeed(Jsize, d, static_cast<std::uint32_t>(longest), work, slab);
        }
        planned.push_back(b);
    }
    return planned;
}

bool hostDevice()
{
    return gpu::deviceListKind() == gpu::backendKind::host;
}

// Every view's extents (and, interleaved, every PSF's when withPSFs) from the source.
void readViews(const runParameters& p, const planSource& source, runPlan& plan, bool withPSFs)
{
    plan.viewExtents.assign(static_cast<std::size_t>(p.numViews), volumeExtents{});
    if (withPSFs)
        plan.psfExtents.assign(static_cast<std::size_t>(p.numViews), volumeExtents{});
    for (int j = 0; j < p.numViews; ++j) {
        source.view(j, plan.viewExtents[j]);
        if (withPSFs)
            source.psf(j, plan.psfExtents[j]);
    }
}

void readPSFs(const runParameters& p, const planSource& source, runPlan& plan)
{
    plan.psfExtents.assign(static_cast<std::size_t>(p.numViews), volumeExtents{});
    for (int j = 0; j < p.numViews; ++j)
        source.psf(j, plan.psfExtents[j]);
}

// The coarsening the output element's voxelSize asks for, before any PSF is read (they are
// integrated over the coarser voxels as they are prepared).
void settleFrameCoarsening(runParameters& p, const planSource& source)
{
    if (p.outputVoxelSize > 0.0f)
        settleCoarsening(p, source.viewZeroVoxelSize());
}

// The output frame of the views, every view's A in it, its z scale and voxel size.
void placeFrame(runParameters& p, const planSource& source, runPlan& plan)
{
    std::int64_t outDims[3];
    placeOutputFrame(p, plan.viewExtents, outDims, plan.worldOrigin);
    if (p.worldMatrices() && source.announceFrame)
        std::cout << "Output frame: " << outDims[0] << " x " << outDims[1] << " x " << outDims[2]
                  << " voxels, voxel 0 at world (" << plan.worldOrigin[0] << ", " << plan.worldOrigin[1] << ", "
                  << plan.worldOrigin[2] << ")" << std::endl;
    if (source.contrastWeights)
        checkZScaleForWeights(p.anisotropyZ);
    plan.frame = {outDims[0], outDims[1], outDims[2]};
    plan.zScale = p.anisotropyZ;
    const statedVoxelSize viewZero = source.viewZeroVoxelSize();
    const statedVoxelSize voxel = outputVoxelSize(p, viewZero);
    plan.voxelSize = voxel.size;
    plan.voxelSizeStated = voxel.stated;
    plan.voxelWarnings = voxelSizeWarnings(p, viewZero);
}

// The partition axis where the PSFs are shortest, with the overlap and guard of blocks cut along it
// from the settings or from the PSFs and the update.
blockPartition partitionOf(const runParameters& p, const std::vector<volumeExtents>& psfExtents)
{
    blockPartition partition = findBestBlockPartitionDimension(psfExtents);
    const std::int64_t extent = partition.psfExtentBlockPartition;
    partition.overlap = seamPlanes(p.overlap, automaticOverlap(extent, p.update, p.backProjection.kind));
    partition.guard = seamPlanes(p.guard, automaticGuard(extent, p.update));
    return partition;
}

// The partition axis where the PSFs are shortest, the other axes rounded up to FFT-friendly
// extents, and the refusal of views that cannot be fused in the frame so computed.
void cutFrame(const runParameters& p, const planSource& source, runPlan& plan)
{
    plan.partition = partitionOf(p, plan.psfExtents);
    plan.outDims = plan.frame;
    for (int d = 0; d < 3; ++d)
        if (d != plan.partition.dimBlockPartition)
            plan.outDims[d] = ceilToGoodFFTsize(static_cast<std::uint32_t>(plan.outDims[d]));
    checkViewsAgainstFrame(p, plan.viewExtents, plan.outDims.data(), source.contrastWeights);
}

// tarvane's blocks of the whole frame on every device, and its memory into plan.wholeVolume.
std::vector<deviceBlocks> wholeFrameBlocks(const std::vector<GPUrecord>& devices, const runParameters& p,
                                           const planSource& source, runPlan& plan)
{
    const std::uint32_t frame32[3] = {static_cast<std::uint32_t>(plan.outDims[0]),
                                      static_cast<std::uint32_t>(plan.outDims[1]),
                                      static_cast<std::uint32_t>(plan.outDims[2])};
    std::vector<deviceBlocks> blocks = planDevices(devices, frame32, plan.partition, p, source.contrastWeights, false);
    plan.wholeVolume = wholeVolumeMemory(plan.sizes, blocks.empty() ? 0 : blocks[0].blockBytes,
                                         blocks.empty() ? 0 : blocks[0].host.engineBytes, hostDevice());
    return blocks;
}

void measureSizes(const runParameters& p, runPlan& plan)
{
    runSizes& sizes = plan.sizes;
    sizes = runSizes{};
    sizes.numViews = p.numViews;
    for (int j = 0; j < p.numViews; ++j) {
        sizes.views += volumeBytes(plan.viewExtents[j]);
        sizes.largestView = std::max(sizes.largestView, volumeBytes(plan.viewExtents[j]));
        sizes.psfs += volumeBytes(plan.psfExtents[j]);
    }
    sizes.frame = volumeBytes(plan.outDims);
}

std::string matrixText(const std::vector<float>& A)
{
    std::string text;
    for (float a : A)
        text += formatText(" %a", static_cast<double>(a));
    return text;
}

// Everything the weights of each view and the deconvolved result depend on: the inputs and
// settings (resultInputsText), each view's weights, and what the plan decided.
void fingerprint(const runParameters& p, const planSource& source, runPlan& plan)
{
    const std::function<std::string(const std::string&)> identity =
        source.fileIdentity ? source.fileIdentity : [](const std::string&) { return std::string("held array"); };
    plan.weightsFingerprints.clear();
    std::string result = resultInputsText(p, identity);
    for (int j = 0; j < p.numViews; ++j) {
        const std::string view =
            j < static_cast<int>(p.imgFilename.size()) ? identities(viewFilesOf(p, j), identity) : "held array";
        plan.weightsFingerprints.push_back(settingsFingerprint(
            "weights\n" + view +
            formatText("\nanisotropyZ %a threshold %a power %a", static_cast<double>(p.anisotropyZ),
                       static_cast<double>(p.weightThreshold), static_cast<double>(weightPower))));
        result += "\nview " + std::to_string(j) + " in the frame" + matrixText(p.A[j]) + " weights " +
                  plan.weightsFingerprints[j];
    }
    result += formatText("\ncontrastWeights %d frame %lld %lld %lld computed %lld %lld %lld partition %d overlap %lld "
                         "guard %lld blockPlanes %d depth %lld slabOverlap %lld slabGuard %lld",
                         source.contrastWeights ? 1 : 0, static_cast<long long>(plan.frame[0]),
                         static_cast<long long>(plan.frame[1]), static_cast<long long>(plan.frame[2]),
                         static_cast<long long>(plan.outDims[0]), static_cast<long long>(plan.outDims[1]),
                         static_cast<long long>(plan.outDims[2]), plan.partition.dimBlockPartition,
                         static_cast<long long>(plan.partition.overlap), static_cast<long long>(plan.partition.guard),
                         p.blockPlanes, static_cast<long long>(plan.slabDepth), static_cast<long long>(plan.slabOverlap),
                         static_cast<long long>(plan.slabGuard));
    // The PSFs as the deconvolution takes them (resampled ones differ from their files).
    for (const volumeExtents& psf : plan.psfExtents)
        result += formatText(" psf %lld %lld %lld", static_cast<long long>(psf[0]), static_cast<long long>(psf[1]),
                             static_cast<long long>(psf[2]));
    plan.resultFingerprint = settingsFingerprint(result);
}

}  // namespace

std::vector<GPUrecord> runPlan::deviceRecords() const
{
    std::vector<GPUrecord> records;
    for (const deviceBlocks& b : devices)
        records.push_back(b.device);
    return records;
}

void planWholeVolume(runParameters& p, const planSource& source, runPlan& plan)
{
    plan = runPlan{};
    plan.driver = planDriver::wholeVolume;
    std::vector<GPUrecord> devices;
    source.devices(devices);
    settleFrameCoarsening(p, source);
    readViews(p, source, plan, true);
    placeFrame(p, source, plan);
    cutFrame(p, source, plan);
    measureSizes(p, plan);
    plan.devices = wholeFrameBlocks(devices, p, source, plan);
    fingerprint(p, source, plan);
}

void planSlabs(runParameters& p, const planSource& source, runPlan& plan)
{
    plan = runPlan{};
    plan.driver = planDriver::slabs;
    std::vector<GPUrecord> devices;
    settleSlabLength(p);
    source.devices(devices);
    settleFrameCoarsening(p, source);
    readViews(p, source, plan, false);
    placeFrame(p, source, plan);
    readPSFs(p, source, plan);
    cutFrame(p, source, plan);
    std::int64_t maxPSFz = 0;
    for (const volumeExtents& psf : plan.psfExtents)
        maxPSFz = std::max(maxPSFz, psf[2]);
    slabCut cut;
    planSlabOverlap(p, plan.outDims[2], maxPSFz, cut);
    plan.slabDepth = cut.depth;
    plan.slabOverlap = cut.overlap;
    plan.slabGuard = cut.guard;
    plan.slabChunk = cut.chunk;

    measureSizes(p, plan);
    for (const zSlab& slab : planCutBlocks(plan.outDims[2], plan.slabChunk, plan.slabOverlap)) {
        plannedSlab planned{slab, {}};
        for (int j = 0; j < p.numViews; ++j) {
            // The box that holds the boxes of every run of the slab's planes (its overlap wraps
            // around the frame's ends): one read of the view serves them all.
            const auto box = [&](int mode) {
                voxelBox all{};
                bool first = true;
                for (const planeRun& run : planeRuns(slab.lowerBound, slab.upperBound, plan.outDims[2])) {
                    const voxelBox b = affineWarpSourceBox(plan.viewExtents[j].data(), plan.outDims.data(),
                                                           p.A[j].data(), mode, run.first, run.first + run.count);
                    if (b.numVoxels() == 0 && !first)
                        continue;  // these planes read nothing of the view
                    if (all.numVoxels() == 0)
                        first = true;
                    for (int d = 0; d < 3; ++d) {
                        all.lower[d] = first ? b.lower[d] : std::min(all.lower[d], b.lower[d]);
                        all.upper[d] = first ? b.upper[d] : std::max(all.upper[d], b.upper[d]);
                    }
                    first = false;
                }
                return all;
            };
            planned.reads.push_back({box(interpModeCubicZero), box(interpModeTrilinearZero)});
            const std::uint64_t bytes = 4ull * static_cast<std::uint64_t>(planned.reads.back().view.numVoxels() +
                                                                          planned.reads.back().weights.numVoxels());
            plan.sizes.viewBoxes = std::max(plan.sizes.viewBoxes, bytes);
        }
        plan.slabs.push_back(std::move(planned));
    }
    for (const volumeExtents& e : plan.viewExtents) {
        const std::int64_t planes =
            streamedWeightsPlanesRead(e[2], p.anisotropyZ, streamedWeightsSlabPlanes(p.anisotropyZ));
        plan.sizes.weightPlanes =
            std::max<std::uint64_t>(plan.sizes.weightPlanes, 4ull * static_cast<std::uint64_t>(e[0] * e[1] * planes));
    }
    const std::uint32_t slab32[3] = {static_cast<std::uint32_t>(plan.outDims[0]),
                                     static_cast<std::uint32_t>(plan.outDims[1]),
                                     static_cast<std::uint32_t>(plan.slabDepth)};
    plan.sizes.slab = volumeBytes(slab32);
    plan.sizes.resultPass = std::min<std::uint64_t>(
        plan.sizes.frame, std::max<std::uint64_t>(resultPassBytes, 4ull * slab32[0] * slab32[1]));

    plan.devices = planDevices(devices, slab32, plan.partition, p, source.contrastWeights, true);
    plan.slabJobs = slabJobsMemory(plan.sizes, plan.devices.empty() ? 0 : plan.devices[0].blockBytes,
                                   plan.devices.empty() ? 0 : plan.devices[0].host.engineBytes, hostDevice());
    // What tarvane would need for the same run, for --check to set beside it.
    wholeFrameBlocks(devices, p, source, plan);
    fingerprint(p, source, plan);
}

void planHeldFrame(const runParameters& p, const planSource& source, runPlan& plan)
{
    plan = runPlan{};
    plan.driver = planDriver::wholeVolume;
    std::vector<GPUrecord> devices;
    source.devices(devices);
    readViews(p, source, plan, true);
    if (!plan.viewExtents.empty())
        plan.frame = plan.outDims = plan.viewExtents[0];
    plan.partition = partitionOf(p, plan.psfExtents);
    measureSizes(p, plan);
    plan.devices = wholeFrameBlocks(devices, p, source, plan);
}

std::string resultInputsText(const runParameters& p,
                             const std::function<std::string(const std::string& path)>& identity)
{
    std::string text = "result\n";
    for (int j = 0; j < p.numViews; ++j) {
        const bool files = j < static_cast<int>(p.imgFilename.size());
        text += (files ? identities(viewFilesOf(p, j), identity) : "held array") + "\n" +
                (j < static_cast<int>(p.psfFilename.size()) ? identities(psfFilesOf(p, j), identity) : "held array") +
                "\n";
        if (p.worldMatrices())
            for (double a : p.affine[j])
                text += formatText(" %a", a);
        else
            text += matrixText(p.A[j]);
        text += j < static_cast<int>(p.psfInViewFrame.size()) && p.psfInViewFrame[j] ? " psfFrame view\n"
                                                                                    : " psfFrame output\n";
    }
    // The FFT planning changes results at float rounding, the update rule and the back projector
    // beyond it.
    const backProjectorSettings& back = p.backProjection;
    text += formatText("numIter %d numIterAuto %d lambdaTV %a imBackground %a weightThreshold %a anisotropyZ %a "
                       "update %d fftPlanning %d backProjector %d alpha %a beta %a order %d frame %d",
                       p.numIter, p.numIterAuto ? 1 : 0, static_cast<double>(p.lambdaTV),
                       static_cast<double>(p.imBackground), static_cast<double>(p.weightThreshold),
                       static_cast<double>(p.anisotropyZ), static_cast<int>(p.update), static_cast<int>(p.fftPlanning),
                       static_cast<int>(back.kind), back.wienerAlpha, back.butterworthBeta, back.butterworthOrder,
                       static_cast<int>(p.frame));
    // Only when given: fingerprints of runs without it stay those of earlier versions.
    if (p.outputVoxelSize > 0.0f)
        text += formatText(" outputVoxelSize %a", static_cast<double>(p.outputVoxelSize));
    if (p.outputBox)
        text += formatText(" box %a %a %a %lld %lld %lld", p.outputBox->origin[0], p.outputBox->origin[1],
                           p.outputBox->origin[2], static_cast<long long>(p.outputBox->extents[0]),
                           static_cast<long long>(p.outputBox->extents[1]),
                           static_cast<long long>(p.outputBox->extents[2]));
    return text;
}

std::uint64_t fnv1a(const void* bytes, std::size_t n, std::uint64_t seed)
{
    std::uint64_t h = seed;
    const unsigned char* c = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < n; ++i) {
        h ^= c[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::string settingsFingerprint(const std::string& text)
{
    return formatText("%016" PRIx64, fnv1a(text.data(), text.size()));
}

std::string inputFileIdentity(const std::string& path)
{
    // A dataset of an HDF5 file ("<file>#<dataset>") is identified by its file.
    std::string file = path;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && path.rfind('#') != std::string::npos)
        file = path.substr(0, path.rfind('#'));
    if (::stat(file.c_str(), &st) != 0)
        return path + " (missing)";
    // Size and modification time alone miss a file replaced with its time restored (copies that
    // keep times, or a touch -r): a sample of the contents catches that, as another recording
    // differs everywhere. Hashing every byte would read terabytes of views again in every job of a
    // cluster run; 16 pieces of 64 KiB, the first and the last among them, cost a few milliseconds.
    constexpr std::uint64_t pieces = 16, piece = 64 * 1024;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(piece);
    std::uint64_t h = fnv1a(nullptr, 0);
    for (std::uint64_t k = 0; in && k < pieces; ++k) {
        const std::uint64_t at = size <= piece ? 0 : k * (size - piece) / (pieces - 1);
        in.seekg(static_cast<std::streamoff>(at));
        in.read(buffer.data(), static_cast<std::streamsize>(std::min(piece, size)));
        h = fnv1a(buffer.data(), static_cast<std::size_t>(in.gcount()), h);
        if (size <= piece)
            break;
    }
    return formatText("%s %lld %lld.%09ld %016" PRIx64, path.c_str(), static_cast<long long>(st.st_size),
                      static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec), h);
}
