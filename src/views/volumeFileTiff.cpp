// TIFF volumes through libtiff: one grayscale page per z plane (classic or BigTIFF, striped or
// tiled), with the plane count and voxel size from an ImageJ or a single-image OME description.
// ImageJ stacks too large for classic offsets keep one page whose planes follow each other
// uncompressed; those are read by offset.
#include "backend/error.h"
#include "views/volumeFileFormats.h"
#include "vxs_atomic_file.h"

#include <pugixml.hpp>
#include <tiffio.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tarvane {

namespace {

// libtiff's reports for one open file: errors are kept for the line we throw, warnings (unknown
// private tags of ImageJ and others) are dropped.
struct tiffMessages {
    // Each report replaces the one before, so this holds the latest error; empty means libtiff has
    // reported none since the start or since tiffWriter::finish cleared it.
    std::string lastError;
};

// Called by libtiff while one of its functions runs, with user being the tiffMessages given to
// reportingOptions. Returning non-zero tells libtiff the report is dealt with, so it does not go
// on to its global handler, which would print it.
int keepError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    // A report longer than 511 characters is cut; vsnprintf still ends it with a zero.
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    auto* messages = static_cast<tiffMessages*>(user);
    // The module may be null or empty; then the text stands without a prefix.
    messages->lastError = module && *module ? std::string(module) + ": " + text : std::string(text);
    return 1;
}

// Returning 1 keeps the warning from the global handler as well.
int dropWarning(TIFF*, void*, const char*, const char*, va_list)
{
    return 1;
}

// An open TIFF, closed on every path out, refusals included.
using tiffHandle = std::unique_ptr<TIFF, decltype(&TIFFClose)>;

// Options that route libtiff's reports to messages.
std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> reportingOptions(tiffMessages& messages)
{
    // The options are needed only while the file is being opened, since libtiff copies the
    // handlers into the TIFF. What it copies for messages is a pointer, so messages must outlive
    // the TIFF, its closing included.
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(),
                                                                             TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keepError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), dropWarning, nullptr);
    return options;
}

// What one page stores per pixel.
struct pageSampling {
    // Both stay 0 when the page lacks the tag, because samplingOf reads them without a default.
    std::uint32_t width = 0, height = 0;
    std::uint16_t bitsPerSample = 1, sampleFormat = SAMPLEFORMAT_UINT, samplesPerPixel = 1;
    std::uint32_t imageDepth = 1;

    // Compares everything that decides how large a decoded plane is and how its bytes are read;
    // readPage uses it to hold each page to the first one.
    bool operator==(const pageSampling& o) const
    {
        return width == o.width && height == o.height && bitsPerSample == o.bitsPerSample &&
               sampleFormat == o.sampleFormat && samplesPerPixel == o.samplesPerPixel && imageDepth == o.imageDepth;
    }
};

// Describes the directory libtiff currently stands on, so the caller has to move to the page
// first. TIFFGetField leaves its target alone when a tag is absent; the Defaulted calls fill in
// the TIFF default, such as 1 bit per sample.
pageSampling samplingOf(TIFF* tif)
{
    pageSampling s;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &s.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &s.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &s.bitsPerSample);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &s.sampleFormat);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &s.samplesPerPixel);
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &s.imageDepth);
    return s;
}

// Looks for an exact pair of width and sample format. Pairs outside the table, such as 12-bit
// integers or 16-bit floats, give false and leave type as it was.
bool elementTypeOf(std::uint16_t bits, std::uint16_t sampleFormat, elementType& type)
{
    static const struct {
        std::uint16_t bits, sampleFormat;
        elementType type;
    } kinds[] = {
        {8, SAMPLEFORMAT_UINT, elementType::uint8},      {16, SAMPLEFORMAT_UINT, elementType::uint16},
        {32, SAMPLEFORMAT_UINT, elementType::uint32},    {64, SAMPLEFORMAT_UINT, elementType::uint64},
        {8, SAMPLEFORMAT_INT, elementType::int8},        {16, SAMPLEFORMAT_INT, elementType::int16},
        {32, SAMPLEFORMAT_INT, elementType::int32},      {64, SAMPLEFORMAT_INT, elementType::int64},
        {32, SAMPLEFORMAT_IEEEFP, elementType::float32}, {64, SAMPLEFORMAT_IEEEFP, elementType::float64},
    };
    for (const auto& kind : kinds)
        if (kind.bits == bits && kind.sampleFormat == sampleFormat) {
            type = kind.type;
            return true;
        }
    return false;
}

// The inverse of the table in elementTypeOf: together with 8 * bytesPerElement as the bit count,
// it lets a written file be read back as the same element type. The unsigned types take the
// default branch.
std::uint16_t sampleFormatOf(elementType type)
{
    switch (type) {
    case elementType::float32:
    case elementType::float64: return SAMPLEFORMAT_IEEEFP;
    case elementType::int8:
    case elementType::int16:
    case elementType::int32:
    case elementType::int64: return SAMPLEFORMAT_INT;
    default: return SAMPLEFORMAT_UINT;
    }
}

std::string describeSampling(const pageSampling& s)
{
    return std::to_string(s.width) + " x " + std::to_string(s.height) + ", " + std::to_string(s.samplesPerPixel) +
           " sample(s) of " + std::to_string(s.bitsPerSample) + " bits, sample format " +
           std::to_string(s.sampleFormat);
}

// The "key=value" lines of an ImageJ description.
std::map<std::string, std::string> imageJFields(const std::string& description)
{
    // A key given twice keeps its last value.
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start < description.size()) {
        std::size_t end = description.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text, and start moves
        // past the size, which ends the loop.
        if (end == std::string::npos)
            end = description.size();
        const std::string line = description.substr(start, end - start);
        const std::size_t equals = line.find('=');
        // Lines without "=" are skipped. The key ends at the first "=", so a value may itself
        // contain one.
        if (equals != std::string::npos)
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return fields;
}

