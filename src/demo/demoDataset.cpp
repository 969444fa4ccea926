#include "demo/demoDataset.h"

#include "backend/error.h"
#include "backend/gpuRuntime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <random>

namespace {

using dims3 = std::array<std::int64_t, 3>;

std::int64_t voxels(const dims3& d) { return d[0] * d[1] * d[2]; }

// Discrete Gaussian of unit sum over -r .. r, r = ceil(3 sigma).
std::vector<float> gaussianKernel(float sigma)
{
    const int r = static_cast<int>(std::ceil(3.0 * sigma));
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; i++) sum += k[i + r] = std::exp(-0.5 * i * i / (double(sigma) * sigma));
    std::vector<float> out(k.size());
    for (std::size_t i = 0; i < k.size(); i++) out[i] = static_cast<float>(k[i] / sum);
    return out;
}

// out(q) = in(R (q - c) + c) for a volume whose x and z extents are equal, R the rotation by
// quarterTurns about y, c the volume centre. Quarter turns map the grid onto itself exactly.
std::vector<float> rotateAboutY(const std::vector<float>& in, const dims3& d, int quarterTurns)
{
    static const int cosTable[4] = {1, 0, -1, 0}, sinTable[4] = {0, 1, 0, -1};
    const int turn = ((quarterTurns % 4) + 4) % 4;
    const std::int64_t co = cosTable[turn], si = sinTable[turn], n = d[0];
    std::vector<float> out(in.size());
    gpu::parallelFor(static_cast<std::uint64_t>(d[2]), [&](std::uint64_t zu) {
        const std::int64_t z = static_cast<std::int64_t>(zu);
        for (std::int64_t x = 0; x < d[0]; x++) {
            // Doubled coordinates about the centre stay integer for even and odd extents.
            const std::int64_t X = 2 * x - (n - 1), Z = 2 * z - (n - 1);
            const std::int64_t px = (co * X + si * Z + n - 1) / 2, pz = (-si * X + co * Z + n - 1) / 2;
            for (std::int64_t y = 0; y < d[1]; y++) out[x + d[0] * (y + d[1] * z)] = in[px + d[0] * (y + d[1] * pz)];
        }
    });
    return out;
}

// Convolution along one axis with zeros outside.
std::vector<float> blurAxis(const std::vector<float>& in, const dims3& d, int axis, const std::vector<float>& k)
{
    const std::int64_t r = static_cast<std::int64_t>(k.size() / 2);
    const std::int64_t stride = axis == 0 ? 1 : (axis == 1 ? d[0] : d[0] * d[1]);
    std::vector<float> out(in.size(), 0.0f);
    gpu::parallelFor(static_cast<std::uint64_t>(d[2]), [&](std::uint64_t zu) {
        const std::int64_t z = static_cast<std::int64_t>(zu);
        for (std::int64_t y = 0; y < d[1]; y++)
            for (std::int64_t x = 0; x < d[0]; x++) {
                const std::int64_t pos[3] = {x, y, z};
                const std::int64_t idx = x + d[0] * (y + d[1] * z);
                double s = 0;
                for (std::int64_t j = -r; j <= r; j++) {
                    const std::int64_t c = pos[axis] - j;
                    if (c >= 0 && c < d[axis]) s += double(k[j + r]) * in[idx - j * stride];
                }
                out[idx] = static_cast<float>(s);
            }
    });
    return out;
}

// Adds a solid sphere (thickness 0) or a hollow shell with soft one-voxel edges.
void addSphere(std::vector<float>& g, const dims3& d, const double c[3], double radius, double thickness,
               float amplitude)
{
    const double outer = radius + 0.5 * thickness + 1.0;
    std::int64_t lo[3], hi[3];
    for (int a = 0; a < 3; a++) {
        lo[a] = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(c[a] - outer)));
        hi[a] = std::min<std::int64_t>(d[a] - 1, static_cast<std::int64_t>(std::ceil(c[a] + outer)));
    }
    for (std::int64_t z = lo[2]; z <= hi[2]; z++)
        for (std::int64_t y = lo[1]; y <= hi[1]; y++)
            for (std::int64_t x = lo[0]; x <= hi[0]; x++) {
                const double dist = std::sqrt((x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) + (z - c[2]) * (z - c[2]));
                const double cover = thickness > 0 ? 0.5 * thickness + 0.5 - std::fabs(dist - radius) : radius + 0.5 - dist;
                if (cover > 0) g[x + d[0] * (y + d[1] * z)] += amplitude * static_cast<float>(std::min(cover, 1.0));
            }
}

