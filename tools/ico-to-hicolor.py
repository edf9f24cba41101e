#!/usr/bin/env python3
"""Lays the images of an .ico file out as a hicolor icon theme tree, one PNG per size:

    python3 tools/ico-to-hicolor.py launcher/icons/icon.ico <out> quillora-local

writes <out>/<N>x<N>/apps/quillora-local.png for every image the .ico holds, so the desktop's
menu gets exactly the pictures the Windows program carries. Only square images stored as PNG
are accepted: anything else in the .ico means it was not drawn by tools/draw-icon.py and is
refused rather than silently dropped.

Standard library only.
"""

import pathlib
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(data):
    """(width, height) from a PNG's IHDR chunk."""
    if not data.startswith(PNG_SIGNATURE) or data[12:16] != b"IHDR":
        raise ValueError("not a PNG image")
    return struct.unpack(">II", data[16:24])


def ico_images(data):
    """The PNG images of an .ico file, as (size, bytes), in directory order."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1 or count == 0:
        raise ValueError("not an icon file")
    images = []
    for index in range(count):
        entry = struct.unpack_from("<BBBBHHII", data, 6 + 16 * index)
        length, offset = entry[6], entry[7]
        if offset + length > len(data):
            raise ValueError(f"image {index} lies past the end of the file")
        image = data[offset:offset + length]
        width, height = png_size(image)
        if width != height:
            raise ValueError(f"image {index} is {width}x{height}, not square")
        images.append((width, image))
    sizes = [size for size, _ in images]
    if len(set(sizes)) != len(sizes):
        raise ValueError(f"sizes repeat: {sizes}")
    return images


def main(argv):
    if len(argv) != 4:
        sys.exit("uso: ico-to-hicolor.py <icono.ico> <carpeta> <nombre>")
    source, out, name = pathlib.Path(argv[1]), pathlib.Path(argv[2]), argv[3]
    try:
        images = ico_images(source.read_bytes())
    except (OSError, ValueError, struct.error) as err:
        sys.exit(f"{source}: {err}")
    for size, image in images:
        folder = out / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.png").write_bytes(image)


if __name__ == "__main__":
    main(sys.argv)
