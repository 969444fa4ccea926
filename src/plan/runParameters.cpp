/*
 * Fills a runParameters from an XML parameter file and refuses the run at the first setting that
 * makes no sense. readParameterFile drives it: views come first, from a dataset element or from
 * view elements, then the deconvolution settings, the PSF frames, the output element, the input
 * paths and last the z scale. That order matters, because the output frame is checked against the
 * matrices and the output box found with the views. An absent setting leaves its field as it was,
 * so defaults live in the structure. The functions at the end answer questions about the filled
 * parameters for the planning code.
 */
#include "plan/runParameters.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "backend/error.h"
#include "plan/datasetViews.h"
#include "plan/settingText.h"
#include "xmlDocumentReader.h"

namespace {

// The names the reader knows (some are read by other parts of the programs); any other name
// draws a warning that points to the closest of them.
const std::vector<std::string> documentChildren = {"view", "deconvolution", "output", "dataset", "psf"};
const std::vector<std::string> viewAttributes = {"imgFilename", "psfFilename", "A", "affine", "psfFrame"};
// A name that is read below but not listed here would take effect and still be reported as
// ignored, so a new attribute has to be added in both places.
const std::vector<std::string> deconvolutionAttributes = {
    "numIter", "lambdaTV", "imBackground", "weightThreshold", "verbose", "blockZsize",
    "saveAsUINT16", "prefix", "psfFrame", "fftPlanning", "update",
    "backProjector", "overlap", "guard", "blockPlanes"};
const std::vector<std::string> outputAttributes = {"file", "type", "frame", "box", "voxelSize"};

bool knownName(const std::string& name, const std::vector<std::string>& known)
{
    for (const std::string& k : known)
        if (xmlNameEquals(name.c_str(), k.c_str()))
            return true;
    return false;
}

// Older files may carry names a newer reader dropped, so an unknown name is not refused; but a
// misspelt one would silently run the defaults, hence the warning.
void warnUnknownNames(const std::vector<std::string>& names, const std::vector<std::string>& known,
                      const char* kind, const std::string& owner)
{
    for (const std::string& name : names)
        if (!knownName(name, known))
            tarvane::warn(tarvane::textOf("unknown ", kind, " ", name, " of ", owner,
                                          " is ignored (closest known name: ", closestName(name, known), ")"));
}

// The message quotes the raw text rather than a parsed value. Being noreturn, it lets callers
// dereference the parsed value straight after their check.
[[noreturn]] void refuseSetting(const char* name, const std::string& requirement, const std::string& text)
{
    tarvane::fail(tarvane::status::refusedParameters, "ERROR: deconvolution attribute ", name, " ", requirement, ": '",
                  text, "'");
}

// An integer setting, when present: the whole text must be an integral number that fits 32 bits,
// and, when given, satisfy valid (described by requirement).
void readIntegerSetting(const xmlElement& deconvolution, const char* name, std::int32_t* field,
                       bool (*valid)(std::int32_t) = nullptr, const char* requirement = nullptr)
{
    // An absent attribute returns before the field is touched, which is how the default survives.
    const std::optional<std::string> text = deconvolution.attribute(name);
    if (!text)
        return;
    // Parsed twice to tell two mistakes apart: abc is no number at all, while 2.5 is a number but
    // fails the integer parse that follows.
    if (!parseWholeNumber(*text))
        refuseSetting(name, "holds no number", *text);
    const std::optional<std::int32_t> value = parseWholeInteger(*text);
    if (!value)
        refuseSetting(name, "must hold a whole number", *text);
    if (valid != nullptr && !valid(*value))
        refuseSetting(name, requirement, *text);
    *field = *value;
}

// A real setting, when present: the whole text must be a number that is finite as a float and
// satisfies valid (described by requirement).
void readRealSetting(const xmlElement& deconvolution, const char* name, float* field, bool (*valid)(float),
                    const char* requirement)
{
    const std::optional<std::string> text = deconvolution.attribute(name);
    if (!text)
        return;
    const std::optional<double> value = parseWholeNumber(*text);
    if (!value)
        refuseSetting(name, "holds no number", *text);
    // The range is judged on the rounded float because that is the value stored. A text such as
    // 1e39 is finite as a double but not as a float, and is refused here.
    const float number = static_cast<float>(*value);
    if (!std::isfinite(number) || !valid(number))
        refuseSetting(name, requirement, *text);
    *field = number;
}

// A number of planes or "auto" (kept as automaticPlanes), when present.
void readPlanesSetting(const xmlElement& deconvolution, const char* name, std::int32_t* field)
{
    const char* requirement = "must be auto or a whole number of planes, 0 or more";
    const std::optional<std::string> text = deconvolution.attribute(name);
    if (!text)
        return;
    // Compared exactly, before any number parsing, since the word itself would otherwise be
    // refused as no number.
    if (*text == "auto") {
        *field = automaticPlanes;
        return;
    }
    // Both parse failures and a negative number end in the same message, unlike
    // readIntegerSetting, because the requirement text already covers each case.
    const std::optional<std::int32_t> value = parseWholeNumber(*text) ? parseWholeInteger(*text) : std::nullopt;
    if (!value || *value < 0)
        refuseSetting(name, requirement, *text);
    *field = *value;
}

// Reads the attributes of the deconvolution element into p. The iteration count is settled in two
// steps: its text is read first, but the final number waits until the update and the back
// projector are known.
void readDeconvolutionSettings(const xmlElement& deconvolution, runParameters& p)
{
    // The flag passes through an integer because it is read as an integer setting; starting from
    // the current value keeps the default when the attribute is absent.
    int saveAs = p.saveAsUINT16 ? 1 : 0;
    const std::optional<std::string> numIterText = deconvolution.attribute("numIter");
    // Assigned on every call, so a missing numIter means not automatic. With auto the integer
    // reader is skipped, as it would refuse the word.
    p.numIterAuto = numIterText && *numIterText == "auto";
    // In this order: the first refusal names what is wrong.
    if (!p.numIterAuto)
        readIntegerSetting(deconvolution, "numIter", &p.numIter, [](std::int32_t n) { return n >= 0; },
                           "must be 0 or more");
    // Finiteness is already tested inside readRealSetting, so the extra condition accepts whatever
    // is left, negative backgrounds included.
    readRealSetting(deconvolution, "imBackground", &p.imBackground, [](float) { return true; }, "must be finite");
    // Negative values switch total variation off, as 0 does.
    readRealSetting(deconvolution, "lambdaTV", &p.lambdaTV,
                    [](float v) { return static_cast<double>(v) < lambdaTVbound; }, "must be finite and below 1/6");
    readIntegerSetting(deconvolution, "verbose", &p.verbose);
    // A length of 0 or less is accepted here; settleSlabLength is where it is refused and where
    // the length is rounded down for the FFT.
    readIntegerSetting(deconvolution, "blockZsize", &p.blockZsize);
    readPlanesSetting(deconvolution, "overlap", &p.overlap);
    readPlanesSetting(deconvolution, "guard", &p.guard);
    readIntegerSetting(deconvolution, "blockPlanes", &p.blockPlanes, [](std::int32_t n) { return n >= 1; },
                       "must be 1 or more");
    readIntegerSetting(deconvolution, "saveAsUINT16", &saveAs);
    readRealSetting(deconvolution, "weightThreshold", &p.weightThreshold,
                    [](float v) { return v >= 0.0f && v <= 1.0f; }, "must be finite and within [0, 1]");
    // Any nonzero integer switches the flag on: 2 or -1 acts like 1.
    p.saveAsUINT16 = saveAs != 0;
    if (const std::optional<std::string> text = deconvolution.attribute("prefix")) {
        // The prefix is part of the result's file name, which stays beside view 0.
        if (text->find('/') != std::string::npos) {
            tarvane::fail(tarvane::status::refusedParameters,
                          "ERROR: deconvolution attribute prefix must not hold '/': '", *text, "'");
        }
        p.prefix = *text;
    }
    if (const std::optional<std::string> text = deconvolution.attribute("update")) {
        const std::optional<deconvolutionUpdate> update = deconvolutionUpdateNamed(*text);
        if (!update) {
            tarvane::fail(tarvane::status::refusedParameters,
                          "ERROR: deconvolution attribute update is neither standard nor sequential: '", *text, "'");
        }
        p.update = *update;
    }
    if (const std::optional<std::string> text = deconvolution.attribute("backProjector")) {
        const std::optional<backProjectorKind> kind = backProjectorNamed(*text);
        if (!kind) {
            tarvane::fail(tarvane::status::refusedParameters,
                          "ERROR: deconvolution attribute backProjector must be matched or wiener-butterworth: '",
                          *text, "'");
        }
        p.backProjection.kind = *kind;
    }
    // Tests the settled fields rather than the texts, so a default that completes the pair draws
    // the warning too. It has to stay after both attributes are read.
    if (p.update == deconvolutionUpdate::sequential && p.backProjection.kind == backProjectorKind::wienerButterworth)
        tarvane::warn("update sequential with backProjector wiener-butterworth diverged on low-count test data "
                      "(about 15 photons at the brightest voxel); on such data use the matched back projector");
    // An empty optional tells iterationsToRun that the file gave no count, which the value of
    // p.numIter alone could not show. The call depends on the final update and back projector, so
    // moving it above their blocks would choose by the defaults instead.
    p.numIter = iterationsToRun(numIterText ? std::optional<std::int32_t>(p.numIter) : std::nullopt, p.numIterAuto,
                                p.update, p.backProjection.kind);
    if (const std::optional<std::string> text = deconvolution.attribute("fftPlanning")) {
        const std::optional<fftPlanningRigor> rigor = fftPlanningRigorNamed(*text);
        if (!rigor) {
            tarvane::fail(tarvane::status::refusedParameters,
                          "ERROR: deconvolution attribute fftPlanning must be estimate, measure or patient: '", *text,
                          "'");
        }
        p.fftPlanning = *rigor;
    }
}

// Appends one file name to list. Entry i belongs to view i only because the caller goes through
// the views in order and each call either appends exactly one name or fails.
void readViewText(const xmlElement& view, int i, const char* name, std::vector<std::string>* list)
{
    const std::optional<std::string> text = view.attribute(name);
    if (!text) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " has no ", name, " attribute");
    }
    if (text->empty()) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " attribute ", name, " names no file: ''");
    }
    list->push_back(*text);
}