// A non-negative whole number or a positive size from description text; false when it is not one.
bool parseCount(const std::string& text, std::uint64_t& count)
{
    // from_chars takes neither leading blanks nor a sign for an unsigned type, and ptr == end
    // demands that the whole text was used: "12" gives 12, while "", "-1", "12x" and a number
    // beyond 64 bits give false. After "12x" count already holds 12, so callers must not use it on
    // false.
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, count);
    return result.ec == std::errc() && result.ptr == end;
}

bool parseSize(const std::string& text, float& size)
{
    // from_chars ignores the locale, so the decimal sign is a point everywhere. "0.5" and "1e-3"
    // pass; "0", negative numbers and "nan" fail the last comparison, which matters because sizes
    // are later inverted as resolutions.
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, size);
    return result.ec == std::errc() && result.ptr == end && size > 0.0f;
}

// Micrometres in one of the length unit named (as ImageJ and OME write them); nothing for "pixel",
// an empty name and units that are no length.
std::optional<float> micrometresPer(const std::string& unit)
{
    static const std::map<std::string, float> units = {
        // ImageJ writes the micro sign escaped ("\\u00B5m"); others write it in UTF-8 or Latin-1.
        {"micron", 1.0f}, {"microns", 1.0f}, {"um", 1.0f}, {"\\u00B5m", 1.0f}, {"\\u00b5m", 1.0f},
        {"\xC2\xB5m", 1.0f}, {"\xCE\xBCm", 1.0f}, {"\xB5m", 1.0f}, {"nm", 1e-3f}, {"mm", 1e3f}};
    // The match is exact, letter case included. An unknown unit is no error: the caller leaves the
    // size as read and does not mark it as stated in micrometres.
    const auto it = units.find(unit);
    if (it == units.end())
        return std::nullopt;
    return it->second;
}

// Element name without a namespace prefix.
const char* localName(const pugi::xml_node& node)
{
    // "ome:Pixels" gives "Pixels", and a name without a colon is returned whole. The pointer leads
    // into the XML document's own text, so it lasts as long as the document does.
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Looks at direct children only and keeps document order, which omePlanes relies on when it takes
// the first TiffData. The nodes are handles into the document and are valid only while it exists.
std::vector<pugi::xml_node> childrenNamed(const pugi::xml_node& parent, const char* name)
{
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element && std::strcmp(localName(child), name) == 0)
            found.push_back(child);
    return found;
}

// The shortest text that reads back as the same value, with a point as decimal sign in every
// locale, so a spacing written here comes back unchanged through parseSize.
template <class number>
std::string formatNumber(number value)
{
    // 32 characters hold any double in this form. to_chars adds no closing zero, so the string is
    // built from the end pointer it returns.
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, result.ptr);
}

// Tiles wider or taller than this, and than the image rounded up to whole tiles of 16, are refused:
// common tile sizes on small images pass, a declared tile far beyond the image costs no memory.
constexpr std::uint32_t largestTileExtent = 4096;

// The constructor settles the layout once: either plane z is page firstPage_ + z, or
// contiguousStart_ is set and plane z lies at a computed byte offset. Reads then follow that
// choice. They share libtiff's current directory, the tile buffer and the last error, so one
// reader serves one read at a time.
class tiffReader : public volumeReader::format {
public:
    // The first page's sampling gives element type and x and y extents, then the description gives
    // the plane count, which must agree with the pages. Any mismatch throws, and members already
    // built are destroyed, which closes the file.
    explicit tiffReader(const std::string& path) : format(path)
    {
        // Opening also reads the first directory, so the tag reads below refer to page 0 until
        // goToPage moves on.
        tif_.reset(TIFFOpenExt(path.c_str(), "r", reportingOptions(messages_).get()));
        if (!tif_)
            failWithLibraryError("it cannot be opened as TIFF");
        struct stat st {};
        if (::fstat(TIFFFileno(tif_.get()), &st) != 0)
            throwReadFailure(path, std::strerror(errno));
        // The bound against which strip, tile and plane positions are checked before their data
        // are read.
        fileBytes_ = static_cast<std::uint64_t>(st.st_size);
        info.format = volumeFormat::tiff;
        // Page 0 stands for the whole volume here; readPage compares each page it reads with this.
        sampling_ = samplingOf(tif_.get());
        if (sampling_.samplesPerPixel != 1)
            throwReadFailure(path, "it holds " + std::to_string(sampling_.samplesPerPixel) +
                                       " samples per pixel (RGB or other colour); only grayscale volumes are read");
        if (sampling_.imageDepth != 1)
            throwReadFailure(path, "its pages hold 3D tiles (image depth " + std::to_string(sampling_.imageDepth) +
                                       "); only one page per plane is read");
        if (!elementTypeOf(sampling_.bitsPerSample, sampling_.sampleFormat, info.type))
            throwReadFailure(path, "it holds " + describeSampling(sampling_) +
                                       "; 8, 16, 32 and 64-bit integers and 32 and 64-bit floats are read");
        info.dims[0] = sampling_.width;
        info.dims[1] = sampling_.height;
        // A resolution is pixels per unit, so its inverse is the pixel size: 4 pixels per unit
        // give 0.25. The unit is still open at this point; the description or statePlainResolution
        // converts the size and sets voxelSizeStated when the unit is known. A missing or zero
        // resolution leaves the size volumeInfo starts with.
        for (int d = 0; d < 2; ++d) {
            float resolution = 0.0f;
            if (TIFFGetField(tif_.get(), d == 0 ? TIFFTAG_XRESOLUTION : TIFFTAG_YRESOLUTION, &resolution) &&
                resolution > 0.0f)
                info.voxelSize[d] = 1.0f / resolution;
        }

        const tdir_t pages = TIFFNumberOfDirectories(tif_.get());
        std::uint64_t planes = pages;
        char* text = nullptr;
        // The text belongs to libtiff's current directory and does not outlast a move to another
        // page, hence the copy.
        const std::string description =
            TIFFGetField(tif_.get(), TIFFTAG_IMAGEDESCRIPTION, &text) && text ? std::string(text) : std::string();
        bool imageJ = false;
        // rfind with position 0 tests only the start of the text, so "ImageJ=" further in does not
        // count. The OME element may stand anywhere, as an XML declaration or comment can come
        // before it.
        if (description.rfind("ImageJ=", 0) == 0) {
            imageJ = true;
            planes = imageJPlanes(description, pages);
        } else if (description.find("<OME") != std::string::npos) {
            planes = omePlanes(description);
        } else {
            statePlainResolution();
        }
        // The count comes from text and may be any 64-bit number; dims[2] holds 32 bits, and a
        // volume without planes has nothing to read.
        if (planes == 0 || planes > UINT32_MAX)
            throwReadFailure(path, "its description gives " + std::to_string(planes) + " planes");
        info.dims[2] = static_cast<std::uint32_t>(planes);
        // A description that gives fewer planes than the pages would leave data unread; more, data
        // that is not there.
        if (std::uint64_t(firstPage_) + planes == pages)
            return;
        // Only an ImageJ file with exactly one page can keep its other planes behind the first:
        // images=5000 with 1 page is examined for that, while images=50 with 49 pages is refused.
        if (imageJ && pages == 1)
            findContiguousPlanes();
        else
            throwReadFailure(path, "its description gives " + std::to_string(planes) + " planes" +
                                       (firstPage_ > 0 ? " from page " + std::to_string(firstPage_) : "") +
                                       " but it holds " + std::to_string(pages) + " pages");
    }

