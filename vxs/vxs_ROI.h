#pragma once
// An axis-aligned region of a 5D image, bounds inclusive, in element indices.

#include <cstdint>

class vxs_ROI {
public:
    uint32_t lowerBound[5] = {0, 0, 0, 0, 0};
    uint32_t upperBound[5] = {0, 0, 0, 0, 0};

    void setFullImage(const uint32_t dims[5])
    {
        for (int d = 0; d < 5; d++) {
            lowerBound[d] = 0;
            upperBound[d] = dims[d] - 1;
        }
    }

    // The whole image limited to index 'value' along dimension 'dim'.
    void setPlane(uint32_t value, int dim, const uint32_t dims[5])
    {
        setFullImage(dims);
        lowerBound[dim] = upperBound[dim] = value;
    }

    uint64_t extent(int d) const { return uint64_t(upperBound[d]) - lowerBound[d] + 1; }

    uint64_t numberOfElements() const
    {
        uint64_t n = 1;
        for (int d = 0; d < 5; d++)
            n *= extent(d);
        return n;
    }

    // True when the region is not empty and lies inside an image of the given extents.
    bool isInside(const uint32_t dims[5]) const
    {
        for (int d = 0; d < 5; d++)
            if (lowerBound[d] > upperBound[d] || upperBound[d] >= dims[d])
                return false;
        return true;
    }
};