// The numbers of view i's attribute name: every word a number finite as a float.
void readMatrixNumbers(const std::string& text, int i, const char* name, std::vector<double>* numbers)
{
    // Words are split at white space, line breaks included, so a matrix may be laid out in rows. A
    // comma is no separator and stays part of its word.
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        const std::optional<double> value = parseWholeNumber(word);
        if (!value) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " attribute ", name,
                          " holds no number: '", word, "'");
        }
        // Tested as a float because A is stored in single precision; the number itself is passed
        // on as a double, and readMatrixA does the rounding.
        if (!std::isfinite(static_cast<float>(*value))) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " attribute ", name,
                          " must hold finite numbers: '", word, "'");
        }
        numbers->push_back(*value);
    }
}

// The 16 entries of view i's A.
void readMatrixA(const std::string& text, int i, std::vector<float>* matrix)
{
    std::vector<double> numbers;
    readMatrixNumbers(text, i, "A", &numbers);
    // Registration tools write 3 x 4 world matrices: point to the attribute that takes them.
    if (numbers.size() != 16)
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, ": A must hold 16 numbers, it holds ",
                      numbers.size(),
                      numbers.size() == 12
                          ? "; 12 numbers are a 3 x 4 matrix in the world convention: give them as affine"
                          : "");
    // Narrows the doubles to floats in file order, so the entry in row r and column k is at 4 * r
    // + k.
    matrix->assign(numbers.begin(), numbers.end());
}