// Beads and shells kept far enough from the border that neither the rotations nor the blur
// push any of them out of a view.
std::vector<float> makeSpecimen(const dims3& d, const demoDatasetSettings& s, std::mt19937& rng)
{
    std::vector<float> g(voxels(d), 0.0f);
    const double n = static_cast<double>(voxels(d));
    const int beads = static_cast<int>(std::max(10.0, n / 3000.0));
    const int shells = static_cast<int>(std::max(3.0, n / 40000.0));
    const double maxShell = std::max(3.0, std::min(d[0], d[1]) / 10.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < beads + shells; k++) {
        const bool bead = k < beads;
        const double radius = bead ? 1.0 : 3.0 + (maxShell - 3.0) * unit(rng);
        const double thickness = bead ? 0.0 : 1.5;
        const double reach = radius + 0.5 * thickness + 1.0;
        const double marginXZ = std::ceil(3.0 * s.sigmaAxial) + reach;
        const double marginY = std::ceil(3.0 * s.sigmaLateral) + reach;
        const double c[3] = {marginXZ + (d[0] - 1 - 2 * marginXZ) * unit(rng), marginY + (d[1] - 1 - 2 * marginY) * unit(rng),
                             marginXZ + (d[2] - 1 - 2 * marginXZ) * unit(rng)};
        addSphere(g, d, c, radius, thickness, bead ? 10000.0f : 2000.0f);
    }
    return g;
}

std::array<float, 16> viewMatrix(int quarterTurns, std::int64_t n)
{
    static const int cosTable[4] = {1, 0, -1, 0}, sinTable[4] = {0, 1, 0, -1};
    const int turn = ((quarterTurns % 4) + 4) % 4;
    const double co = cosTable[turn], si = sinTable[turn], c = (n + 1) / 2.0;
    // In x, y, z order: p = R S u + (c - R c), S = diag(1, 1, 2); R about y leaves y alone.
    const double L[3][3] = {{co, 0, 2 * si}, {0, 1, 0}, {-si, 0, 2 * co}};
    const double t[3] = {c - (co * c + si * c), 0.0, c - (-si * c + co * c)};
    // Stored convention: rows and columns in the order y, x, z.
    const int order[3] = {1, 0, 2};
    std::array<float, 16> A{};
    for (int r = 0; r < 3; r++) {
        // + 0.0 writes a negative zero as 0 in the parameter file.
        for (int k = 0; k < 3; k++) A[4 * r + k] = static_cast<float>(L[order[r]][order[k]] + 0.0);
        A[4 * r + 3] = static_cast<float>(t[order[r]] + 0.0);
    }
    A[15] = 1.0f;
    return A;
}

std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

}  // namespace

