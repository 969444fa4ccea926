/*
 * Turns the XML parameter file into the settings of a run and derives the z scale of the output
 * frame from the views' matrices. readParameterFile drives the rest: views first, then the
 * deconvolution settings and the output element, and last the input paths and the z scale, which
 * need the complete lists. The readers return 0 to go on or 255 once they have printed what is
 * wrong, and the first 255 ends the read with the earlier values already stored. An absent
 * optional setting keeps the value the caller's runParameters came with, so the defaults live
 * there.
 */
#include "pipeline/runParameters.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "pipeline/settingText.h"
#include "xmlDocumentReader.h"

namespace {

// The names the reader knows (some are read by other parts of the programs); any other name
// draws a warning that points to the closest of them.
const std::vector<std::string> documentChildren = {"view", "deconvolution", "output"};
const std::vector<std::string> viewAttributes = {"imgFilename", "psfFilename", "A", "affine", "psfFrame"};
const std::vector<std::string> deconvolutionAttributes = {
    "numIter", "lambdaTV", "imBackground", "weightThreshold", "verbose", "blockZsize",
    "saveAsUINT16", "prefix", "psfFrame", "fftPlanning", "update"};
const std::vector<std::string> outputAttributes = {"file", "type", "frame"};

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
            std::cout << "WARNING: unknown " << kind << " " << name << " of " << owner
                      << " is ignored (closest known name: " << closestName(name, known) << ")" << std::endl;
}

// Hands back the refusal status, so a reader can print and return in one statement. The text is
// quoted so that an empty or padded value shows in the message.
int refuseSetting(const char* name, const std::string& requirement, const std::string& text)
{
    std::cout << "ERROR: deconvolution attribute " << name << " " << requirement << ": '" << text << "'"
              << std::endl;
    return 255;
}

// An integer setting, when present: the whole text must be an integral number that fits 32 bits,
// and, when given, satisfy valid (described by requirement).
int readIntegerSetting(const xmlElement& deconvolution, const char* name, std::int32_t* field,
                       bool (*valid)(std::int32_t) = nullptr, const char* requirement = nullptr)
{
    const std::optional<std::string> text = deconvolution.attribute(name);
    // Absent is no error: *field is left alone and its default survives.
    if (!text)
        return 0;
    // Two parses give two messages: "abc" stops here as no number, while "2.5" passes and is
    // refused by the integer parse below.
    if (!parseWholeNumber(*text))
        return refuseSetting(name, "holds no number", *text);
    const std::optional<std::int32_t> value = parseWholeInteger(*text);
    if (!value)
        return refuseSetting(name, "must hold a whole number", *text);
    // A caller that passes valid must pass requirement too, since refuseSetting builds a
    // std::string from it and a null pointer is not allowed there.
    if (valid != nullptr && !valid(*value))
        return refuseSetting(name, requirement, *text);
    *field = *value;
    return 0;
}

// A real setting, when present: the whole text must be a number that is finite as a float and
// satisfies valid (described by requirement).
int readRealSetting(const xmlElement& deconvolution, const char* name, float* field, bool (*valid)(float),
                    const char* requirement)
{
    const std::optional<std::string> text = deconvolution.attribute(name);
    if (!text)
        return 0;
    const std::optional<double> value = parseWholeNumber(*text);
    if (!value)
        return refuseSetting(name, "holds no number", *text);
    // Finiteness is tested after narrowing, because 1e39 is finite as a double but becomes
    // infinite as a float. valid therefore sees finite values only.
    const float number = static_cast<float>(*value);
    if (!std::isfinite(number) || !valid(number))
        return refuseSetting(name, requirement, *text);
    *field = number;
    return 0;
}

// The || chain runs left to right and ends at the first refusal, so settings before the refused
// one are already in p and those after it are untouched.
int readDeconvolutionSettings(const xmlElement& deconvolution, runParameters& p)
{
    // The reader writes a 32-bit integer and the field is a bool, so the value goes through
    // saveAs. Seeding it from p keeps the default when the attribute is absent.
    int saveAs = p.saveAsUINT16 ? 1 : 0;
    // In this order, stopping at the first refusal: one line names what is wrong.
    if (readIntegerSetting(deconvolution, "numIter", &p.numIter, [](std::int32_t n) { return n >= 0; },
                           "must be 0 or more") > 0 ||
        readRealSetting(deconvolution, "imBackground", &p.imBackground, [](float) { return true; },
                        "must be finite") > 0 ||
        // Negative values switch total variation off, as 0 does.
        readRealSetting(deconvolution, "lambdaTV", &p.lambdaTV,
                        [](float v) { return static_cast<double>(v) < lambdaTVbound; },
                        "must be finite and below 1/6") > 0 ||
        readIntegerSetting(deconvolution, "verbose", &p.verbose) > 0 ||
        readIntegerSetting(deconvolution, "blockZsize", &p.blockZsize) > 0 ||
        readIntegerSetting(deconvolution, "saveAsUINT16", &saveAs) > 0 ||
        readRealSetting(deconvolution, "weightThreshold", &p.weightThreshold,
                        [](float v) { return v >= 0.0f && v <= 1.0f; }, "must be finite and within [0, 1]") > 0)
        return 255;
    // Any nonzero integer switches it on, 2 and -1 included.
    p.saveAsUINT16 = saveAs != 0;
    if (const std::optional<std::string> text = deconvolution.attribute("prefix"))
        p.prefix = *text;
    return 0;
}

