// Opens each TIFF named in the argument (separated by ";") as ImageJ opens a dropped file and
// prints what a user would see: extents, voxel size, value calibration and every plane's raw
// statistics, and where voxel 0 lies in calibrated units.
files = split(getArgument(), ";");
for (f = 0; f < files.length; f++) {
  open(files[f]);
  getVoxelSize(w, h, d, unit);
  print("file " + files[f]);
  print("size " + getWidth() + " " + getHeight() + " " + nSlices + " " + bitDepth());
  print("voxel " + d2s(w, 6) + " " + d2s(h, 6) + " " + d2s(d, 6) + " " + unit);
  print("calibration " + d2s(calibrate(0), 6) + " " + d2s(calibrate(1), 6));
  x = 0; y = 0; z = 0;
  toScaled(x, y, z);
  print("origin " + d2s(x, 6) + " " + d2s(y, 6) + " " + d2s(z, 6));
  for (z = 1; z <= nSlices; z++) {
    setSlice(z);
    getRawStatistics(n, mean, min, max);
    print("plane " + z + " " + d2s(mean, 6) + " " + d2s(min, 6) + " " + d2s(max, 6));
  }
  close();
}