    // Each plane is located and decoded by itself, so asking for several at once saves no work.
    std::uint32_t preferredPlaneCount() const override { return 1; }

    void readStoredPlanes(std::uint32_t z0, std::uint32_t z1, unsigned char* out) override
    {
        // The distance between planes in out, which must have room for z1 - z0 of them.
        const std::uint64_t planeBytes = info.planeElements() * bytesPerElement(info.type);
        for (std::uint32_t z = z0; z < z1; ++z) {
            unsigned char* plane = out + (z - z0) * planeBytes;
            // 0 can mark the paged layout because a plane can't start there: the file's header
            // does.
            if (contiguousStart_ > 0)
                readContiguousPlane(z, planeBytes, plane);
            else
                readPage(z, plane);
        }
    }

private:
    // Adds libtiff's latest report in brackets when there is one. For refusals that follow a
    // failed libtiff call; those decided here call throwReadFailure directly.
    [[noreturn]] void failWithLibraryError(const std::string& what) const
    {
        throwReadFailure(path, messages_.lastError.empty() ? what : what + " (" + messages_.lastError + ")");
    }

    // Planes of an ImageJ stack of one channel and one time point; the description's voxel depth.
    // A stack whose only axis beyond the plane is channels or frames (what a 3-D array saved as an
    // ImageJ file without naming its axes becomes) is read along that axis, with a warning.
    std::uint64_t imageJPlanes(const std::string& description, std::uint64_t pages)
    {
        const std::map<std::string, std::string> fields = imageJFields(description);
        // A missing key gives absent, but a key whose value is no whole number is refused rather
        // than replaced by it.
        auto count = [&](const char* key, std::uint64_t absent) {
            const auto it = fields.find(key);
            std::uint64_t n = absent;
            if (it != fields.end() && !parseCount(it->second, n))
                throwReadFailure(path, std::string("its ImageJ description has ") + key + "=" + it->second);
            return n;
        };
        const std::uint64_t channels = count("channels", 1), frames = count("frames", 1), slices = count("slices", 1);
        const auto spacing = fields.find("spacing");
        // On success this overwrites the depth in place; it has to come before the unit is applied
        // below, which scales all three sizes.
        if (spacing != fields.end() && !parseSize(spacing->second, info.voxelSize[2]))
            throwReadFailure(path, "its ImageJ description has spacing=" + spacing->second);
        // ImageJ's sizes are in the description's unit; without one (or "pixel") they state nothing.
        const auto unit = fields.find("unit");
        if (const std::optional<float> micrometres =
                unit != fields.end() ? micrometresPer(unit->second) : std::nullopt) {
            // x and y already hold 1 / resolution and z the spacing, all in the description's
            // unit. With unit=mm, a resolution of 2 pixels per mm became 0.5 and now becomes 500
            // micrometres.
            info.voxelSizeStated = true;
            for (float& size : info.voxelSize)
                size *= *micrometres;
        }
        // Each comparison adds 0 or 1. channels=3 with slices=20 gives 2 and is refused, as the
        // order of the planes would mix two axes; frames=30 alone gives 1 and goes on.
        const int extraAxes = (channels > 1) + (frames > 1) + (slices > 1);
        if (extraAxes > 1)
            throwReadFailure(path, "it is an ImageJ hyperstack with channels=" + std::to_string(channels) +
                                       ", slices=" + std::to_string(slices) + " and frames=" +
                                       std::to_string(frames) +
                                       "; only stacks of one channel and one time point are read");
        // slices comes first, then images, then the number of pages. A description with just
        // images=40 gives 40 planes.
        std::uint64_t planes = count("slices", count("images", pages));
        // At most one axis exceeds 1 here, so when it is channels or frames, the larger of the two
        // is its length and replaces the count from above.
        if (channels > 1 || frames > 1) {
            const char* axis = channels > 1 ? "channels" : "frames";
            planes = std::max(channels, frames);
            tarvane::warn(tarvane::textOf(path, ": its ImageJ description gives ", planes, " ", axis,
                                          " and no z planes; the ", axis, " are read as z planes"));
        }
        // A missing images agrees with whatever was found; slices=30 with images=60 contradicts
        // itself and is refused.
        const std::uint64_t images = count("images", planes);
        if (images != planes)
            throwReadFailure(path, "its ImageJ description gives images=" + std::to_string(images) + " but " +
                                       std::to_string(planes) + " planes");
        return planes;
    }

