/*
 * Reads a BigStitcher XML project once, at construction, into tables keyed by setup id or by time
 * point and setup, which the const queries then look up. timepointChannels checks the ids of a
 * selection and gives the pairs to process; views gathers the views of one such pair, resolving
 * each image through imageFile and checking its file and registration. Illuminations are joined
 * last, when the selection asks for it. Input that cannot be used ends in a thrown error that
 * names the XML file or the offending text.
 */
#include "dataset/bigStitcherDataset.h"

#include "backend/error.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace tarvane {
namespace {


// The format attribute must match one of these exactly. The constructor's refusal spells the same
// list out again, so a new loader has to be added in both places, and handled in its last branch
// and in imageFile.
const char* const readableLoaders[] = {"spimreconstruction.filelist", "spimreconstruction.stack.ij",
                                       "spimreconstruction.stack.loci", "bdv.hdf5"};

// The pattern letters and the attributes they stand for ('t' is the time point).
const std::pair<char, const char*> patternLetters[] = {
    {'c', "channel"}, {'a', "angle"}, {'i', "illumination"}, {'x', "tile"}};

// Text of nothing but white space gives an empty string; without that early return, substr would
// be called with npos and throw.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Reading stops at the first token that is not a number, so "1 2 x 4" gives two values. Callers
// therefore check the count before they use the result.
std::vector<double> numbersIn(const std::string& text)
{
    std::istringstream in(text);
    std::vector<double> values;
    for (double v; in >> v;)
        values.push_back(v);
    return values;
}

// A path element of the dataset (type="relative" or "absolute"), relative ones from base.
std::string pathOf(const pugi::xml_node& node, const std::string& base)
{
    const std::string text = trimmed(node.text().as_string());
    if (std::string(node.attribute("type").as_string()) == "absolute" || std::filesystem::path(text).is_absolute())
        return text;
    return (std::filesystem::path(base) / text).lexically_normal().string();
}

// Composes two 3x4 row-major affines whose fourth row is implied to be 0 0 0 1; the result applies
// b first, then a. With a a shift of x by 5 and b a scaling of x by 2, m[0] is 2 and m[3] is 5, so
// x maps to 2x + 5.
worldMatrix product(const worldMatrix& a, const worldMatrix& b)
{
    worldMatrix m{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            // The implied 1 at the end of b's translation column carries a's own translation into
            // column 3; the other columns have a 0 there.
            double s = c == 3 ? a[4 * r + 3] : 0.0;
            for (int k = 0; k < 3; ++k)
                s += a[4 * r + k] * b[4 * k + c];
            m[4 * r + c] = s;
        }
    }
    return m;
}

// Uses only the 3x3 linear part: the translations in elements 3, 7 and 11 have no bearing on
// whether the affine can be inverted.
double determinant(const worldMatrix& m)
{
    return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
           m[2] * (m[4] * m[9] - m[5] * m[8]);
}

// Writes ids for messages with consecutive runs folded: {0, 1, 2, 5} becomes "0-2,5". Runs are
// found only if the ids are ascending, as both the time points and attributeIds are.
std::string idsText(const std::vector<int>& ids)
{
    std::ostringstream text;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        std::size_t end = k;
        while (end + 1 < ids.size() && ids[end + 1] == ids[end] + 1)
            ++end;
        text << (k ? "," : "") << ids[k];
        if (end > k)
            text << "-" << ids[end];
        // Continues after the run; the loop's own increment steps past its last id.
        k = end;
    }
    return text.str();
}

}  // namespace

// No value means no restriction, which callers must tell apart from a set of ids. A returned set
// is never empty, and overlapping parts such as "0-3,2" merge.
std::optional<std::set<int>> parseIdSelection(const std::string& text, const std::string& what)
{
    const std::string t = trimmed(text);
    if (t == "all")
        return std::nullopt;
    std::set<int> ids;
    std::istringstream in(t);
    std::string part;
    auto refuse = [&] {
        return error(tarvane::status::refusedParameters, "ERROR: " + what + " must be all or ids and ranges such as 0-3,7: '" + text + "'");
    };
    while (std::getline(in, part, ',')) {
        part = trimmed(part);
        int first = 0, last = 0;
        char dash = 0, rest = 0;
        std::istringstream p(part);
        if (!(p >> first))
            throw refuse();
        last = first;
        // A lone id has no further character, so last stays equal to first. Otherwise the
        // character has to be a dash followed by a number: "5-8" sets last to 8, while "5x" and
        // "5-" are refused.
        if (p >> dash && (dash != '-' || !(p >> last)))
            throw refuse();
        // Catches text left over after a range, as in "1-3x", and descending ranges such as "3-1".
        if (p >> rest || last < first)
            throw refuse();
        for (int id = first; id <= last; ++id)
            ids.insert(id);
    }
    // Reached with no ids when the text is blank, since the loop then sees no part at all.
    if (ids.empty())
        throw refuse();
    return ids;
}

