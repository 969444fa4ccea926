/*
 * Turns a dataset element into the per-view lists of a run's parameters. Both entry points go
 * through fillViews, which reads the selection, checks the output name against the number of
 * selected pairs, settles on one pair and appends an entry per view with its images, PSFs and
 * registration. readDatasetViews runs it with messages on the caller's parameters, while
 * datasetSeriesOf runs it silently on parameters of its own to learn the pairs. The name helpers
 * tell apart one file per pair from one shared volume and build the names for both cases.
 */
#include "plan/datasetViews.h"

#include "backend/error.h"
#include "dataset/bigStitcherDataset.h"
#include "plan/settingText.h"
#include "xmlDocumentReader.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

namespace {

// Attributes that pass without a warning, and the candidates for the suggested name. One newly
// read in selectionOf has to be added here as well, or it would take effect and still be reported
// as ignored.
const std::vector<std::string> datasetAttributes = {"file", "timepoints", "channels", "angles", "illuminations"};

tarvane::datasetSelection selectionOf(const xmlElement& dataset)
{
    tarvane::datasetSelection s;
    // An absent attribute leaves its ids untouched, at the default of a new datasetSelection.
    auto read = [&](const char* name, std::optional<std::set<int>>& ids) {
        if (const std::optional<std::string> text = dataset.attribute(name))
            ids = tarvane::parseIdSelection(*text, std::string("dataset attribute ") + name);
    };
    read("timepoints", s.timepoints);
    read("channels", s.channels);
    read("angles", s.angles);
    // The word fuse stands in place of an id list, so it is caught before the parser sees it;
    // s.illuminations then keeps its default.
    if (const std::optional<std::string> text = dataset.attribute("illuminations"); text && *text == "fuse")
        s.fuseIlluminations = true;
    else
        read("illuminations", s.illuminations);
    return s;
}

// announce: print the views found.
void fillViews(const xmlElement& document, const std::string& paramFilePath, runParameters& p, bool announce)
{
    const xmlElement dataset = document.child("dataset", 0);
    // A misspelt selection (timepoint="0") would silently select everything.
    for (const std::string& name : dataset.attributeNames())
        if (std::none_of(datasetAttributes.begin(), datasetAttributes.end(),
                         [&](const std::string& known) { return xmlNameEquals(name.c_str(), known.c_str()); }) &&
            announce)
            tarvane::warn(tarvane::textOf("unknown attribute ", name, " of dataset is ignored (closest known name: ",
                                          closestName(name, datasetAttributes), ")"));
    const std::optional<std::string> file = dataset.attribute("file");
    if (!file || file->empty())
        throw tarvane::error(tarvane::status::refusedParameters, "ERROR: dataset element has no file attribute");
    const tarvane::bigStitcherDataset project(resolveInputPath(*file, paramFilePath));
    const tarvane::datasetSelection selection = selectionOf(dataset);
    const std::vector<std::pair<int, int>> pairs = project.timepointChannels(selection);
    const std::optional<std::string> outputFile = document.child("output", 0).attribute("file");
    // The default result name follows view 0's file, which a project does not choose (an HDF5
    // dataset's name is no file name at all).
    if (!outputFile)
        throw tarvane::error(tarvane::status::refusedParameters, "ERROR: a dataset run needs an output element with a file, such as "
                                  "<output file=\"fused_t{t}_c{c}.tif\"/>");
    // A single pair may have any output name. Several need a placeholder or a shared volume: with
    // 6 pairs fused.tif is refused, while fused_t{t}_c{c}.tif and fused.vxs pass.
    if (pairs.size() > 1 && !hasPairPlaceholders(*outputFile) && !isSeriesVolumeName(*outputFile))
        throw tarvane::error(tarvane::status::refusedParameters, "ERROR: the dataset selection holds " + std::to_string(pairs.size()) +
                                      " (time point, channel) pairs; name the results with {t} and {c} in the "
                                      "output file (<output file=\"fused_t{t}_c{c}.tif\"/>), write them into one "
                                      "5D vxs file (<output file=\"fused.vxs\"/>) or choose one time point and "
                                      "one channel (timepoints=\"0\" channels=\"0\")");
    // Only the shared volume is restricted: a name with placeholders fails isSeriesVolumeName and
    // may still ask for uint16. A missing type counts as float32 and passes.
    if (pairs.size() > 1 && isSeriesVolumeName(*outputFile) &&
        xmlNameEquals(document.child("output", 0).attribute("type").value_or("float32").c_str(), "uint16"))
        throw tarvane::error(tarvane::status::refusedParameters, "ERROR: one 5D vxs output of several (time point, channel) pairs holds float32 "
                                  "values (16-bit ones would be scaled from each pair's own range); leave out "
                                  "type=\"uint16\" or name the results with {t} and {c}");
    if (p.datasetPair && std::find(pairs.begin(), pairs.end(), *p.datasetPair) == pairs.end())
        throw tarvane::error(tarvane::status::refusedParameters, "ERROR: time point " + std::to_string(p.datasetPair->first) + ", channel " +
                                      std::to_string(p.datasetPair->second) + " is not in the dataset selection");
    // From here on p is modified. A refusal further down leaves it partly filled, so a caller that
    // catches the error must not go on using it.
    p.datasetSeries = pairs;
    // A pair set by the caller has just been checked against the selection and stays; otherwise
    // the first selected pair is fused.
    p.datasetPair = p.datasetPair.value_or(pairs[0]);
    const auto [timepoint, channel] = *p.datasetPair;

    // PSFs the parameter file gives per (angle, channel) take the place of the dataset's own.
    std::map<std::pair<int, int>, std::string> givenPsfs;
    for (int k = 0; k < document.countChildren("psf"); ++k) {
        const xmlElement psf = document.child("psf", k);
        const std::optional<std::string> angle = psf.attribute("angle"), c = psf.attribute("channel"),
                                         path = psf.attribute("file");
        if (!angle || !c || !path)
            throw tarvane::error(tarvane::status::refusedParameters, "ERROR: psf element " + std::to_string(k) + " needs angle, channel and file");
        const std::optional<std::set<int>> angleId = tarvane::parseIdSelection(*angle, "psf attribute angle"),
                                           channelId = tarvane::parseIdSelection(*c, "psf attribute channel");
        // Each psf element fills one key of the map, so both selections must come down to a single
        // id.
        if (!angleId || !channelId || angleId->size() != 1 || channelId->size() != 1)
            throw tarvane::error(tarvane::status::refusedParameters, "ERROR: psf element " + std::to_string(k) +
                                          " must name one angle and one channel by id: angle='" + *angle +
                                          "' channel='" + *c + "'");
        // Assignment by key lets a later psf element for the same angle and channel replace an
        // earlier one.
        givenPsfs[{*angleId->begin(), *channelId->begin()}] = resolveInputPath(*path, paramFilePath);
    }

    if (announce) {
        std::cout << "Dataset " << project.path() << ": time point " << timepoint << ", channel " << channel;
        // The position is counted from 1: the pair at index 2 of 6 is announced as 3 of 6.
        if (pairs.size() > 1)
            std::cout << " (" << std::find(pairs.begin(), pairs.end(), *p.datasetPair) - pairs.begin() + 1 << " of "
                      << pairs.size() << " (time point, channel) pairs, each fused by a run of its own)";
        std::cout << std::endl;
    }
    for (const tarvane::datasetView& v : project.views(timepoint, channel, selection)) {
        const tarvane::datasetSetup& setup = *std::find_if(project.setups().begin(), project.setups().end(),
                                                           [&](const tarvane::datasetSetup& s) { return s.id == v.setup; });
        const int angle = setup.attributes.at("angle");
        // One PSF per illumination: the one given for the angle, else each setup's own entry.
        const auto given = givenPsfs.find({angle, channel});
        // Holds one entry when no illuminations are fused, otherwise one per illumination. It is a
        // copy, so the replacements below leave the dataset's own entries as they are.
        std::vector<std::string> psfs = v.illuminationSetups.empty() ? std::vector<std::string>{v.psfFile} : v.illuminationPsfs;
        for (std::size_t k = 0; k < psfs.size(); ++k) {
            // Done before the check for an empty name, so that a PSF from the parameter file can
            // fill in for one the dataset lacks. It applies to every illumination of the view.
            if (given != givenPsfs.end())
                psfs[k] = given->second;
            if (psfs[k].empty())
                throw tarvane::error(tarvane::status::refusedParameters, "ERROR: no PSF for setup " +
                                              std::to_string(v.illuminationSetups.empty() ? v.setup : v.illuminationSetups[k]) +
                                              " (angle " + std::to_string(angle) + ", channel " + std::to_string(channel) +
                                              "): give <psf angle=\"" + std::to_string(angle) + "\" channel=\"" +
                                              std::to_string(channel) + "\" file=\"...\"/>");
        }
        const std::string& psf = psfs[0];
        if (announce) {
            std::cout << "  view " << p.numViews << ": setup " << v.setup << ", " << v.imageFile;
            for (std::size_t k = 1; k < v.illuminationSetups.size(); ++k)
                std::cout << " and setup " << v.illuminationSetups[k] << ", " << v.illuminationImages[k];
            std::cout << (v.illuminationSetups.empty() ? "" : " (their mean)") << std::endl;
        }
        // Tested before the counter goes up, so the voxel size comes from the first view's setup
        // and later views do not change it.
        if (p.numViews == 0)
            p.datasetVoxelSize = setup.voxelSize;
        // Each pass appends one entry to every list below and raises numViews last, so one index
        // means the same view in all of them. A further per-view list has to grow here too.
        p.imgFilename.push_back(v.imageFile);
        p.psfFilename.push_back(psf);
        p.illuminationFiles.push_back(v.illuminationImages);
        // One PSF for all illuminations is read once: its mean with itself is itself.
        const bool onePsf = std::all_of(psfs.begin(), psfs.end(), [&](const std::string& f) { return f == psfs[0]; });
        // An empty list leaves psfFilename as the view's only PSF. Files a and b are both kept, a
        // and a become an empty list, and so does the single entry of a view without fused
        // illuminations.
        p.illuminationPsfs.push_back(onePsf ? std::vector<std::string>{} : psfs);
        p.affine.push_back(v.registration);
        p.A.emplace_back();
        ++p.numViews;
    }

    const xmlElement output = document.child("output", 0);
    // Other frame values, or none, leave outputBox untouched here.
    if (const std::optional<std::string> frame = output.attribute("frame"); frame && xmlNameEquals(frame->c_str(), "box")) {
        const std::optional<std::string> box = output.attribute("box");
        if (!box)
            throw tarvane::error(tarvane::status::refusedParameters, "ERROR: output frame box needs the box attribute naming one of the dataset's bounding boxes");
        p.outputBox = project.boundingBox(*box);
    }
}

}  // namespace