    // Planes of a single-image, single-channel, single-time-point OME description; its physical
    // sizes and the page of its first plane.
    std::uint64_t omePlanes(const std::string& description)
    {
        // Owns all nodes used below; what is kept from them is copied into info and firstPage_
        // before it goes.
        pugi::xml_document document;
        const pugi::xml_parse_result parsed = document.load_string(description.c_str());
        if (!parsed)
            throwReadFailure(path, std::string("its OME description is not valid XML: ") + parsed.description());
        const std::vector<pugi::xml_node> roots = childrenNamed(document, "OME");
        // Without an OME root the empty list is passed on, so the refusal below reports 0 images
        // instead of roots[0] being touched.
        const std::vector<pugi::xml_node> images = roots.empty() ? roots : childrenNamed(roots[0], "Image");
        if (images.size() != 1)
            throwReadFailure(path, "its OME description holds " + std::to_string(images.size()) +
                                       " images; only files of one image are read");
        const std::vector<pugi::xml_node> pixels = childrenNamed(images[0], "Pixels");
        if (pixels.size() != 1)
            throwReadFailure(path, "its OME image has " + std::to_string(pixels.size()) + " Pixels elements");
        const pugi::xml_node p = pixels[0];
        // A missing attribute counts as 1, which suits SizeC, SizeT and SizeZ. A missing SizeX or
        // SizeY thereby fails the comparison below unless the page really is 1 pixel wide or high.
        auto count = [&](const char* key) {
            std::uint64_t n = 1;
            const pugi::xml_attribute a = p.attribute(key);
            if (a && !parseCount(a.value(), n))
                throwReadFailure(path, std::string("its OME description has ") + key + "=\"" + a.value() + "\"");
            return n;
        };
        // Compared with the extents taken from page 0, which are the ones used for reading.
        if (count("SizeX") != info.dims[0] || count("SizeY") != info.dims[1])
            throwReadFailure(path, "its OME description gives other plane extents than its first page");
        const std::uint64_t channels = count("SizeC"), timePoints = count("SizeT");
        if (channels != 1 || timePoints != 1)
            throwReadFailure(path, "its OME image has SizeC=" + std::to_string(channels) + " and SizeT=" +
                                       std::to_string(timePoints) +
                                       "; only images of one channel and one time point are read");
        static const char* const physicalSizes[3] = {"PhysicalSizeX", "PhysicalSizeY", "PhysicalSizeZ"};
        // Each axis carries its own unit. A physical size replaces the value from the resolution
        // tags; an axis without the attribute keeps that value.
        for (int d = 0; d < 3; ++d) {
            const pugi::xml_attribute a = p.attribute(physicalSizes[d]);
            if (a && !parseSize(a.value(), info.voxelSize[d]))
                throwReadFailure(path, std::string("its OME description has ") + physicalSizes[d] + "=\"" +
                                           a.value() + "\"");
            // OME's sizes are in micrometres unless their unit attribute says otherwise.
            const pugi::xml_attribute unit = p.attribute((std::string(physicalSizes[d]) + "Unit").c_str());
            // No unit attribute means a factor of 1; a unit outside the table gives nothing, and
            // the size stays as written without being marked as stated.
            const std::optional<float> micrometres = unit ? micrometresPer(unit.value()) : 1.0f;
            if (a && micrometres) {
                // For example, 250 with unit nm becomes 0.25 micrometres.
                info.voxelSize[d] *= *micrometres;
                info.voxelSizeStated = true;
            }
        }
        const std::vector<pugi::xml_node> tiffData = childrenNamed(p, "TiffData");
        // The first TiffData element names the page of the first plane, 0 when it has no IFD. The
        // constructor then wants the planes to reach exactly the last page: IFD 2 with SizeZ 10
        // needs a file of 12 pages.
        if (!tiffData.empty())
            firstPage_ = tiffData[0].attribute("IFD").as_uint(0);
        return count("SizeZ");
    }

    // A TIFF of neither ImageJ nor OME states its voxel size by a resolution in pixels per
    // centimetre; one per inch is left as read and states nothing (writers put 72 dpi everywhere).
    void statePlainResolution()
    {
        // Read without the TIFF default on purpose of the test below: a file lacking the tag
        // returns here and states nothing.
        std::uint16_t unit = RESUNIT_NONE;
        if (!TIFFGetField(tif_.get(), TIFFTAG_RESOLUTIONUNIT, &unit) || unit != RESUNIT_CENTIMETER)
            return;
        // Both resolutions are read before either size is changed, so a file with only one of them
        // keeps its sizes untouched.
        float resolution[2] = {0.0f, 0.0f};
        for (int d = 0; d < 2; ++d)
            if (!TIFFGetField(tif_.get(), d == 0 ? TIFFTAG_XRESOLUTION : TIFFTAG_YRESOLUTION, &resolution[d]) ||
                !(resolution[d] > 0.0f))
                return;
        // A centimetre is 1e4 micrometres: 20000 pixels per centimetre give 0.5 micrometres.
        for (int d = 0; d < 2; ++d)
            info.voxelSize[d] = 1e4f / resolution[d];
        info.voxelSizeStated = true;
    }

    // ImageJ's layout for stacks past classic TIFF offsets: one page, whose uncompressed strips
    // hold the first plane, and every further plane right after it.
    void findContiguousPlanes()
    {
        TIFF* tif = tif_.get();
        const std::uint64_t planeBytes = info.planeElements() * bytesPerElement(info.type);
        std::uint16_t compression = COMPRESSION_NONE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        // A tiled page counts as 0 strips and thereby fails the test for a contiguous layout.
        const std::uint32_t strips = TIFFIsTiled(tif) ? 0 : TIFFNumberOfStrips(tif);
        bool contiguous = compression == COMPRESSION_NONE && strips > 0;
        const std::uint64_t start = contiguous ? TIFFGetStrileOffset(tif, 0) : 0;
        std::uint64_t end = start;
        // Each strip must start at the byte where the one before it ended; the first gap ends the
        // loop. The strips may be many, as long as they form one run.
        for (std::uint32_t s = 0; contiguous && s < strips; ++s) {
            contiguous = TIFFGetStrileOffset(tif, s) == end;
            end += TIFFGetStrileByteCount(tif, s);
        }
        // The run must be exactly one plane long, and all planes must fit between start and the
        // end of the file. For 1000 x 1000 pixels of 16 bits and 5 planes that is a run of 2000000
        // bytes and 10000000 bytes from start. The min makes the room 0 when start lies past the
        // end, where the unsigned subtraction would wrap to a huge number.
        if (!contiguous || end - start != planeBytes || start == 0 ||
            planeBytes * info.dims[2] > fileBytes_ - std::min(start, fileBytes_))
            throwReadFailure(path, "its ImageJ description gives " + std::to_string(info.dims[2]) +
                                       " planes but it holds one page, not followed by the other planes "
                                       "uncompressed");
        // From here on readStoredPlanes reads by offset and leaves the directories alone.
        contiguousStart_ = start;
    }