void makeDemoDataset(const demoDatasetSettings& s, demoDataset& out)
{
    if (s.viewX < 16 || s.viewX % 2 != 0 || s.viewY < 8 || s.numViews < 1 || s.numViews > 4 ||
        !(s.sigmaLateral > 0.0f) || !(s.sigmaAxial > 0.0f) || !(s.background >= 0.0f))
        tarvane::fail(tarvane::status::failure,
                      "ERROR: demo dataset: the x extent must be even and at least 16, the y extent at least 8, "
                      "1 to 4 views, positive PSF widths");
    const std::int64_t n = s.viewX;
    const dims3 ref = {n, s.viewY, n};
    const std::vector<float> kLat = gaussianKernel(s.sigmaLateral), kAx = gaussianKernel(s.sigmaAxial);
    const std::int64_t rLat = static_cast<std::int64_t>(kLat.size() / 2), rAx = static_cast<std::int64_t>(kAx.size() / 2);
    if (2 * (std::max(rLat, rAx) + 3) >= n || 2 * (rLat + 3) >= s.viewY)
        tarvane::fail(tarvane::status::failure, "ERROR: demo dataset: the volume is too small for the PSF");

    std::mt19937 rng(s.seed);
    out = demoDataset();
    for (int a = 0; a < 3; a++) out.refDims[a] = ref[a];
    out.viewDims[0] = n;
    out.viewDims[1] = s.viewY;
    out.viewDims[2] = n / 2;
    out.groundTruth = makeSpecimen(ref, s, rng);

    // PSF in a view's own frame, in a box whose x and z extents match so that it turns with the view.
    const std::int64_t rBox = std::max(rLat, rAx);
    const dims3 box = {2 * rBox + 1, 2 * rLat + 1, 2 * rBox + 1};
    std::vector<float> psfView(voxels(box), 0.0f);
    for (std::int64_t z = -rAx; z <= rAx; z++)
        for (std::int64_t y = -rLat; y <= rLat; y++)
            for (std::int64_t x = -rLat; x <= rLat; x++)
                psfView[(x + rBox) + box[0] * ((y + rLat) + box[1] * (z + rBox))] =
                    kLat[x + rLat] * kLat[y + rLat] * kAx[z + rAx];
    for (int a = 0; a < 3; a++) out.psfDims[a] = box[a];

    // As a view records it: every other reference plane along its z.
    const std::int64_t rView = rAx / 2;
    out.viewPsfDims[0] = 2 * rLat + 1;
    out.viewPsfDims[1] = 2 * rLat + 1;
    out.viewPsfDims[2] = 2 * rView + 1;
    double viewSum = 0;
    for (std::int64_t z = -rView; z <= rView; z++)
        for (std::int64_t y = -rLat; y <= rLat; y++)
            for (std::int64_t x = -rLat; x <= rLat; x++) {
                const float v = kLat[x + rLat] * kLat[y + rLat] * kAx[2 * z + rAx];
                out.viewPsf.push_back(v);
                viewSum += v;
            }
    for (float& v : out.viewPsf) v = static_cast<float>(v / viewSum);

    const dims3 vd = {out.viewDims[0], out.viewDims[1], out.viewDims[2]};
    for (int i = 0; i < s.numViews; i++) {
        // The specimen as view i sees it, blurred laterally at full resolution, then axially
        // only at the planes the view samples (isotropic plane 2 s_z + 1).
        const std::vector<float> iso = blurAxis(blurAxis(rotateAboutY(out.groundTruth, ref, i), ref, 0, kLat), ref, 1, kLat);
        std::vector<float> view(voxels(vd));
        gpu::parallelFor(static_cast<std::uint64_t>(vd[2]), [&](std::uint64_t szu) {
            const std::int64_t sz = static_cast<std::int64_t>(szu);
            for (std::int64_t y = 0; y < vd[1]; y++)
                for (std::int64_t x = 0; x < vd[0]; x++) {
                    double v = 0;
                    for (std::int64_t j = -rAx; j <= rAx; j++) {
                        const std::int64_t z = 2 * sz + 1 - j;
                        if (z >= 0 && z < n) v += double(kAx[j + rAx]) * iso[x + ref[0] * (y + ref[1] * z)];
                    }
                    view[x + vd[0] * (y + vd[1] * sz)] = static_cast<float>(v + s.background);
                }
        });
        if (s.poissonNoise) {
            // One generator per view plane, seeded by view and plane: the same seed gives the
            // same counts whatever the number of threads.
            const std::int64_t planeSize = vd[0] * vd[1];
            gpu::parallelFor(static_cast<std::uint64_t>(vd[2]), [&](std::uint64_t sz) {
                std::seed_seq noiseSeed{s.seed, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(sz)};
                std::mt19937 noise(noiseSeed);
                float* plane = view.data() + planeSize * static_cast<std::int64_t>(sz);
                for (std::int64_t k = 0; k < planeSize; k++) {
                    std::poisson_distribution<long> draw(std::max(static_cast<double>(plane[k]), 0.0));
                    plane[k] = static_cast<float>(std::min<long>(65535, draw(noise)));
                }
            });
        }
        out.views.push_back(std::move(view));
        // Its PSF in the reference frame: psf_ref(k) = psf_view(R^-1 k).
        out.psfs.push_back(rotateAboutY(psfView, box, -i));
        out.A.push_back(viewMatrix(i, n));
    }
}

