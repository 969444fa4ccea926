#!/usr/bin/python3
"""Writes the seed files of the TIFF reader's fuzz target into fuzz_seeds_tiff/: small stacks of
the kinds the reader opens, and the hostile kinds it must refuse (a description that gives fewer or
more planes than the pages, data at offset 0 or past the end, a tile far beyond the image).
Run again only to change the seeds; the files are kept in the source tree."""
import os
import struct
import sys

import numpy
import tifffile

folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_seeds_tiff")
stack = (numpy.arange(3 * 6 * 8) * 37 % 65521).astype(numpy.uint16).reshape(3, 6, 8)


def path(name):
    return os.path.join(folder, name)


def patch_first_page(name, tag, value):
    """Overwrites the value of a SHORT or LONG tag of the first page of a classic little-endian TIFF."""
    with open(path(name), "r+b") as f:
        data = bytearray(f.read())
        ifd = struct.unpack_from("<I", data, 4)[0]
        for k in range(struct.unpack_from("<H", data, ifd)[0]):
            entry = ifd + 2 + 12 * k
            found, kind = struct.unpack_from("<HH", data, entry)
            if found == tag:
                struct.pack_into("<H" if kind == 3 else "<I", data, entry + 8, value)
                f.seek(0)
                f.write(data)
                return
    sys.exit(f"no tag {tag} in {name}")


def end_after_first_page(name):
    """ImageJ's layout for large stacks: the first page's next-directory offset set to 0."""
    with open(path(name), "r+b") as f:
        data = bytearray(f.read())
        ifd = struct.unpack_from("<I", data, 4)[0]
        entries = struct.unpack_from("<H", data, ifd)[0]
        struct.pack_into("<I", data, ifd + 2 + 12 * entries, 0)
        f.seek(0)
        f.write(data)


def ome(size_z):
    return (
        '<?xml version="1.0" encoding="UTF-8"?><OME xmlns="http://www.openmicroscopy.org/Schemas/OME/2016-06">'
        '<Image ID="Image:0"><Pixels ID="Pixels:0" DimensionOrder="XYZCT" Type="uint16" SizeX="8" SizeY="6" '
        f'SizeZ="{size_z}" SizeC="1" SizeT="1" PhysicalSizeX="0.2" PhysicalSizeY="0.2" PhysicalSizeZ="1.5">'
        f'<TiffData IFD="0" PlaneCount="{size_z}"/></Pixels></Image></OME>'
    )


# Pages of one grayscale plane each, with no description of tifffile's own.
plain = {"metadata": None, "photometric": "minisblack"}

os.makedirs(folder, exist_ok=True)
tifffile.imwrite(path("imagej_stack.tif"), stack, imagej=True, resolution=(2, 2),
                 metadata={"axes": "ZYX", "spacing": 1.5, "unit": "micron"})
tifffile.imwrite(path("imagej_channels_only.tif"), stack, imagej=True)
tifffile.imwrite(path("imagej_one_page.tif"), stack, imagej=True, metadata={"axes": "ZYX"})
end_after_first_page("imagej_one_page.tif")
tifffile.imwrite(path("ome_stack.tif"), stack, description=ome(3), **plain)
tifffile.imwrite(path("ome_size_z_below_pages.tif"), stack, description=ome(2), **plain)
tifffile.imwrite(path("imagej_fewer_images.tif"), stack, description="ImageJ=1.53t\nimages=2\n", **plain)
tifffile.imwrite(path("imagej_more_images.tif"), stack, description="ImageJ=1.53t\nimages=9\nslices=9\n", **plain)
tifffile.imwrite(path("tiled_zlib.tif"), stack, tile=(16, 16), compression="zlib", **plain)
tifffile.imwrite(path("big_endian_float.tif"), stack.astype(">f4"), byteorder=">", **plain)
tifffile.imwrite(path("bigtiff.tif"), stack, bigtiff=True, **plain)
tifffile.imwrite(path("strip_offset_zero.tif"), stack, **plain, rowsperstrip=6)
patch_first_page("strip_offset_zero.tif", 273, 0)
tifffile.imwrite(path("strip_past_the_end.tif"), stack, **plain, rowsperstrip=6)
patch_first_page("strip_past_the_end.tif", 273, 1 << 30)
tifffile.imwrite(path("tile_far_beyond_image.tif"), stack, tile=(16, 16), **plain)
patch_first_page("tile_far_beyond_image.tif", 322, 65520)
patch_first_page("tile_far_beyond_image.tif", 323, 65520)