    // Plane z starts z * planeBytes after the first plane. The bytes bypass libtiff, so this
    // method also does what libtiff otherwise does on decoding: putting them in native byte order.
    void readContiguousPlane(std::uint32_t z, std::uint64_t planeBytes, unsigned char* plane)
    {
        const int fd = TIFFFileno(tif_.get());
        std::uint64_t done = 0;
        while (done < planeBytes) {
            // pread may deliver less than asked for, hence the loop. It takes its own offset and
            // does not move the descriptor's position, which libtiff uses too.
            const ssize_t got = ::pread(fd, plane + done, planeBytes - done,
                                        static_cast<off_t>(contiguousStart_ + z * planeBytes + done));
            // 0 means the end of the file and sets no errno; without this case the loop would not
            // end.
            if (got <= 0)
                throwReadFailure(path, "plane " + std::to_string(z) + ": " +
                                           (got < 0 ? std::strerror(errno) : "the file ends inside it"));
            done += static_cast<std::uint64_t>(got);
        }
        if (!TIFFIsByteSwapped(tif_.get()))
            return;
        const std::uint64_t n = info.planeElements();
        // Swapping depends on the element's width alone, so signed integers and floats go through
        // the unsigned routines. Single bytes have no order and need nothing.
        switch (bytesPerElement(info.type)) {
        case 2: TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(plane), static_cast<tmsize_t>(n)); break;
        case 4: TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(plane), static_cast<tmsize_t>(n)); break;
        case 8: TIFFSwabArrayOfLong8(reinterpret_cast<std::uint64_t*>(plane), static_cast<tmsize_t>(n)); break;
        default: break;
        }
    }

    // The page of a plane: the next directory read on from the current one (planes are asked in
    // order, so a whole stack costs one pass over the directories), any other found from the start.
    void goToPage(tdir_t page)
    {
        TIFF* tif = tif_.get();
        const tdir_t current = TIFFCurrentDirectory(tif);
        if (current == page)
            return;
        // From page 4, page 5 is reached by following the link to the next directory; page 9 or
        // page 2 goes through TIFFSetDirectory.
        const bool found = page == current + 1 ? TIFFReadDirectory(tif) == 1 : TIFFSetDirectory(tif, page) == 1;
        // The position is checked as well as the result, so that a plane is not filled from
        // another page.
        if (!found || TIFFCurrentDirectory(tif) != page)
            failWithLibraryError("page " + std::to_string(page) + " cannot be found");
    }

    // The order counts: move to the page, compare its sampling, check where its data lie, and only
    // then decode into the caller's memory.
    void readPage(std::uint32_t z, unsigned char* plane)
    {
        // The sum stays below the page count for every z inside the volume, because the
        // constructor accepted only firstPage_ + planes == pages.
        const tdir_t page = firstPage_ + z;
        goToPage(page);
        TIFF* tif = tif_.get();
        const pageSampling sampling = samplingOf(tif);
        // Room and row length follow from the first page; a wider or deeper page would be decoded
        // to wrong places or past the end of plane.
        if (!(sampling == sampling_))
            throwReadFailure(path, "page " + std::to_string(page) + " holds " + describeSampling(sampling) +
                                       ", the first page " + describeSampling(sampling_));
        checkDataInsideFile(page);
        const std::uint64_t rowBytes = std::uint64_t(sampling.width) * bytesPerElement(info.type);
        if (TIFFIsTiled(tif))
            readTiles(page, rowBytes, plane);
        else
            readStrips(page, rowBytes, plane);
    }

    // Data at offset 0 would be the header read as pixels; beyond the end, data that is not there.
    void checkDataInsideFile(tdir_t page) const
    {
        TIFF* tif = tif_.get();
        const char* kind = TIFFIsTiled(tif) ? "tile " : "strip ";
        // For a compressed page these are the sizes as stored, so the check is about the file and
        // not about the decoded plane.
        const std::uint32_t striles = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        for (std::uint32_t s = 0; s < striles; ++s) {
            const std::uint64_t offset = TIFFGetStrileOffset(tif, s), bytes = TIFFGetStrileByteCount(tif, s);
            // Written as a subtraction after offset is known to be inside, because offset + bytes
            // could wrap around. In a file of 1000 bytes, offset 900 with 100 bytes passes and
            // with 101 is refused.
            if (offset == 0 || offset > fileBytes_ || bytes > fileBytes_ - offset)
                throwReadFailure(path, kind + std::to_string(s) + " of page " + std::to_string(page) +
                                           " lies outside the file (offset " + std::to_string(offset) + ", " +
                                           std::to_string(bytes) + " bytes, file of " +
                                           std::to_string(fileBytes_) + " bytes)");
        }
    }

    // Strips span the full width, so they decode straight into their place in plane without a
    // buffer between.
    void readStrips(tdir_t page, std::uint64_t rowBytes, unsigned char* plane)
    {
        TIFF* tif = tif_.get();
        std::uint32_t rowsPerStrip = sampling_.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        // The TIFF default for a missing tag is the largest 32-bit number, meaning one strip for
        // the whole image, so the value is cut to the height. Raising 0 to 1 keeps the strips
        // advancing.
        rowsPerStrip = std::min(std::max<std::uint32_t>(rowsPerStrip, 1), sampling_.height);
        const std::uint32_t strips = TIFFNumberOfStrips(tif);
        for (std::uint32_t s = 0; s < strips; ++s) {
            const std::uint64_t firstRow = std::uint64_t(s) * rowsPerStrip;
            // Strips beyond the last image row have no place in plane and are left out.
            if (firstRow >= sampling_.height)
                break;
            // The last strip may be shorter: 100 rows at 32 per strip start at 0, 32, 64 and 96,
            // and the last has 4. Asking for just these rows keeps the decoder inside plane.
            const std::uint64_t rows = std::min<std::uint64_t>(rowsPerStrip, sampling_.height - firstRow);
            if (TIFFReadEncodedStrip(tif, s, plane + firstRow * rowBytes, static_cast<tmsize_t>(rows * rowBytes)) < 0)
                failWithLibraryError("strip " + std::to_string(s) + " of page " + std::to_string(page) +
                                     " cannot be decoded");
        }
    }

    // Each tile decoded only as far as the image's rows reach into it.
    void readTiles(tdir_t page, std::uint64_t rowBytes, unsigned char* plane)
    {
        TIFF* tif = tif_.get();
        std::uint32_t tileWidth = 0, tileHeight = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
        // A tile of 8192 passes for an image 8190 wide, which rounds up to 8192, but not for one
        // 100 wide, which rounds up to 112. The 64-bit sum keeps + 15 from wrapping.
        auto tooLarge = [](std::uint32_t tile, std::uint32_t image) {
            return tile > largestTileExtent && tile > (std::uint64_t(image) + 15) / 16 * 16;
        };
        // Zero, which is also what a missing tag leaves, has to be refused before the loops below,
        // as they advance by the tile's extents.
        if (tileWidth == 0 || tileHeight == 0 || tooLarge(tileWidth, sampling_.width) ||
            tooLarge(tileHeight, sampling_.height))
            throwReadFailure(path, "page " + std::to_string(page) + " has tiles of " + std::to_string(tileWidth) +
                                       " x " + std::to_string(tileHeight) + " for an image of " +
                                       std::to_string(sampling_.width) + " x " + std::to_string(sampling_.height));
        const std::uint64_t element = bytesPerElement(info.type);
        const std::uint64_t tileRowBytes = tileWidth * element;
        // The buffer keeps full tile rows but no more of them than the image has, so a tall tile
        // on a low image needs little memory.
        const std::uint64_t tileBytes = std::min(tileHeight, sampling_.height) * tileRowBytes;
        // The buffer is kept between tiles and pages and replaced only by a larger one. Tile
        // extents are not part of pageSampling and may differ from page to page, so the need is
        // worked out for each page.
        if (tileBytes > tileBufferBytes_) {
            tile_ = allocateHostArray<unsigned char>(tileBytes, "a tile of a TIFF page");
            tileBufferBytes_ = tileBytes;
        }
        for (std::uint32_t y = 0; y < sampling_.height; y += tileHeight)
            for (std::uint32_t x = 0; x < sampling_.width; x += tileWidth) {
                // The tile that contains pixel (x, y), at depth 0 and sample 0, since the
                // constructor admits just one of each.
                const std::uint32_t index = TIFFComputeTile(tif, x, y, 0, 0);
                const std::uint32_t rows = std::min(tileHeight, sampling_.height - y);
                if (TIFFReadEncodedTile(tif, index, tile_.get(), static_cast<tmsize_t>(rows * tileRowBytes)) < 0)
                    failWithLibraryError("tile " + std::to_string(index) + " of page " + std::to_string(page) +
                                         " cannot be decoded");
                // Tiles at the right edge reach past the image: at width 300 with tiles of 256,
                // the second column contributes 44 elements per row and the rest is padding.
                const std::uint64_t bytes = std::min(tileWidth, sampling_.width - x) * element;
                // Rows are copied one at a time because they lie tileRowBytes apart in the tile
                // and rowBytes apart in the plane.
                for (std::uint32_t r = 0; r < rows; ++r)
                    std::memcpy(plane + (y + r) * rowBytes + x * element, tile_.get() + r * tileRowBytes, bytes);
            }
    }

    // Declared before tif_ and so destroyed after it: closing may still report an error through
    // the pointer libtiff holds.
    tiffMessages messages_;
    tiffHandle tif_{nullptr, TIFFClose};
    std::uint64_t fileBytes_ = 0;
    pageSampling sampling_;
    // Page of plane 0; stays 0 unless an OME description names another.
    tdir_t firstPage_ = 0;
    // Byte where the first plane starts in ImageJ's one-page layout; 0 for one page per plane.
    std::uint64_t contiguousStart_ = 0;
    std::unique_ptr<unsigned char[]> tile_;
    // Size of tile_ in bytes, 0 while there is none.
    std::uint64_t tileBufferBytes_ = 0;
};

