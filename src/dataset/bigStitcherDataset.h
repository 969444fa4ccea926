// A BigStitcher project (dataset.xml) as input.
//
// A view is a (time point, setup) pair; a setup is one (angle, channel, illumination, tile), with its
// size and voxel size. A view's registration is the product of its transform chain in the order
// listed, world = T0 T1 ... Tn-1 voxel (the calibration, listed last, applied first), acting on
// 0-based voxel positions: with the output voxel one world unit (BigStitcher's: the project's
// smallest voxel size), that product is exactly a world-convention matrix (worldFrame.h).
//
// Pixels: the TIFF loaders (one stack per view: a file list, or a folder and a file-name pattern
// with {t}, {c}, {a}, {i}, {x}, repeated letters padding with zeros) and BigDataViewer HDF5 (full
// resolution, as volumeFile.h names a dataset of an HDF5 file). Other loaders are refused.
//
// Every refusal throws tarvane::error with one "ERROR: " line and status 255 (2 for a
// registration that is not invertible).
#pragma once

#include "warp/worldFrame.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvane {

struct datasetSetup {
    int id = 0;
    std::array<std::int64_t, 3> size{};  // x, y, z voxels
    std::array<double, 3> voxelSize{1.0, 1.0, 1.0};
    std::string unit;
    // Attribute ids: "angle", "channel", "illumination", "tile" (0 when the setup names none).
    std::map<std::string, int> attributes;
};

// Which views a run takes: ids of time points, channels, angles and illuminations; none: all.
struct datasetSelection {
    std::optional<std::set<int>> timepoints, channels, angles, illuminations;
    // The illuminations of one angle (and tile) as one view, the mean of their images.
    bool fuseIlluminations = false;
};

// A view of a selection, ready to fuse.
struct datasetView {
    int timepoint = 0;
    int setup = 0;
    std::string imageFile;
    std::string psfFile;  // the dataset's PSF entry of the view; empty when it has none
    worldMatrix registration{};
    std::array<std::int64_t, 3> size{};
    // With fused illuminations, a view of several: their setups, image files and PSF entries (empty
    // where a setup has none), the first those above; empty otherwise.
    std::vector<int> illuminationSetups;
    std::vector<std::string> illuminationImages, illuminationPsfs;
};

class bigStitcherDataset {
public:
    explicit bigStitcherDataset(const std::string& xmlPath);

    const std::string& path() const { return xmlPath_; }
    const std::vector<int>& timepoints() const { return timepoints_; }
    const std::vector<datasetSetup>& setups() const { return setups_; }
    // The ids of an attribute ("channel", ...) the setups use, ascending.
    std::vector<int> attributeIds(const std::string& attribute) const;

    // The (time point, channel) pairs of a selection, time points first. Refuses ids the dataset
    // does not have.
    std::vector<std::pair<int, int>> timepointChannels(const datasetSelection& selection) const;
    // The views of one time point and channel of the selection, by setup id, missing views left out;
    // refuses when one's image file does not exist or its registration is not invertible. With
    // fuseIlluminations the illuminations of an angle and tile are one view, refused unless they
    // agree in size and registration (averaged in their common frame, the mean of their images is
    // exactly the mean of the images warped).
    std::vector<datasetView> views(int timepoint, int channel, const datasetSelection& selection) const;
    // The named BoundingBoxDefinition as an output frame (its voxel p centred at world min + p).
    worldFrame boundingBox(const std::string& name) const;

private:
    std::string imageFile(int timepoint, const datasetSetup& setup) const;
    // Views of one angle and tile (setup order) joined into the first of them.
    std::vector<datasetView> withIlluminationsJoined(const std::vector<datasetView>& views) const;

    std::string xmlPath_;
    std::string basePath_;
    std::string loader_;
    std::vector<datasetSetup> setups_;
    std::map<std::string, std::map<int, std::string>> attributeNames_;  // attribute -> id -> name
    std::vector<int> timepoints_;
    std::set<std::pair<int, int>> missing_;                      // (time point, setup)
    std::map<std::pair<int, int>, worldMatrix> registrations_;   // (time point, setup)
    std::map<std::pair<int, int>, std::string> psfFiles_;        // (time point, setup)
    std::map<std::string, std::pair<std::array<double, 3>, std::array<double, 3>>> boxes_;
    // Loaders: the file list, or a folder and pattern with the attributes kept in one file.
    std::map<std::pair<int, int>, std::string> fileList_;
    std::string imageDirectory_, filePattern_;
    std::string hdf5File_;  // bdv.hdf5: views are its datasets "<file>#t<time point>/s<setup>/0/cells"
};

// Ids written as a list of numbers and ranges ("0-3,7"), or "all" (none). Refuses other texts,
// naming what (e.g. "dataset attribute timepoints").
std::optional<std::set<int>> parseIdSelection(const std::string& text, const std::string& what);

}  // namespace tarvane
