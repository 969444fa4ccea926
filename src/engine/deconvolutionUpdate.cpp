#include "engine/deconvolutionUpdate.h"

std::int32_t defaultIterations(deconvolutionUpdate update, backProjectorKind backProjector)
{
    const bool unmatched = backProjector == backProjectorKind::wienerButterworth;
    if (update == deconvolutionUpdate::sequential)
        return unmatched ? 1 : 15;
    return unmatched ? 20 : 40;
}

std::int32_t autoIterationCap(deconvolutionUpdate update, backProjectorKind backProjector)
{
    return 2 * defaultIterations(update, backProjector);
}