// The 12 entries of view i's affine; 16 numbers whose last four are 0 0 0 1 (the same matrix
// written 4 x 4) are taken too.
void readMatrixAffine(const std::string& text, int i, worldMatrix* matrix)
{
    std::vector<double> numbers;
    readMatrixNumbers(text, i, "affine", &numbers);
    // The last row is compared exactly: 0 0 0 1 is accepted in any spelling that parses to those
    // values, but 0.9999 in the last place is refused, since dropping that row would change the
    // matrix.
    const bool homogeneous = numbers.size() == 16 && numbers[12] == 0.0 && numbers[13] == 0.0 &&
                             numbers[14] == 0.0 && numbers[15] == 1.0;
    if (numbers.size() != 12 && !homogeneous) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i,
                      ": affine must hold 12 numbers (a 3 x 4 matrix, or 16 ending in 0 0 0 1), ", "it holds ",
                      numbers.size());
    }
    // The first 12 numbers are the upper three rows in both accepted forms; a fourth row carries
    // no information and is dropped.
    std::copy(numbers.begin(), numbers.begin() + 12, matrix->begin());
}

// psfFrame: "view" (the PSF is sampled like its view) or "output" (like the output frame).
void readPSFFrame(const std::optional<std::string>& text, const std::string& owner, bool* inViewFrame)
{
    // Leaves the caller's flag alone, so what the caller puts in it beforehand is the default.
    if (!text)
        return;
    if (xmlNameEquals(text->c_str(), "view") || xmlNameEquals(text->c_str(), "output")) {
        *inViewFrame = xmlNameEquals(text->c_str(), "view");
        return;
    }
    tarvane::fail(tarvane::status::refusedParameters, "ERROR: ", owner, " attribute psfFrame must be view or output: '",
                  *text, "'");
}