std::string demoParameterFile(const demoDataset& data, const std::vector<std::string>& viewFiles,
                              const std::vector<std::string>& psfFiles, float background, bool psfsInViewFrame)
{
    std::string xml = "<?xml version=\"1.0\"?>\n<document>\n";
    for (std::size_t i = 0; i < data.A.size() && i < viewFiles.size() && i < psfFiles.size(); i++) {
        std::string a;
        char num[32];
        for (int k = 0; k < 16; k++) {
            std::snprintf(num, sizeof(num), "%.9g", static_cast<double>(data.A[i][k]));
            a += (k ? " " : "") + std::string(num);
        }
        xml += "  <view imgFilename=\"" + xmlEscape(viewFiles[i]) + "\" psfFilename=\"" + xmlEscape(psfFiles[i]) +
               "\" A=\"" + a + "\"/>\n";
    }
    char bg[32];
    std::snprintf(bg, sizeof(bg), "%.9g", static_cast<double>(background));
    xml += std::string("  <deconvolution ") + (psfsInViewFrame ? "psfFrame=\"view\" " : "") +
           "numIter=\"40\" lambdaTV=\"0.0001\" imBackground=\"" + std::string(bg) + "\" saveAsUINT16=\"1\"/>\n</document>\n";
    return xml;
}

std::string demoChannelName(int c)
{
    static const int wavelengths[] = {488, 561, 640, 405};
    return std::to_string(wavelengths[c % 4] + 1000 * (c / 4));
}

namespace {

// View i's map from its 0-based voxel to the world, in units of the reference voxel, the world
// placed so that the reference frame's voxel 0 sits at world (0, 0, -1): the A of the warp
// (1-based, x and y exchanged) with its frame position p shifted by that origin, p = L v + L 1 + t - 1.
std::array<double, 12> demoWorldMatrix(const std::array<float, 16>& A)
{
    static const int order[3] = {1, 0, 2};
    const double origin[3] = {0.0, 0.0, -1.0};
    std::array<double, 12> W{};
    for (int r = 0; r < 3; ++r) {
        double shift = A[4 * order[r] + 3] - 1.0 + origin[r];
        for (int k = 0; k < 3; ++k) {
            W[4 * r + k] = A[4 * order[r] + order[k]];
            shift += W[4 * r + k];
        }
        W[4 * r + 3] = shift;
    }
    return W;
}

std::string numbers(const double* values, int count)
{
    std::string text;
    char num[32];
    for (int k = 0; k < count; ++k) {
        std::snprintf(num, sizeof(num), "%.9g", values[k]);
        text += (k ? " " : "") + std::string(num);
    }
    return text;
}

}  // namespace

