/*
 * Holds the iteration policy and the parsing of option names for the deconvolution. The default
 * count depends on both the update scheme and the back projector, and the automatic cap is derived
 * from it, so changing a default moves its cap too.
 */
#include "engine/deconvolutionUpdate.h"

#include <initializer_list>
#include <utility>

std::int32_t defaultIterations(deconvolutionUpdate update, backProjectorKind backProjector)
{
    const bool unmatched = backProjector == backProjectorKind::wienerButterworth;
    if (update == deconvolutionUpdate::sequential)
        return unmatched ? 10 : 12;
    return unmatched ? 20 : 40;
}

std::int32_t autoIterationCap(deconvolutionUpdate update, backProjectorKind backProjector)
{
    // Matched projection gives 80 for standard updates and 24 for sequential ones.
    return 2 * defaultIterations(update, backProjector);
}

std::int32_t iterationsToRun(std::optional<std::int32_t> given, bool automatic, deconvolutionUpdate update,
                             backProjectorKind backProjector)
{
    // Automatic mode wins over an explicit count, which is then ignored.
    if (automatic)
        return autoIterationCap(update, backProjector);
    // A given count is returned unchecked, 0 included.
    return given ? *given : defaultIterations(update, backProjector);
}

int engineVolumesPerView(backProjectorKind backProjector)
{
    return backProjector == backProjectorKind::wienerButterworth ? 5 : 4;
}

namespace {

template <class T>
std::optional<T> named(const std::string& name, std::initializer_list<std::pair<const char*, T>> names)
{
    // Compares whole strings with case, so "Standard" matches nothing and yields nullopt.
    for (const auto& [text, value] : names)
        if (name == text)
            return value;
    return std::nullopt;
}

}  // namespace

std::optional<deconvolutionUpdate> deconvolutionUpdateNamed(const std::string& name)
{
    return named(name, {std::pair{"standard", deconvolutionUpdate::standard},
                        std::pair{"sequential", deconvolutionUpdate::sequential}});
}

std::optional<backProjectorKind> backProjectorNamed(const std::string& name)
{
    return named(name, {std::pair{"matched", backProjectorKind::matched},
                        std::pair{"wiener-butterworth", backProjectorKind::wienerButterworth}});
}