// Only a missing attribute is refused; an empty one is stored as it is. The text is appended, so
// entry i belongs to view i only if the list was empty before view 0 was read.
int readViewText(const xmlElement& view, int i, const char* name, std::vector<std::string>* list)
{
    const std::optional<std::string> text = view.attribute(name);
    if (!text) {
        std::cout << "ERROR: view " << i << " has no " << name << " attribute" << std::endl;
        return 255;
    }
    list->push_back(*text);
    return 0;
}

// The 16 entries of view i's matrix: every word a finite number.
int readMatrix(const xmlElement& view, int i, std::vector<float>* matrix)
{
    const std::optional<std::string> text = view.attribute("A");
    if (!text) {
        std::cout << "ERROR: view " << i << " has no A attribute" << std::endl;
        return 255;
    }
    // Words are split at white space alone, so a matrix may run over several spaces or lines.
    std::istringstream words(*text);
    std::string word;
    while (words >> word) {
        const std::optional<double> value = parseWholeNumber(word);
        if (!value) {
            std::cout << "ERROR: view " << i << " attribute A holds no number: '" << word << "'" << std::endl;
            return 255;
        }
        if (!std::isfinite(static_cast<float>(*value))) {
            std::cout << "ERROR: view " << i << " attribute A must hold finite numbers: '" << word << "'"
                      << std::endl;
            return 255;
        }
        matrix->push_back(static_cast<float>(*value));
    }
    // Counted after the words are parsed, so a bad word is reported before a wrong count; an empty
    // A ends here with 0. Later indexing of entry 10 relies on this size.
    if (matrix->size() != 16) {
        std::cout << "ERROR: view " << i << ": A must hold 16 numbers, it holds " << matrix->size() << std::endl;
        return 255;
    }
    return 0;
}

// The output frame takes its z scale from view 0 when its matrix is a pure z scale; otherwise the
// first view whose matrix is one, or 1, decide it, which the user should know before anything runs.
void warnWhenZScaleIsNotViewZero(const std::vector<std::vector<float>>& A)
{
    // For example, if view 0 is rotated and view 1 is the identity with 5 at entry 10, k is 1 and
    // the warning reports view 1 and 5.
    const int k = zScaleMatrixIndex(A);
    if (k == 0)
        return;
    std::cout << "WARNING: the matrix of view 0 is not a pure z scale (the identity apart from entry 10); ";
    if (k < 0)
        std::cout << "the z scale of the output frame falls back to 1" << std::endl;
    else
        std::cout << "the z scale of the output frame is taken from view " << k << ": " << A[k][10] << std::endl;
}

} // namespace

// ---------------------------------------------------------------------------
// Paths and the output element
// ---------------------------------------------------------------------------

namespace {

// The optional output element: where the result goes and its element type.
int readOutputElement(const xmlElement& document, const std::string& paramFilePath, runParameters& p)
{
    if (document.countChildren("output") == 0)
        return 0;
    // Only the first output element is read; further ones have no effect.
    const xmlElement output = document.child("output", 0);
    const std::optional<std::string> file = output.attribute("file");
    if (!file || file->empty()) {
        std::cout << "ERROR: output element has no file attribute" << std::endl;
        return 255;
    }
    if (!tarvane::formatNamedBy(*file)) {
        std::cout << "ERROR: output file " << *file << " must end in .tif, .tiff or .vxs" << std::endl;
        return 255;
    }
    // Filled apart from p and assigned once everything is accepted, so a refused element leaves
    // p.output as it was.
    outputSetting setting;
    setting.file = resolveOutputPath(*file, paramFilePath);
    // A missing type and float32 both leave setting.type at its initial value, so the default in
    // outputSetting decides the result for both.
    if (const std::optional<std::string> type = output.attribute("type")) {
        if (xmlNameEquals(type->c_str(), "uint16")) {
            setting.type = tarvane::elementType::uint16;
        } else if (!xmlNameEquals(type->c_str(), "float32")) {
            std::cout << "ERROR: output type '" << *type << "' must be float32 or uint16" << std::endl;
            return 255;
        }
    }
    p.output = setting;
    return 0;
}

} // namespace

namespace {

// path relative to the folder of the parameter file.
std::filesystem::path besideParameterFile(const std::string& path, const std::string& paramFilePath)
{
    // With /data/run.xml, views/a.tif becomes /data/views/a.tif. A parameter file named without a
    // folder has an empty parent, which leaves the path relative to the working directory.
    return std::filesystem::path(paramFilePath).parent_path() / path;
}

} // namespace