// Strips of about this many bytes in a compressed file: little held per strip while compressing.
constexpr std::uint64_t stripBytes = std::uint64_t(1) << 20;

// libtiff on the descriptor of an atomic temporary, which stays open for the commit.
tsize_t readDescriptor(thandle_t fd, tdata_t buffer, tsize_t size)
{
    // The handle carries the descriptor's number itself, not a pointer to anything. Reading is
    // needed in a writer too, because writePage has libtiff read back the directories written
    // earlier.
    return ::read(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), buffer, static_cast<std::size_t>(size));
}

tsize_t writeDescriptor(thandle_t fd, tdata_t buffer, tsize_t size)
{
    // A short or failed write is passed on as it is; libtiff compares the count with what it asked
    // for.
    return ::write(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), buffer, static_cast<std::size_t>(size));
}

toff_t seekDescriptor(thandle_t fd, toff_t offset, int whence)
{
    // A failed lseek gives -1, which becomes the largest toff_t.
    return static_cast<toff_t>(
        ::lseek(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), static_cast<off_t>(offset), whence));
}

// TIFFClose calls this in place of closing. The descriptor belongs to file_, which still needs it
// for the commit, so it is left open and success is reported.
int keepDescriptorOpen(thandle_t)
{
    return 0;
}

// Serves libtiff as its size callback and writePage for finding the end of the data.
toff_t descriptorSize(thandle_t fd)
{
    struct stat st {};
    return ::fstat(static_cast<int>(reinterpret_cast<std::intptr_t>(fd)), &st) == 0 ? static_cast<toff_t>(st.st_size)
                                                                                    : 0;
}

// 0 tells libtiff that the file is not mapped, so it uses the read and seek functions above.
int mapNothing(thandle_t, tdata_t*, toff_t*)
{
    return 0;
}

// Has nothing to undo, since mapNothing maps nothing.
void unmapNothing(thandle_t, tdata_t, toff_t) {}