// The order of the sections matters: the base path is needed to resolve the PSF and image paths,
// and the setups and time points must be complete before the layout checks count them. Each
// refusal throws, so no half-read object reaches a caller.
bigStitcherDataset::bigStitcherDataset(const std::string& xmlPath) : xmlPath_(xmlPath)
{
    auto refuse = [&](const std::string& why) { return error(tarvane::status::refusedParameters, "ERROR: " + xmlPath + ": " + why); };
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(xmlPath.c_str());
    if (!parsed)
        throw refuse(std::string("cannot be read as XML (") + parsed.description() + ")");
    const pugi::xml_node root = doc.child("SpimData");
    if (!root)
        throw refuse("has no SpimData element; is it a BigStitcher dataset?");
    const std::string folder = std::filesystem::path(xmlPath).parent_path().string();
    // BasePath is itself resolved from the folder of the XML file, so "." means that folder, as
    // does leaving the element out.
    basePath_ = root.child("BasePath") ? pathOf(root.child("BasePath"), folder) : folder;

    const pugi::xml_node sequence = root.child("SequenceDescription");
    const pugi::xml_node loader = sequence.child("ImageLoader");
    loader_ = loader.attribute("format").as_string();
    if (std::find(std::begin(readableLoaders), std::end(readableLoaders), loader_) == std::end(readableLoaders))
        throw refuse("image loader '" + loader_ +
                     "' cannot be read; readable ones: spimreconstruction.filelist, spimreconstruction.stack.ij, "
                     "spimreconstruction.stack.loci, bdv.hdf5");

    for (const pugi::xml_node setup : sequence.child("ViewSetups").children("ViewSetup")) {
        datasetSetup s;
        s.id = setup.child("id").text().as_int();
        const std::vector<double> size = numbersIn(setup.child("size").text().as_string());
        // The image size is mandatory, the voxel size is not: when it does not hold three numbers,
        // s.voxelSize is left untouched.
        if (size.size() != 3)
            throw refuse("view setup " + std::to_string(s.id) + " has no size of three numbers");
        const std::vector<double> voxel = numbersIn(setup.child("voxelSize").child("size").text().as_string());
        for (int d = 0; d < 3; ++d) {
            s.size[d] = static_cast<std::int64_t>(size[d]);
            if (voxel.size() == 3)
                s.voxelSize[d] = voxel[d];
        }
        s.unit = trimmed(setup.child("voxelSize").child("unit").text().as_string());
        // Each of the four attributes gets an entry, 0 when the XML has none, so the later lookups
        // with at() cannot fail for these names.
        for (const char* attribute : {"angle", "channel", "illumination", "tile"})
            s.attributes[attribute] = setup.child("attributes").child(attribute).text().as_int(0);
        setups_.push_back(s);
    }
    if (setups_.empty())
        throw refuse("has no view setups");
    // Views are later produced in this order, so it also decides which illumination leads a joined
    // group: the one with the lowest setup id.
    std::sort(setups_.begin(), setups_.end(), [](const datasetSetup& a, const datasetSetup& b) { return a.id < b.id; });
    // Filed by attribute, then id. imageFile puts these names into file patterns and falls back on
    // the bare id where none is listed.
    for (const pugi::xml_node attributes : sequence.child("ViewSetups").children("Attributes"))
        for (const pugi::xml_node value : attributes.children())
            attributeNames_[attributes.attribute("name").as_string()][value.child("id").text().as_int()] =
                trimmed(value.child("name").text().as_string());

    const pugi::xml_node timepoints = sequence.child("Timepoints");
    const std::string kind = timepoints.attribute("type").as_string();
    std::set<int> ids;
    // Uses the same grammar as a user's selection. A pattern of "all" names no actual ids here, so
    // it becomes an empty set and is refused below.
    if (kind == "pattern") {
        ids = parseIdSelection(timepoints.child("integerpattern").text().as_string(), "its time point pattern").value_or(std::set<int>{});
    } else if (kind == "range") {
        // Both ends are included: first 2 and last 5 give 2, 3, 4, 5. A last below first gives
        // nothing and is refused below.
        for (int t = timepoints.child("first").text().as_int(); t <= timepoints.child("last").text().as_int(); ++t)
            ids.insert(t);
    } else if (kind == "list") {
        // Ids are accepted both inside TimePoint elements and as id elements directly under
        // Timepoints.
        for (const pugi::xml_node t : timepoints.children("TimePoint"))
            ids.insert(t.child("id").text().as_int());
        for (const pugi::xml_node t : timepoints.children("id"))
            ids.insert(t.text().as_int());
    } else {
        throw refuse("time points of type '" + kind + "' cannot be read (pattern, range or list)");
    }
    if (ids.empty())
        throw refuse("has no time points");
    // Copying from the set leaves the time points ascending and free of duplicates, which the
    // binary search in timepointChannels needs.
    timepoints_.assign(ids.begin(), ids.end());

    // views passes over these pairs before it looks for a file or registration, so a missing view
    // needs neither.
    for (const pugi::xml_node m : sequence.child("MissingViews").children("MissingView"))
        missing_.insert({m.attribute("timepoint").as_int(), m.attribute("setup").as_int()});

    for (const pugi::xml_node r : root.child("ViewRegistrations").children("ViewRegistration")) {
        const std::pair<int, int> view = {r.attribute("timepoint").as_int(), r.attribute("setup").as_int()};
        // Starts as the identity, so a registration without transforms maps voxels to themselves.
        worldMatrix chain = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        for (const pugi::xml_node t : r.children("ViewTransform")) {
            const std::vector<double> numbers = numbersIn(t.child("affine").text().as_string());
            if (std::string(t.attribute("type").as_string()) != "affine" || numbers.size() != 12 ||
                !std::all_of(numbers.begin(), numbers.end(), [](double v) { return std::isfinite(v); }))
                throw refuse("a transform of time point " + std::to_string(view.first) + ", setup " +
                             std::to_string(view.second) + " is not an affine of 12 finite numbers");
            worldMatrix m;
            std::copy(numbers.begin(), numbers.end(), m.begin());
            // Each further transform is multiplied on the right, so the last one listed acts on a
            // point first and the first one listed acts last. Swapping the arguments would reverse
            // the chain.
            chain = product(chain, m);
        }
        registrations_[view] = chain;
    }

    // A box without three numbers in both corners is left out rather than refused; only a request
    // for it by name then fails.
    for (const pugi::xml_node box : root.child("BoundingBoxes").children("BoundingBoxDefinition")) {
        const std::vector<double> lo = numbersIn(box.child("min").text().as_string());
        const std::vector<double> hi = numbersIn(box.child("max").text().as_string());
        if (lo.size() == 3 && hi.size() == 3)
            boxes_[box.attribute("name").as_string()] = {{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
    }
    // PSF entries: any element with timepoint and setup attributes naming a file.
    for (const pugi::xml_node entry : root.child("PointSpreadFunctions").children()) {
        const pugi::xml_node file = entry.child("file") ? entry.child("file") : entry;
        const std::string name = pathOf(file, basePath_);
        // Comes before the extension check, so an element that belongs to no particular view
        // cannot cause the dataset to be refused.
        if (!entry.attribute("timepoint") || !entry.attribute("setup"))
            continue;
        const std::string extension = std::filesystem::path(name).extension().string();
        if (extension != ".tif" && extension != ".tiff")
            throw refuse("its PSF entry '" + trimmed(file.text().as_string()) +
                         "' is not a TIFF file; only TIFF PSFs are read (give <psf angle= channel= file=/> instead)");
        psfFiles_[{entry.attribute("timepoint").as_int(), entry.attribute("setup").as_int()}] = name;
    }

    if (loader_ == "bdv.hdf5") {
        hdf5File_ = pathOf(loader.child("hdf5"), basePath_);
    } else if (loader_ == "spimreconstruction.filelist") {
        for (const pugi::xml_node f : loader.child("files").children("FileMapping")) {
            // An absent series or channel attribute reads as 0 and passes.
            if (f.attribute("series").as_int() != 0 || f.attribute("channel").as_int() != 0)
                throw refuse("its file list indexes series or channels inside a file; one stack per file is read");
            fileList_[{f.attribute("timepoint").as_int(), f.attribute("view_setup").as_int()}] =
                pathOf(f.child("file"), basePath_);
        }
    } else {
        // Only the two stack loaders get here, because other formats were refused above. The
        // pattern is kept as it is and filled in for each view by imageFile.
        imageDirectory_ = pathOf(loader.child("imagedirectory"), basePath_);
        filePattern_ = trimmed(loader.child("filePattern").text().as_string());
        const std::pair<const char*, const char*> layouts[] = {{"layoutChannels", "channel"},
                                                               {"layoutAngles", "angle"},
                                                               {"layoutIlluminations", "illumination"},
                                                               {"layoutTiles", "tile"}};
        // A layout of 0 is refused only when the attribute has more than one value. With a single
        // channel, for example, layoutChannels 0 passes, as the file does not mix channels; an
        // absent element passes too.
        for (const auto& [layout, attribute] : layouts)
            if (loader.child(layout) && loader.child(layout).text().as_int() == 0 && attributeIds(attribute).size() > 1)
                throw refuse(std::string("keeps several ") + attribute + "s in one file (" + layout +
                             " 0); one stack per file is read");
        if (loader.child("layoutTimepoints") && loader.child("layoutTimepoints").text().as_int() == 0 &&
            timepoints_.size() > 1)
            throw refuse("keeps several time points in one file (layoutTimepoints 0); one stack per file is read");
    }
}

// Gives the distinct ids in ascending order, as the binary search and the run folding in
// timepointChannels require.
std::vector<int> bigStitcherDataset::attributeIds(const std::string& attribute) const
{
    std::set<int> ids;
    for (const datasetSetup& s : setups_)
        ids.insert(s.attributes.at(attribute));
    return {ids.begin(), ids.end()};
}

// Pairs are ordered by time point, then channel: time points 0 and 1 with channels 0 and 2 give
// (0,0), (0,2), (1,0), (1,2). Angles and illuminations are only validated here; views applies
// them, so a returned pair can still turn out to have no view.
std::vector<std::pair<int, int>> bigStitcherDataset::timepointChannels(const datasetSelection& selection) const
{
    auto check = [&](const std::optional<std::set<int>>& chosen, const std::vector<int>& have, const char* what) {
        if (chosen)
            for (int id : *chosen)
                if (!std::binary_search(have.begin(), have.end(), id))
                    throw error(tarvane::status::refusedParameters, "ERROR: " + std::string(what) + " " + std::to_string(id) +
                                                          " is not in " + xmlPath_ + " (its " + what + "s: " +
                                                          idsText(have) + ")");
    };
    check(selection.timepoints, timepoints_, "time point");
    check(selection.channels, attributeIds("channel"), "channel");
    check(selection.angles, attributeIds("angle"), "angle");
    check(selection.illuminations, attributeIds("illumination"), "illumination");
    std::vector<std::pair<int, int>> pairs;
    for (int t : timepoints_)
        if (!selection.timepoints || selection.timepoints->count(t))
            for (int c : attributeIds("channel"))
                if (!selection.channels || selection.channels->count(c))
                    pairs.push_back({t, c});
    return pairs;
}

std::string bigStitcherDataset::imageFile(int timepoint, const datasetSetup& setup) const
{
    if (loader_ == "bdv.hdf5") {
        // Level 0, the full resolution, of the setup at the time point.
        char dataset[64];
        // The widths are minimums: time point 3 of setup 1 gives "#t00003/s01/0/cells", and larger
        // numbers simply take more digits. Even two ints of full length fit the buffer. File and
        // dataset travel in one string, split by the '#'.
        std::snprintf(dataset, sizeof dataset, "#t%05d/s%02d/0/cells", timepoint, setup.id);
        return hdf5File_ + dataset;
    }
    if (loader_ == "spimreconstruction.filelist") {
        const auto found = fileList_.find({timepoint, setup.id});
        if (found == fileList_.end())
            throw error(tarvane::status::refusedParameters, "ERROR: " + xmlPath_ + " lists no file for time point " +
                                                  std::to_string(timepoint) + ", setup " + std::to_string(setup.id));
        return found->second;
    }
    std::string name;
    // A placeholder is a brace pair around one repeated letter, and the number of letters is the
    // minimum width. In "{ttt}" close is 4 and width is 3, and the first character other than t is
    // also at 4, so it qualifies; time point 7 gives "007". Mixed letters as in "{tx}", empty
    // braces and an unclosed brace are copied literally.
    for (std::size_t k = 0; k < filePattern_.size(); ++k) {
        const std::size_t close = filePattern_.find('}', k);
        const char letter = k + 1 < filePattern_.size() ? filePattern_[k + 1] : 0;
        const std::size_t width = close == std::string::npos ? 0 : close - k - 1;
        if (filePattern_[k] != '{' || width == 0 ||
            filePattern_.find_first_not_of(letter, k + 1) != close) {
            name += filePattern_[k];
            continue;
        }
        std::optional<std::string> filled;
        if (letter == 't')
            filled = std::to_string(timepoint);
        // The time point is handled apart because it is not an attribute of the setup. For the
        // others the attribute's listed name wins over its id, so an angle with id 2 named "45"
        // fills in as 45.
        for (const auto& [l, attribute] : patternLetters)
            if (l == letter) {
                const int id = setup.attributes.at(attribute);
                const auto names = attributeNames_.find(attribute);
                filled = names != attributeNames_.end() && names->second.count(id) ? names->second.at(id)
                                                                                   : std::to_string(id);
            }
        if (!filled) {
            // Not a placeholder of the loader: part of the file name.
            name += filePattern_[k];
            continue;
        }
        std::string value = *filled;
        // Names are padded like numbers: "45" in a placeholder of three letters becomes "045".
        // Longer values are kept whole.
        if (value.size() < width)
            value.insert(0, width - value.size(), '0');
        name += value;
        // Moves to the closing brace; the loop's increment then goes past it.
        k = close;
    }
    return (std::filesystem::path(imageDirectory_) / name).lexically_normal().string();
}

// Setups outside the selection or listed as missing are skipped silently, but a chosen view
// without a file, a registration or an invertible matrix stops the call, so a view is never
// dropped unnoticed.
std::vector<datasetView> bigStitcherDataset::views(int timepoint, int channel, const datasetSelection& selection) const
{
    auto chosen = [](const std::optional<std::set<int>>& ids, int id) { return !ids || ids->count(id); };
    std::vector<datasetView> views;
    for (const datasetSetup& s : setups_) {
        if (s.attributes.at("channel") != channel || !chosen(selection.angles, s.attributes.at("angle")) ||
            !chosen(selection.illuminations, s.attributes.at("illumination")) || missing_.count({timepoint, s.id}))
            continue;
        datasetView v;
        v.timepoint = timepoint;
        v.setup = s.id;
        v.size = s.size;
        v.imageFile = imageFile(timepoint, s);
        const std::string where = "time point " + std::to_string(timepoint) + ", setup " + std::to_string(s.id);
        // For HDF5 the container file is tested, since imageFile's result carries a dataset suffix
        // and is not a path on disk.
        if (!std::filesystem::exists(loader_ == "bdv.hdf5" ? hdf5File_ : v.imageFile))
            throw error(tarvane::status::refusedParameters, "ERROR: the image file " +
                                                  (loader_ == "bdv.hdf5" ? hdf5File_ : v.imageFile) + " of " + where +
                                                  " does not exist");
        const auto registration = registrations_.find({timepoint, s.id});
        if (registration == registrations_.end())
            throw error(tarvane::status::refusedParameters, "ERROR: " + xmlPath_ + " has no registration for " + where);
        v.registration = registration->second;
        const double scale = worldColumnLength(v.registration, 0) * worldColumnLength(v.registration, 1) *
                             worldColumnLength(v.registration, 2);
        // Comparing against the product of the column lengths makes the test independent of the
        // voxel scale. Written as a negated comparison it also refuses NaN, which finite
        // transforms can still produce by overflowing, and a matrix with a zero column, where both
        // sides are 0.
        if (!(std::fabs(determinant(v.registration)) > 1e-9 * scale))
            throw error(tarvane::status::unusableInput, "ERROR: the registration of " + where + " in " + xmlPath_ +
                                                        " is not invertible: its transforms multiply to a singular matrix");
        // A PSF entry is optional; without one psfFile is left untouched and the view is still
        // returned.
        if (const auto psf = psfFiles_.find({timepoint, s.id}); psf != psfFiles_.end())
            v.psfFile = psf->second;
        views.push_back(v);
    }
    // Joining follows the checks above, so the file and registration of each illumination have
    // been verified, not just those of the group's first view.
    if (selection.fuseIlluminations)
        views = withIlluminationsJoined(views);
    if (views.empty())
        throw error(tarvane::status::refusedParameters, "ERROR: " + xmlPath_ + " has no view of time point " +
                                              std::to_string(timepoint) + ", channel " + std::to_string(channel) +
                                              " in the selection");
    return views;
}

// Folds views that share angle and tile into the first of them, which keeps its own size, image
// and registration and gains lists of all members. Time point and channel are not compared, so the
// views passed in must belong to one pair, as those from views do.
std::vector<datasetView> bigStitcherDataset::withIlluminationsJoined(const std::vector<datasetView>& views) const
{
    // The search result is dereferenced unchecked, so the id must be that of a stored setup.
    auto setupOf = [&](int id) -> const datasetSetup& {
        return *std::find_if(setups_.begin(), setups_.end(), [&](const datasetSetup& s) { return s.id == id; });
    };
    auto sameAngle = [&](const datasetView& a, const datasetView& b) {
        const datasetSetup &sa = setupOf(a.setup), &sb = setupOf(b.setup);
        return sa.attributes.at("angle") == sb.attributes.at("angle") && sa.attributes.at("tile") == sb.attributes.at("tile");
    };
    std::vector<datasetView> joined;
    for (const datasetView& v : views) {
        const auto group = std::find_if(joined.begin(), joined.end(), [&](const datasetView& g) { return sameAngle(g, v); });
        if (group == joined.end()) {
            joined.push_back(v);
            continue;
        }
        // Registrations equal to rounding (ten millionths of the matrix's scale) and equal sizes.
        const double scale = worldColumnLength(group->registration, 0) + worldColumnLength(group->registration, 1) +
                             worldColumnLength(group->registration, 2);
        double largest = 0.0;
        for (int k = 0; k < 12; ++k)
            largest = std::max(largest, std::fabs(group->registration[k] - v.registration[k]));
        // Each view is compared with the group's first member, not with the one before it, so
        // small differences cannot add up along a group. The tolerance covers translations as
        // well: for an identity matrix, with a scale of 3, no element may differ by more than
        // 3e-7.
        if (v.size != group->size || largest > 1e-7 * scale)
            throw error(tarvane::status::refusedParameters,
                        "ERROR: the illuminations of angle " + std::to_string(setupOf(v.setup).attributes.at("angle")) +
                            " (setups " + std::to_string(group->setup) + " and " + std::to_string(v.setup) +
                            ") at time point " + std::to_string(v.timepoint) + " differ in " +
                            (v.size != group->size ? "size" : "registration") + " in " + xmlPath_ +
                            "; illuminations=\"fuse\" averages illuminations of one size registered alike: give "
                            "illuminations=\"all\" to fuse each as a view of its own");
        // The first join enters the leading view itself, so joining setups 0, 1 and 2 gives {0, 1,
        // 2}. The three lists stay parallel: an illumination without a PSF still adds its psfFile.
        // A view that is joined with nothing keeps its lists empty.
        if (group->illuminationSetups.empty()) {
            group->illuminationSetups = {group->setup};
            group->illuminationImages = {group->imageFile};
            group->illuminationPsfs = {group->psfFile};
        }
        group->illuminationSetups.push_back(v.setup);
        group->illuminationImages.push_back(v.imageFile);
        group->illuminationPsfs.push_back(v.psfFile);
    }
    return joined;
}

// Finds a box by its exact name; an unknown name is answered with the names that do exist, so the
// user can correct the request.
worldFrame bigStitcherDataset::boundingBox(const std::string& name) const
{
    const auto found = boxes_.find(name);
    if (found == boxes_.end()) {
        std::string names;
        for (const auto& [n, box] : boxes_)
            names += (names.empty() ? "" : ", ") + n;
        throw error(tarvane::status::refusedParameters, "ERROR: " + xmlPath_ + " has no bounding box named '" + name + "' (its boxes: " +
                                              (names.empty() ? "none" : names) + ")");
    }
    worldFrame frame;
    for (int d = 0; d < 3; ++d) {
        frame.origin[d] = found->second.first[d];
        // Both corners belong to the box, hence the added 1: min 10 and max 19 give 10 voxels.
        // Only the difference is rounded, while the origin keeps its fraction: 0.5 to 10.2 gives
        // an extent of 11 starting at 0.5.
        frame.extents[d] = static_cast<std::int64_t>(std::llround(found->second.second[d] - found->second.first[d])) + 1;
    }
    return frame;
}

}  // namespace tarvane