// View i's matrix: exactly one of A and affine, and the same one as the views before it.
void readViewMatrix(const xmlElement& view, int i, runParameters& p)
{
    const std::optional<std::string> A = view.attribute("A");
    const std::optional<std::string> affine = view.attribute("affine");
    // Both and neither are refused before anything is stored, so from here on exactly one of the
    // two texts is present.
    if (A && affine) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i,
                      " gives both A and affine; give one of them");
    }
    if (!A && !affine) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " has no A attribute (nor affine)");
    }
    // A maps into view 0's frame, affine into the world: one run cannot mix them.
    if (i > 0 && p.worldMatrices() != affine.has_value()) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: view ", i, " gives ", (affine ? "affine" : "A"),
                      " but view 0 gives ", (affine ? "A" : "affine"), "; every view must give the same one");
    }
    // A world matrix cannot be turned into A yet, because that needs the origin of the output
    // frame. The empty entry keeps p.A as long as the list of views, and placeOutputFrame fills it
    // once the frame is known.
    if (affine) {
        worldMatrix W{};
        readMatrixAffine(*affine, i, &W);
        p.affine.push_back(W);
        p.A.emplace_back();
        return;
    }
    std::vector<float> matrix;
    readMatrixA(*A, i, &matrix);
    p.A.push_back(std::move(matrix));
}

// The output frame takes its z scale from view 0 when its matrix is a pure z scale; otherwise the
// first view whose matrix is one, or 1, decide it, which the user should know before anything runs.
void warnWhenZScaleIsNotViewZero(const std::vector<std::vector<float>>& A)
{
    // Index 0 means view 0 decides the scale as expected, a higher index that another view does,
    // and -1 that no matrix qualifies. The choice matches anisotropyZfromAffine, which uses the
    // same search.
    const int k = zScaleMatrixIndex(A);
    if (k == 0)
        return;
    const std::string fallback = k < 0 ? "the z scale of the output frame falls back to 1"
                                       : tarvane::textOf("the z scale of the output frame is taken from view ", k,
                                                         ": ", A[k][10]);
    tarvane::warn("the matrix of view 0 is not a pure z scale (the identity apart from entry 10); " + fallback);
}

} // namespace

// ---------------------------------------------------------------------------
// Paths and the output element
// ---------------------------------------------------------------------------

namespace {

// The frame attribute of the output element: "view0" (default) or "union", which needs affine.
void readOutputFrame(const xmlElement& output, runParameters& p)
{
    const std::optional<std::string> frame = output.attribute("frame");
    if (!frame)
        return;
    if (xmlNameEquals(frame->c_str(), "union")) {
        p.frame = outputFrameKind::unionOfViews;
    } else if (xmlNameEquals(frame->c_str(), "box") && p.outputBox) {
        // A box counts only when the views already brought one. Without it the word falls through
        // to the refusal below, which then adds the hint about the dataset element.
        p.frame = outputFrameKind::box;
    } else if (!xmlNameEquals(frame->c_str(), "view0")) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: output frame '", *frame, "' must be view0 or union",
                      (xmlNameEquals(frame->c_str(), "box") ? " (box needs a dataset element)" : ""));
    }
    // This needs the matrices to have been read already, hence the call after the views in
    // readParameterFile.
    if (p.frame == outputFrameKind::unionOfViews && !p.worldMatrices()) {
        tarvane::fail(tarvane::status::refusedParameters,
                      "ERROR: output frame union needs the views' affine matrices (A maps into view 0's frame)");
    }
}

