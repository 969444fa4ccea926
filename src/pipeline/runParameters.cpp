#include "pipeline/runParameters.h"

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>

#include "xmlDocumentReader.h"

// ---------------------------------------------------------------------------
// Number lists
// ---------------------------------------------------------------------------

namespace {

// Words that stand for a number although formatted extraction refuses them.
bool numberFromWord(const std::string& word, std::int32_t*)
{
    (void)word;
    return false;
}

bool numberFromWord(const std::string& word, float* value)
{
    if (word == "inf") {
        *value = std::numeric_limits<float>::infinity();
        return true;
    }
    if (word == "-inf") {
        *value = -std::numeric_limits<float>::infinity();
        return true;
    }
    return false;
}

} // namespace

template <class T>
std::vector<T> parseNumberList(const std::string& text)
{
    std::vector<T> numbers;
    std::istringstream in(text);
    while (!in.eof()) {
        const std::istringstream::pos_type mark = in.tellg();
        T value{};
        if (in >> value) {
            numbers.push_back(value);
            continue;
        }
        in.clear();
        in.seekg(mark);
        std::string word;
        in >> word;
        if (!numberFromWord(word, &value))
            break;
        numbers.push_back(value);
    }
    return numbers;
}

template std::vector<std::int32_t> parseNumberList<std::int32_t>(const std::string&);
template std::vector<float> parseNumberList<float>(const std::string&);

// ---------------------------------------------------------------------------
// Parameter file
// ---------------------------------------------------------------------------

namespace {

// A present numeric setting must yield a number: taking the first element of
// an empty list would be a silent wrong run.
template <class T>
int readNumberSetting(const xmlElement& deconvolution, const char* name, T* field)
{
    const std::optional<std::string> text = deconvolution.attribute(name);
    if (!text)
        return 0;
    const std::vector<T> numbers = parseNumberList<T>(*text);
    if (numbers.empty()) {
        std::cout << "ERROR: deconvolution attribute " << name << " holds no number: '" << *text << "'"
                  << std::endl;
        return 255;
    }
    *field = numbers[0];
    return 0;
}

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

} // namespace

int readParameterFile(const std::string& paramFilePath, runParameters& p)
{
    {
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

    p.numViews = document.countChildren("view");
    if (p.numViews == 0) {
        std::cout << "ERROR: parameter file " << paramFilePath << " has no view element" << std::endl;
        return 255;
    }
    for (int i = 0; i < p.numViews; ++i) {
        const xmlElement view = document.child("view", i);
        if (readViewText(view, i, "imgFilename", &p.imgFilename) > 0 ||
            readViewText(view, i, "psfFilename", &p.psfFilename) > 0)
            return 255;
        const std::optional<std::string> matrixText = view.attribute("A");
        if (!matrixText) {
            std::cout << "ERROR: view " << i << " has no A attribute" << std::endl;
            return 255;
        }
        std::vector<float> matrix = parseNumberList<float>(*matrixText);
        if (matrix.size() != 16) {
            std::cout << "ERROR: view " << i << ": A must hold 16 numbers, it holds " << matrix.size()
                      << std::endl;
            return 255;
        }
        p.A.push_back(std::move(matrix));
    }

    const xmlElement deconvolution = document.child("deconvolution", 0);
    int saveAs = p.saveAsUINT16 ? 1 : 0;
    if (readNumberSetting(deconvolution, "numIter", &p.numIter) > 0 ||
        readNumberSetting(deconvolution, "imBackground", &p.imBackground) > 0 ||
        readNumberSetting(deconvolution, "lambdaTV", &p.lambdaTV) > 0 ||
        readNumberSetting(deconvolution, "verbose", &p.verbose) > 0 ||
        readNumberSetting(deconvolution, "blockZsize", &p.blockZsize) > 0 ||
        readNumberSetting(deconvolution, "saveAsUINT16", &saveAs) > 0 ||
        readNumberSetting(deconvolution, "weightThreshold", &p.weightThreshold) > 0)
        return 255;
    p.saveAsUINT16 = saveAs != 0;
    if (const std::optional<std::string> text = deconvolution.attribute("prefix"))
        p.prefix = *text;
    if (const std::optional<std::string> text = deconvolution.attribute("update")) {
        if (*text != "standard" && *text != "sequential") {
            std::cout << "ERROR: deconvolution attribute update is neither standard nor sequential: '" << *text << "'"
                      << std::endl;
            return 255;
        }
        p.update = *text == "sequential" ? deconvolutionUpdate::sequential : deconvolutionUpdate::standard;
    }

    p.anisotropyZ = anisotropyZfromAffine(p.A);
    return 0;
}

float anisotropyZfromAffine(const std::vector<std::vector<float>>& A)
{
    // Identity with a free z scale: entry 10 (marked -1) matches anything.
    static const float T[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
    for (const std::vector<float>& a : A) {
        if (a.size() != 16)
            continue;
        bool match = true;
        for (int k = 0; k < 16 && match; ++k) {
            if (T[k] <= -0.5f)
                continue;
            const float d = T[k] - a[k];
            match = std::fabs(static_cast<double>(d)) <= 0.001;
        }
        if (match)
            return a[10];
    }
    return 1.0f;
}