// Every directory is written first, then the planes in z order: an uncompressed stack's planes
// follow each other as one run of bytes (one strip per plane), which is how ImageJ reads a stack
// whose description gives images=N, whatever the directories say. Compressed stacks, which ImageJ
// reads page by page, are cut into strips. An uncompressed stack past classic offsets is written
// as ImageJ writes it: one directory, then every plane; a compressed one, or one whose single
// plane is past them, as BigTIFF.
class tiffWriter : public volumeWriter::format {
public:
    // When this returns, the file already holds every directory, without the positions of the
    // pixel data; storePlanes supplies the data in z order and finish completes the file.
    tiffWriter(const std::string& path, const volumeInfo& layout, volumeCompression compression,
               const std::optional<linearScaling>& scaling, std::uint64_t classicBytes)
        : path_(path), layout_(layout)
    {
        // Refused before the file is opened, so no temporary is created for it.
        if (compression == volumeCompression::bzip2)
            throwWriteFailure(path, "TIFF has no bzip2 compression; use zlib or none");
        compression_ = compression == volumeCompression::zlib ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE;
        if (!file_.open(path))
            throwWriteFailure(path, std::strerror(errno));
        // Counts uncompressed pixel bytes, as compressed sizes are not known yet. Planes of 2048 x
        // 2048 at 16 bits take 8388608 bytes: 476 of them make 3992977408 and stay classic; 477
        // make 4001366016 and become the one-page layout, or BigTIFF when compressed.
        const std::uint64_t bytes = planeBytes() * layout.dims[2];
        const bool classic = bytes <= classicBytes;
        // The one directory describes just the first plane, so that plane alone has to fit classic
        // offsets; the others are found by their distance from it.
        onePage_ = !classic && compression_ == COMPRESSION_NONE && planeBytes() <= classicBytes;
        // "w" writes classic TIFF and "w8" BigTIFF. The path serves libtiff as a name for its
        // messages; the bytes go through the descriptor of file_.
        tif_.reset(TIFFClientOpenExt(file_.temporaryPath().c_str(), classic || onePage_ ? "w" : "w8",
                                     reinterpret_cast<thandle_t>(std::intptr_t(fileno(file_.file()))),
                                     readDescriptor, writeDescriptor, seekDescriptor, keepDescriptorOpen,
                                     descriptorSize, mapNothing, unmapNothing,
                                     reportingOptions(messages_).get()));
        if (!tif_)
            fail("it cannot be created");
        // images and slices carry the same number, which imageJPlanes insists on when the file is
        // read back. "unit=pixel" makes the reader treat the sizes as not stated.
        std::string description = "ImageJ=1.11a\nimages=" + std::to_string(layout.dims[2]) + "\nslices=" +
                                  std::to_string(layout.dims[2]) +
                                  (layout.voxelSizeStated ? "\nunit=micron" : "\nunit=pixel") + "\nspacing=" +
                                  formatNumber(layout.voxelSize[2]) + "\nloop=false\n";
        // ImageJ places voxel p at (p - origin) * voxel size.
        const char* const originKey[3] = {"xorigin", "yorigin", "zorigin"};
        // Voxel 0 lies at -origin voxel sizes, hence the sign: a worldOrigin of -12.5 is written
        // as xorigin=12.5. An origin of 0 needs no line.
        for (int d = 0; d < 3; ++d)
            if (layout.worldOrigin[d] != 0.0)
                description += std::string(originKey[d]) + "=" + formatNumber(-layout.worldOrigin[d]) + "\n";
        // ImageJ's calibration function 0 is the straight line c0 + c1 * stored. With Imin 10,
        // Imax 110 and scale 200, c1 is 0.5, so stored 0 shows as 10 and stored 200 as 110. The
        // difference is taken in double to lose no digits of float limits.
        if (scaling)
            description += "cf=0\nc0=" + formatNumber(scaling->Imin) + "\nc1=" +
                           formatNumber((double(scaling->Imax) - double(scaling->Imin)) / double(scaling->scale)) +
                           "\nvunit=intensity\n";
        const std::uint64_t rowBytes = std::uint64_t(layout.dims[0]) * bytesPerElement(layout.type);
        // Uncompressed, one strip holds the whole plane, which makes its bytes one run.
        // Compressed, rows of 4096 bytes give 1048576 / 4096 = 256 rows per strip; a row longer
        // than stripBytes gives 0, which the clamp raises to 1.
        rowsPerStrip_ = compression_ == COMPRESSION_NONE
                            ? layout.dims[1]
                            : static_cast<std::uint32_t>(std::clamp<std::uint64_t>(stripBytes / rowBytes, 1,
                                                                                    layout.dims[1]));
        const std::uint32_t pages = onePage_ ? 1 : layout.dims[2];
        for (std::uint32_t page = 0; page < pages; ++page) {
            // TIFFWriteDirectory below leaves libtiff with a fresh, empty directory, so the tags
            // are set again for each page. The description goes on the first page, where readers
            // look for it.
            setPageTags(page == 0 ? description.c_str() : nullptr);
            // The order is the one libtiff requires: defer the strip offsets and sizes, let
            // TIFFWriteCheck set up the strip arrays, then write the directory. writePage fills in
            // the deferred values once the data are there.
            if (!TIFFDeferStrileArrayWriting(tif_.get()) || !TIFFWriteCheck(tif_.get(), 0, "tiffWriter") ||
                !TIFFWriteDirectory(tif_.get()))
                fail("writing the directory of plane " + std::to_string(page) + " failed");
        }
    }

    // A buffer of our own: libtiff may change the bytes it is given (byte order, predictors).
    unsigned char* planeRoom(std::uint32_t count) override
    {
        // Resizing may move the buffer, so a pointer from an earlier call is no longer valid.
        // storePlanes reads from the start of this buffer and must not be given a larger count
        // than was asked for here.
        planes_.resize(planeBytes() * count);
        return planes_.data();
    }