// Accepts {t}, {c} and widths such as {t:4}; {t:} without digits and other letters are plain text.
bool hasPairPlaceholders(const std::string& name)
{
    return std::regex_search(name, std::regex("\\{[tc](:[0-9]+)?\\}"));
}

// Copies the text between matches unchanged and puts a number in place of each match:
// fused_t{t:4}_c{c}.tif with time point 7 and channel 1 gives fused_t0007_c1.tif.
std::string withPairPlaceholders(const std::string& name, int timepoint, int channel)
{
    std::string result;
    // The match iterator keeps a pointer to this regex, so it must be a named object that outlives
    // the loop.
    const std::regex placeholder("\\{([tc])(:([0-9]+))?\\}");
    auto last = name.cbegin();
    for (std::sregex_iterator m(name.begin(), name.end(), placeholder), end; m != end; ++m) {
        result.append(last, (*m)[0].first);
        std::string value = std::to_string((*m)[1] == "t" ? timepoint : channel);
        // Without a width nothing is padded. A width is a minimum only: 12345 under {t:4} keeps
        // its five digits.
        const std::size_t width = (*m)[3].matched ? std::stoul((*m)[3].str()) : 0;
        if (value.size() < width)
            value.insert(0, width - value.size(), '0');
        result += value;
        last = (*m)[0].second;
    }
    return result.append(last, name.cend());
}