// The working directory is tried first, then the parameter file's folder. When neither holds the
// file, the text comes back unchanged, so a later message can name what the user wrote.
std::string resolveInputPath(const std::string& path, const std::string& paramFilePath)
{
    const std::filesystem::path given(path);
    // With an error code, exists returns false on a failed query instead of throwing.
    std::error_code ec;
    if (given.empty() || given.is_absolute() || std::filesystem::exists(given, ec))
        return path;
    const std::filesystem::path beside = besideParameterFile(path, paramFilePath);
    return std::filesystem::exists(beside, ec) ? beside.string() : path;
}

// Unlike an input, an output that exists nowhere yet goes beside the parameter file: out.tif with
// /data/run.xml becomes /data/out.tif, unless the working directory already holds an out.tif. The
// target folder is not checked.
std::string resolveOutputPath(const std::string& path, const std::string& paramFilePath)
{
    const std::filesystem::path given(path);
    std::error_code ec;
    if (given.is_absolute() || std::filesystem::exists(given, ec))
        return path;
    return besideParameterFile(path, paramFilePath).string();
}

// p must arrive with empty view lists: the views are appended, but the path loop below indexes
// from 0 to numViews - 1.
int readParameterFile(const std::string& paramFilePath, runParameters& p)
{
    {
        // The probe only prints; the status is left to doc.load. Its block closes the stream
        // before the document is loaded.
        std::ifstream probe(paramFilePath);
        if (!probe.is_open())
            std::cout << "ERROR: multiGPUblockController: file " << paramFilePath << " cannot be opened"
                      << std::endl;
    }

    xmlDocument doc;
    if (doc.load(paramFilePath, "document") > 0) {
        std::cerr << doc.errorMessage() << std::flush;
        return 255;
    }
    const xmlElement document = doc.top();
    warnUnknownNames(document.childNames(), documentChildren, "element", "document");

    p.numViews = document.countChildren("view");
    if (p.numViews == 0) {
        std::cout << "ERROR: parameter file " << paramFilePath << " has no view element" << std::endl;
        return 255;
    }
    for (int i = 0; i < p.numViews; ++i) {
        const xmlElement view = document.child("view", i);
        warnUnknownNames(view.attributeNames(), viewAttributes, "attribute", "view " + std::to_string(i));
        std::vector<float> matrix;
        if (readViewText(view, i, "imgFilename", &p.imgFilename) > 0 ||
            readViewText(view, i, "psfFilename", &p.psfFilename) > 0 || readMatrix(view, i, &matrix) > 0)
            return 255;
        // Appended after both names of the same view, so the three lists have equal length
        // whenever a pass completes.
        p.A.push_back(std::move(matrix));
    }

    const xmlElement deconvolution = document.child("deconvolution", 0);
    warnUnknownNames(deconvolution.attributeNames(), deconvolutionAttributes, "attribute", "deconvolution");
    warnUnknownNames(document.child("output", 0).attributeNames(), outputAttributes, "attribute", "output");
    if (readDeconvolutionSettings(deconvolution, p) > 0)
        return 255;
    if (const std::optional<std::string> text = deconvolution.attribute("fftPlanning")) {
        const std::optional<fftPlanningRigor> rigor = fftPlanningRigorNamed(*text);
        if (!rigor) {
            std::cout << "ERROR: deconvolution attribute fftPlanning must be estimate, measure or patient: '" << *text
                      << "'" << std::endl;
            return 255;
        }
        p.fftPlanning = *rigor;
    }
    if (readOutputElement(document, paramFilePath, p) > 0)
        return 255;
    // Paths are resolved only once every setting has been accepted, so a refusal comes before the
    // inputs are looked up on disk.
    for (int i = 0; i < p.numViews; ++i) {
        p.imgFilename[i] = resolveInputPath(p.imgFilename[i], paramFilePath);
        p.psfFilename[i] = resolveInputPath(p.psfFilename[i], paramFilePath);
    }

    warnWhenZScaleIsNotViewZero(p.A);
    p.anisotropyZ = anisotropyZfromAffine(p.A);
    return 0;
}

// Gives the index of the first view whose matrix is a pure z scale, or -1 when there is none or A
// is empty. Entry 10 is not tested at all, so a zero or negative scale matches as well.
int zScaleMatrixIndex(const std::vector<std::vector<float>>& A)
{
    // Identity with a free z scale: entry 10 (marked -1) matches anything.
    static const float T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    for (std::size_t i = 0; i < A.size(); ++i) {
        const std::vector<float>& a = A[i];
        if (a.size() != 16)
            continue;
        bool match = true;
        for (int k = 0; k < 16 && match; ++k) {
            if (T[k] <= -0.5f)
                continue;
            const float d = T[k] - a[k];
            // The tolerance absorbs rounding in written matrices: 0.9995 passes for 1, 1.002 does
            // not. A NaN entry compares false and so rules the matrix out.
            match = std::fabs(static_cast<double>(d)) <= 0.001;
        }
        if (match)
            return static_cast<int>(i);
    }
    return -1;
}

float anisotropyZfromAffine(const std::vector<std::vector<float>>& A)
{
    const int k = zScaleMatrixIndex(A);
    // Entry 10 exists here because zScaleMatrixIndex skips matrices that do not have 16 entries.
    return k < 0 ? 1.0f : A[k][10];
}