    void storePlanes(std::uint32_t count) override
    {
        // k counts within this batch, planesWritten_ over the whole volume; both advance together,
        // so batches of any size continue where the last one stopped.
        for (std::uint32_t k = 0; k < count; ++k, ++planesWritten_) {
            const unsigned char* plane = planes_.data() + k * planeBytes();
            // In the one-page layout the first plane still goes through writePage, which records
            // its strip in the directory and sets appendAt_ for the planes after it.
            if (onePage_ && planesWritten_ > 0)
                appendPlane(plane);
            else
                writePage(plane);
        }
    }

    void finish() override
    {
        // TIFFClose returns nothing, so a report is the only sign that it failed; clearing the old
        // one first makes sure that what is found afterwards came from closing.
        messages_.lastError.clear();
        // Closing may still write through the descriptor, so it has to come before the commit
        // gives the file its final name.
        tif_.reset();
        if (!messages_.lastError.empty())
            fail("closing it failed");
        if (!file_.commit())
            throwWriteFailure(path_, std::strerror(errno));
    }

private:
    [[noreturn]] void fail(const std::string& what) const
    {
        throwWriteFailure(path_, messages_.lastError.empty() ? what : what + " (" + messages_.lastError + ")");
    }

    std::uint64_t planeBytes() const { return layout_.planeElements() * bytesPerElement(layout_.type); }

    // Fills libtiff's current directory, which must be a new one; null for description leaves that
    // tag out.
    void setPageTags(const char* description)
    {
        TIFF* tif = tif_.get();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout_.dims[0]);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout_.dims[1]);
        // TIFFSetField takes variable arguments and cannot convert them, so each has to be passed
        // in the type libtiff expects for the tag.
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(8 * bytesPerElement(layout_.type)));
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, sampleFormatOf(layout_.type));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(1));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression_);
        // The same number steps the rows in writePage; the two must agree for strips to land on
        // their rows.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip_);
        // ImageJ reads the pixel size as 1 / resolution in the description's unit.
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE);
        // A voxel size of 0.25 is stored as 4 pixels per unit, and the reader inverts it again.
        // The sizes must not be 0.
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0f / layout_.voxelSize[0]);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0f / layout_.voxelSize[1]);
        if (description)
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description);
    }

    // The data of the next directory, in order: its directory was written without them.
    void writePage(const unsigned char* plane)
    {
        TIFF* tif = tif_.get();
        const std::string failed = "writing plane " + std::to_string(planesWritten_) + " failed";
        // Returns to the first directory for plane 0 and then follows the chain one directory at a
        // time, which is why planes can be stored in z order only.
        if (!(planesWritten_ == 0 ? TIFFSetDirectory(tif, 0) : TIFFReadDirectory(tif)))
            fail(failed);
        const std::uint64_t rowBytes = std::uint64_t(layout_.dims[0]) * bytesPerElement(layout_.type);
        for (std::uint32_t row = 0, strip = 0; row < layout_.dims[1]; row += rowsPerStrip_, ++strip) {
            // The last strip takes what is left: 1000 rows at 256 per strip give three full strips
            // and one of 232.
            const std::uint64_t rows = std::min(rowsPerStrip_, layout_.dims[1] - row);
            if (TIFFWriteEncodedStrip(tif, strip, const_cast<unsigned char*>(plane) + row * rowBytes,
                                      static_cast<tmsize_t>(rows * rowBytes)) < 0)
                fail(failed);
        }
        // Writes the offsets and sizes that were deferred in the constructor; without them the
        // directory would lead to no data.
        if (!TIFFForceStrileArrayWriting(tif))
            fail(failed);
        // In the one-page layout the plane is a single strip at the end of the file, so the file's
        // size is where the next plane belongs.
        appendAt_ = descriptorSize(reinterpret_cast<thandle_t>(std::intptr_t(fileno(file_.file()))));
    }

    // A plane after the first of the one-page layout, right after the one before.
    void appendPlane(const unsigned char* plane)
    {
        const int fd = fileno(file_.file());
        // pwrite may store less than asked for; done and appendAt_ advance by what was stored, so
        // appendAt_ ends up at the start of the following plane. The descriptor's position, which
        // libtiff uses, is not moved.
        for (std::uint64_t done = 0; done < planeBytes();) {
            const ssize_t put = ::pwrite(fd, plane + done, planeBytes() - done, static_cast<off_t>(appendAt_));
            if (put < 0)
                throwWriteFailure(path_, "writing plane " + std::to_string(planesWritten_) +
                                             " failed: " + std::strerror(errno));
            done += static_cast<std::uint64_t>(put);
            appendAt_ += static_cast<std::uint64_t>(put);
        }
    }

    std::string path_;
    volumeInfo layout_;
    // Holds the temporary and its descriptor; the file gets its final name when finish commits it.
    vxs_atomicFile file_;
    std::uint16_t compression_ = COMPRESSION_NONE;
    // True when one directory is followed by all planes uncompressed; settled in the constructor,
    // before anything is written.
    bool onePage_ = false;
    std::uint32_t rowsPerStrip_ = 1;
    // libtiff keeps a pointer to this, so it stands before tif_ and outlives it.
    tiffMessages messages_;
    // Declared after the file: closed before the file is committed or discarded.
    tiffHandle tif_{nullptr, TIFFClose};
    // The batch between planeRoom and storePlanes, as stored elements in native byte order.
    std::vector<unsigned char> planes_;
    std::uint32_t planesWritten_ = 0;
    // Byte offset for the next plane of the one-page layout; meaningful once writePage has stored
    // plane 0.
    std::uint64_t appendAt_ = 0;
};

}  // namespace

// All checks of the description and page count happen here; the pages after the first are compared
// when they are read.
std::unique_ptr<volumeReader::format> openTiffReader(const std::string& path)
{
    return std::make_unique<tiffReader>(path);
}

std::unique_ptr<volumeWriter::format> createTiffWriter(const std::string& path, const volumeInfo& layout,
                                                       volumeCompression compression,
                                                       const std::optional<linearScaling>& scaling,
                                                       std::uint64_t classicBytes)
{
    // A smaller classicBytes moves the limit for both choices in the constructor, classic or not
    // and one page or BigTIFF.
    return std::make_unique<tiffWriter>(path, layout, compression, scaling, classicBytes);
}

}  // namespace tarvane