// The voxelSize attribute of the output element: the output voxel's edge in micrometres.
void readOutputVoxelSize(const xmlElement& output, runParameters& p)
{
    const std::optional<std::string> text = output.attribute("voxelSize");
    if (!text)
        return;
    const std::optional<double> value = parseWholeNumber(*text);
    // Picks the reason for refusal, or null when the size is usable. settleCoarsening takes 0 or
    // less as no size asked for, so a text of 0 is refused here rather than quietly ignored.
    const char* why = !value ? "holds no number"
                      : !(std::isfinite(static_cast<float>(*value)) && *value > 0.0)
                          ? "must be a finite number of micrometres above 0"
                          : nullptr;
    if (why)
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: output attribute voxelSize ", why, ": '", *text, "'");
    p.outputVoxelSize = static_cast<float>(*value);
}

// The optional output element: the frame, where the result goes and its element type. An output
// element that only chooses the frame leaves the result its default name.
void readOutputElement(const xmlElement& document, const std::string& paramFilePath, runParameters& p)
{
    if (document.countChildren("output") == 0)
        return;
    const xmlElement output = document.child("output", 0);
    // The frame and the voxel size are read before the file is looked at, because the return below
    // must not lose them.
    readOutputFrame(output, p);
    readOutputVoxelSize(output, p);
    const std::optional<std::string> file = output.attribute("file");
    // Leaves p.output unset. A type without a file does not qualify, nor does an element with no
    // attributes: both go on to the refusal for the missing file.
    if (!file && (output.attribute("frame") || output.attribute("voxelSize")) && !output.attribute("type"))
        return;
    if (!file || file->empty()) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: output element has no file attribute");
    }
    if (!tarvane::formatNamedBy(*file)) {
        tarvane::fail(tarvane::status::refusedParameters, "ERROR: output file ", *file,
                      " must end in .tif, .tiff or .vxs");
    }
    // Built aside and stored at the end, so p.output is never set with a refused type. An absent
    // type and float32 both keep the default of outputSetting.
    outputSetting setting;
    setting.file = resolveOutputPath(*file, paramFilePath);
    if (const std::optional<std::string> type = output.attribute("type")) {
        if (xmlNameEquals(type->c_str(), "uint16")) {
            setting.type = tarvane::elementType::uint16;
        } else if (!xmlNameEquals(type->c_str(), "float32")) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: output type '", *type,
                          "' must be float32 or uint16");
        }
    }
    p.output = setting;
}

} // namespace

namespace {

// path relative to the folder of the parameter file.
std::filesystem::path besideParameterFile(const std::string& path, const std::string& paramFilePath)
{
    // With runs/a.xml the path v.tif becomes runs/v.tif. A parameter file named without a folder
    // has an empty parent, which leaves the path relative to the working directory.
    return std::filesystem::path(paramFilePath).parent_path() / path;
}

} // namespace

// A path that exists from the working directory wins over one beside the parameter file. When
// neither exists the text comes back unchanged, so a later failure to open it names what the user
// wrote.
std::string resolveInputPath(const std::string& path, const std::string& paramFilePath)
{
    const std::filesystem::path given(path);
    // The overload of exists with an error code does not throw; a folder that cannot be examined
    // counts as a file that is not there.
    std::error_code ec;
    // The empty path must stop here: joined to the folder of the parameter file it would name that
    // folder, which exists, and would be returned as an input.
    if (given.empty() || given.is_absolute() || std::filesystem::exists(given, ec))
        return path;
    const std::filesystem::path beside = besideParameterFile(path, paramFilePath);
    return std::filesystem::exists(beside, ec) ? beside.string() : path;
}

// Unlike an input, the result need not exist yet, so the place beside the parameter file is used
// without a test. A relative path that already exists from the working directory keeps that
// meaning. The caller has refused an empty name.
std::string resolveOutputPath(const std::string& path, const std::string& paramFilePath)
{
    const std::filesystem::path given(path);
    std::error_code ec;
    if (given.is_absolute() || std::filesystem::exists(given, ec))
        return path;
    return besideParameterFile(path, paramFilePath).string();
}