std::string demoBigStitcherProject(const demoDataset& data, int timepoints, int channels)
{
    const int angles = static_cast<int>(data.A.size());
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SpimData version=\"0.2\">\n"
                      "  <BasePath type=\"relative\">.</BasePath>\n  <SequenceDescription>\n"
                      "    <ImageLoader format=\"spimreconstruction.stack.ij\">\n"
                      "      <imagedirectory type=\"relative\">.</imagedirectory>\n"
                      "      <filePattern>spim_TL{t}_Ch{c}_Angle{a}.tif</filePattern>\n"
                      "      <layoutTimepoints>1</layoutTimepoints>\n      <layoutChannels>1</layoutChannels>\n"
                      "      <layoutIlluminations>0</layoutIlluminations>\n      <layoutAngles>1</layoutAngles>\n"
                      "      <layoutTiles>0</layoutTiles>\n    </ImageLoader>\n    <ViewSetups>\n";
    const std::string size = std::to_string(data.viewDims[0]) + " " + std::to_string(data.viewDims[1]) + " " +
                             std::to_string(data.viewDims[2]);
    for (int c = 0; c < channels; ++c)
        for (int a = 0; a < angles; ++a) {
            const int id = c * angles + a;
            xml += "      <ViewSetup>\n        <id>" + std::to_string(id) + "</id>\n        <name>" + std::to_string(id) +
                   "</name>\n        <size>" + size + "</size>\n        <voxelSize>\n          <unit>um</unit>\n"
                   "          <size>1.0 1.0 2.0</size>\n        </voxelSize>\n        <attributes>\n"
                   "          <illumination>0</illumination>\n          <channel>" + std::to_string(c) +
                   "</channel>\n          <tile>0</tile>\n          <angle>" + std::to_string(a) +
                   "</angle>\n        </attributes>\n      </ViewSetup>\n";
        }
    xml += "      <Attributes name=\"illumination\"><Illumination><id>0</id><name>0</name></Illumination></Attributes>\n"
           "      <Attributes name=\"channel\">";
    for (int c = 0; c < channels; ++c)
        xml += "<Channel><id>" + std::to_string(c) + "</id><name>" + demoChannelName(c) + "</name></Channel>";
    xml += "</Attributes>\n      <Attributes name=\"tile\"><Tile><id>0</id><name>0</name></Tile></Attributes>\n"
           "      <Attributes name=\"angle\">";
    for (int a = 0; a < angles; ++a)
        xml += "<Angle><id>" + std::to_string(a) + "</id><name>" + std::to_string(90 * a) + "</name></Angle>";
    xml += "</Attributes>\n    </ViewSetups>\n    <Timepoints type=\"pattern\">\n      <integerpattern>0-" +
           std::to_string(timepoints - 1) + "</integerpattern>\n    </Timepoints>\n  </SequenceDescription>\n"
           "  <ViewRegistrations>\n";
    const double calibration[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0};
    for (int t = 0; t < timepoints; ++t)
        for (int c = 0; c < channels; ++c)
            for (int a = 0; a < angles; ++a) {
                // The world matrix is the registration after the calibration: its z column over 2.
                std::array<double, 12> registration = demoWorldMatrix(data.A[a]);
                for (int r = 0; r < 3; ++r)
                    registration[4 * r + 2] /= 2.0;
                xml += "    <ViewRegistration timepoint=\"" + std::to_string(t) + "\" setup=\"" +
                       std::to_string(c * angles + a) + "\">\n"
                       "      <ViewTransform type=\"affine\">\n        <Name>Rotation and translation</Name>\n"
                       "        <affine>" + numbers(registration.data(), 12) + "</affine>\n      </ViewTransform>\n"
                       "      <ViewTransform type=\"affine\">\n        <Name>calibration</Name>\n"
                       "        <affine>" + numbers(calibration, 12) + "</affine>\n      </ViewTransform>\n"
                       "    </ViewRegistration>\n";
            }
    const double lo[3] = {0, 0, -1};
    const double hi[3] = {static_cast<double>(data.refDims[0] - 1), static_cast<double>(data.refDims[1] - 1),
                          static_cast<double>(data.refDims[2] - 2)};
    xml += "  </ViewRegistrations>\n  <BoundingBoxes>\n    <BoundingBoxDefinition name=\"specimen\">\n"
           "      <min>" + numbers(lo, 3) + "</min>\n      <max>" + numbers(hi, 3) + "</max>\n"
           "    </BoundingBoxDefinition>\n  </BoundingBoxes>\n  <PointSpreadFunctions>\n";
    for (int t = 0; t < timepoints; ++t)
        for (int c = 0; c < channels; ++c)
            for (int a = 0; a < angles; ++a)
                xml += "    <PointSpreadFunction timepoint=\"" + std::to_string(t) + "\" setup=\"" +
                       std::to_string(c * angles + a) + "\"><file type=\"relative\">psf_Angle" +
                       std::to_string(90 * a) + ".tif</file></PointSpreadFunction>\n";
    return xml + "  </PointSpreadFunctions>\n</SpimData>\n";
}