bool isSeriesVolumeName(const std::string& name)
{
    return !hasPairPlaceholders(name) && std::filesystem::path(name).extension() == ".vxs";
}

// Puts the part beside the volume and keeps its stem: out/fused.vxs with time point 3 and channel
// 1 gives out/fused.t3_c1.part.vxs.
std::string seriesPartName(const std::string& volume, int timepoint, int channel)
{
    const std::filesystem::path path(volume);
    return (path.parent_path() / (path.stem().string() + ".t" + std::to_string(timepoint) + "_c" +
                                  std::to_string(channel) + ".part.vxs"))
        .string();
}

std::vector<std::pair<int, int>> datasetSeriesOf(const std::string& paramFilePath)
{
    runParameters p;
    xmlDocument doc;
    if (doc.load(paramFilePath, "document") > 0 || doc.top().countChildren("dataset") == 0)
        return {};
    // The full reading runs, not just the selection, so any refusal in it, such as a view without
    // a PSF, also gives an empty series. Exceptions of other types pass through to the caller.
    try {
        fillViews(doc.top(), paramFilePath, p, false);
    } catch (const tarvane::error&) {
        return {};
    }
    return p.datasetSeries;
}

void readDatasetViews(const xmlElement& document, const std::string& paramFilePath, runParameters& p)
{
    // fillViews appends to the lists and counts on from p.numViews, so views from both sources
    // would end up mixed in one run.
    if (document.countChildren("view") > 0)
        tarvane::fail(tarvane::status::refusedParameters,
                      "ERROR: a parameter file gives its views either as view elements or by a dataset element, "
                      "not both");
    fillViews(document, paramFilePath, p, true);
}