// Lists such as the file names and matrices are appended to, so p should arrive with them empty; a
// second read into the same p would shift views against their entries.
void readParameterFile(const std::string& paramFilePath, runParameters& p)
{
    xmlDocument doc;
    if (doc.load(paramFilePath, "document") > 0) {
        // Opening the file again serves to tell a file that cannot be read from one with faulty
        // XML, which gets the reader's own description.
        if (!std::ifstream(paramFilePath).is_open())
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: multiGPUblockController: file ", paramFilePath,
                          " cannot be opened");
        // The reader's description (what, and where in the file) on the lines after.
        std::string description = doc.errorMessage();
        // One trailing line break is taken off the description before it becomes the text of the
        // error.
        if (!description.empty() && description.back() == '\n')
            description.pop_back();
        tarvane::fail(tarvane::status::refusedParameters, description);
    }
    const xmlElement document = doc.top();
    warnUnknownNames(document.childNames(), documentChildren, "element", "document");

    const bool fromDataset = document.countChildren("dataset") > 0;
    if (fromDataset) {
        readDatasetViews(document, paramFilePath, p);
    } else {
        p.numViews = document.countChildren("view");
        if (p.numViews == 0) {
            tarvane::fail(tarvane::status::refusedParameters, "ERROR: parameter file ", paramFilePath,
                          " has no view element");
        }
        // Each pass appends one image, one PSF and one matrix entry, which keeps these lists
        // aligned by view number.
        for (int i = 0; i < p.numViews; ++i) {
            const xmlElement view = document.child("view", i);
            warnUnknownNames(view.attributeNames(), viewAttributes, "attribute", "view " + std::to_string(i));
            readViewText(view, i, "imgFilename", &p.imgFilename);
            readViewText(view, i, "psfFilename", &p.psfFilename);
            readViewMatrix(view, i, p);
        }
    }

    const xmlElement deconvolution = document.child("deconvolution", 0);
    warnUnknownNames(deconvolution.attributeNames(), deconvolutionAttributes, "attribute", "deconvolution");
    // The output element is optional and is asked for without counting it first, so this relies on
    // an absent element giving no attribute names.
    warnUnknownNames(document.child("output", 0).attributeNames(), outputAttributes, "attribute", "output");
    readDeconvolutionSettings(deconvolution, p);
    // psfFrame on deconvolution is every view's, unless the view says otherwise.
    bool allInViewFrame = false;
    readPSFFrame(deconvolution.attribute("psfFrame"), "deconvolution", &allInViewFrame);
    p.psfInViewFrame.assign(static_cast<std::size_t>(p.numViews), allInViewFrame);
    for (int i = 0; i < p.numViews; ++i) {
        // Each view starts from the shared choice and changes it only by its own attribute: with
        // view on deconvolution and output on view 2, view 2 alone ends up false.
        bool inViewFrame = allInViewFrame;
        readPSFFrame(document.child("view", i).attribute("psfFrame"), "view " + std::to_string(i), &inViewFrame);
        p.psfInViewFrame[i] = inViewFrame;
    }
    // A dataset's PSFs are measured in their views.
    if (fromDataset)
        p.psfInViewFrame.assign(static_cast<std::size_t>(p.numViews), true);
    readOutputElement(document, paramFilePath, p);
    // For a series of several volumes written under one series name, the full name is kept in
    // seriesVolume and the run's own output becomes the part for its pair. The name has to be
    // copied first, since the part name is built from it. Both dataset branches dereference
    // datasetPair, so reading a dataset must have set it.
    if (fromDataset && p.output && p.datasetSeries.size() > 1 && isSeriesVolumeName(p.output->file)) {
        p.seriesVolume = p.output->file;
        p.output->file = seriesPartName(p.seriesVolume, p.datasetPair->first, p.datasetPair->second);
    } else if (fromDataset && p.output) {
        p.output->file = withPairPlaceholders(p.output->file, p.datasetPair->first, p.datasetPair->second);
    }
    // Done once here for names from view elements and from a dataset alike.
    for (int i = 0; i < p.numViews; ++i) {
        p.imgFilename[i] = resolveInputPath(p.imgFilename[i], paramFilePath);
        p.psfFilename[i] = resolveInputPath(p.psfFilename[i], paramFilePath);
    }
    for (auto* lists : {&p.illuminationFiles, &p.illuminationPsfs})
        for (std::vector<std::string>& files : *lists)
            for (std::string& file : files)
                file = resolveInputPath(file, paramFilePath);

    if (!p.worldMatrices())
        warnWhenZScaleIsNotViewZero(p.A);
    // Comes last because it needs the matrices of the views; the frame placement and the checks of
    // the weights take the scale from this field.
    p.anisotropyZ = anisotropyZfromMatrices(p);
}