std::string demoBigStitcherFusion(float background)
{
    char bg[32];
    std::snprintf(bg, sizeof(bg), "%.9g", static_cast<double>(background));
    return "<?xml version=\"1.0\"?>\n<document>\n"
           "  <dataset file=\"dataset.xml\" timepoints=\"all\" channels=\"all\"/>\n"
           "  <deconvolution numIter=\"40\" imBackground=\"" + std::string(bg) + "\"/>\n"
           "  <output file=\"fused_t{t}_c{c}.tif\"/>\n</document>\n";
}

demoBeadView makeDemoBeadView(const demoDatasetSettings& s)
{
    demoBeadView out;
    const std::int64_t n[3] = {s.viewX, s.viewY, s.viewX / 2};
    const double sigma[3] = {s.sigmaLateral, s.sigmaLateral, s.sigmaAxial / 2.0};
    auto gaussian = [&](double dx, double dy, double dz) {
        return std::exp(-0.5 * (dx * dx / (sigma[0] * sigma[0]) + dy * dy / (sigma[1] * sigma[1]) +
                                dz * dz / (sigma[2] * sigma[2])));
    };
    std::vector<double> mean(static_cast<std::size_t>(n[0] * n[1] * n[2]), s.background);
    // Beads 12 deviations apart along each axis, 8 from the border.
    std::int64_t apart[3], first[3], count[3];
    for (int d = 0; d < 3; ++d) {
        apart[d] = static_cast<std::int64_t>(std::ceil(12 * sigma[d]));
        first[d] = static_cast<std::int64_t>(std::ceil(8 * sigma[d]));
        count[d] = std::max<std::int64_t>(0, (n[d] - 1 - 2 * first[d]) / apart[d] + 1);
    }
    std::mt19937 rng(s.seed);
    std::uniform_real_distribution<double> jitter(-0.5, 0.5), brightness(0.6, 1.4);
    const double norm = std::pow(2.0 * M_PI, 1.5) * sigma[0] * sigma[1] * sigma[2];
    for (std::int64_t k = 0; k < count[2]; ++k)
        for (std::int64_t j = 0; j < count[1]; ++j)
            for (std::int64_t i = 0; i < count[0]; ++i) {
                const double c[3] = {first[0] + i * apart[0] + jitter(rng), first[1] + j * apart[1] + jitter(rng),
                                     first[2] + k * apart[2] + jitter(rng)};
                const double photons = 2e5 * brightness(rng) / norm;
                std::int64_t lo[3], hi[3];
                for (int d = 0; d < 3; ++d) {
                    lo[d] = std::max<std::int64_t>(0, static_cast<std::int64_t>(c[d] - 6 * sigma[d]));
                    hi[d] = std::min<std::int64_t>(n[d] - 1, static_cast<std::int64_t>(c[d] + 6 * sigma[d]) + 1);
                }
                for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
                    for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
                        for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
                            mean[x + n[0] * (y + n[1] * z)] += photons * gaussian(x - c[0], y - c[1], z - c[2]);
                ++out.beads;
            }
    out.counts.resize(mean.size());
    for (std::size_t v = 0; v < mean.size(); ++v)
        out.counts[v] = static_cast<float>(std::poisson_distribution<std::int64_t>(mean[v])(rng));
    double sum = 0.0;
    for (int d = 0; d < 3; ++d) {
        out.dims[d] = n[d];
        out.psfDims[d] = 2 * static_cast<std::int64_t>(std::ceil(4 * sigma[d])) + 1;
    }
    for (std::int64_t z = 0; z < out.psfDims[2]; ++z)
        for (std::int64_t y = 0; y < out.psfDims[1]; ++y)
            for (std::int64_t x = 0; x < out.psfDims[0]; ++x) {
                out.psf.push_back(static_cast<float>(
                    gaussian(x - out.psfDims[0] / 2, y - out.psfDims[1] / 2, z - out.psfDims[2] / 2)));
                sum += out.psf.back();
            }
    for (float& v : out.psf)
        v = static_cast<float>(v / sum);
    return out;
}