// The list of illumination files may be shorter than the number of views, or hold an empty entry
// for one; in both cases the view's single image is returned as a list of one.
std::vector<std::string> viewFilesOf(const runParameters& p, int i)
{
    if (i < static_cast<int>(p.illuminationFiles.size()) && !p.illuminationFiles[i].empty())
        return p.illuminationFiles[i];
    return {p.imgFilename[i]};
}

// Decided apart from viewFilesOf, so a view with several illumination images may still return a
// single PSF, and callers cannot assume lists of equal length.
std::vector<std::string> psfFilesOf(const runParameters& p, int i)
{
    if (i < static_cast<int>(p.illuminationPsfs.size()) && !p.illuminationPsfs[i].empty())
        return p.illuminationPsfs[i];
    return {p.psfFilename[i]};
}

// With world matrices view 0 alone decides, so at least one view must have been read.
float anisotropyZfromMatrices(const runParameters& p)
{
    return p.worldMatrices() ? anisotropyZfromWorld(p.affine[0]) : anisotropyZfromAffine(p.A);
}

// Gives the 3 x 3 part of view i's matrix with rows and columns in x, y, z order, whichever
// convention the file used. The translation is left out. For world matrices it reads p.affine, so
// placeOutputFrame can call it before p.A is filled.
void linearPartInFrame(const runParameters& p, int i, double L[3][3])
{
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            if (p.worldMatrices()) {
                // The affine matrices stay in uncoarsened units, so the division happens here.
                // settleCoarsening has already divided the entries of A, and doing it again in the
                // other branch would apply the factor twice: an entry of 1 with coarsening 2 must
                // give 0.5, not 0.25.
                L[r][k] = p.affine[i][4 * r + k] / p.coarsening;
            } else {
                // A's rows and columns run y, x, z.
                static const int order[3] = {1, 0, 2};
                // For example L[0][2], the share of the z step along x, is A[4 * 1 + 2] = A[6],
                // and L[0][0] is A[5].
                L[r][k] = p.A[i][4 * order[r] + order[k]];
            }
        }
}

float anisotropyZfromWorld(const worldMatrix& W0)
{
    // Column lengths do not change when the view is rotated, so a tilted view gives the same
    // scale. An x column of (0.5, 0, 0) with a z column of (0, 0, 2) gives 4.
    return static_cast<float>(worldColumnLength(W0, 2) / worldColumnLength(W0, 0));
}

int zScaleMatrixIndex(const std::vector<std::vector<float>>& A)
{
    // Identity with a free z scale: entry 10 (marked -1) matches anything.
    static const float T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < A.size(); ++i) {
        const std::vector<float>& a = A[i];
        // Entries without 16 numbers are passed over, which also protects the indexing below from
        // empty ones.
        if (a.size() != 16)
            continue;
        bool match = true;
        for (int k = 0; k < 16 && match; ++k) {
            if (T[k] <= -0.5f)
                continue;
            const float d = T[k] - a[k];
            // The tolerance is absolute and per entry: 1.0005 on the diagonal still matches, 1.002
            // does not. The first mismatch ends the loop through its condition.
            match = std::fabs(static_cast<double>(d)) <= 0.001;
        }
        // The first match wins, so the order of the views decides when several matrices qualify
        // with different z scales.
        if (match)
            return static_cast<int>(i);
    }
    return -1;
}

float anisotropyZfromAffine(const std::vector<std::vector<float>>& A)
{
    const int k = zScaleMatrixIndex(A);
    // If view 0 is rotated and view 1 is the identity with 4 in entry 10, the result is 4; with no
    // such view it is 1. The entry is returned unchecked, and outputFrameExtents refuses a zero or
    // negative scale.
    return k < 0 ? 1.0f : A[k][10];
}
