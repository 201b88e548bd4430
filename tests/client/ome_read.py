"""Reads an OME-TIFF with tifffile and prints what it saw, a line each:
"is_ome True", "shape 5 24 32", "directories 5", "size_t 5", "type uint8",
"finished true", then per page "page T HEX" (its samples, little-endian) and
"plane T DELTA_T PARTIAL TEXT", and "warning TEXT" for every warning
tifffile gave (warnings and its log).
Usage: ome_read.py FILE [XML_OUT] (XML_OUT: the description written there)."""

import logging
import sys
import warnings
import xml.etree.ElementTree as ET

import tifffile

NS = "{http://www.openmicroscopy.org/Schemas/OME/2016-06}"


class Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.seen = []

    def emit(self, record: logging.LogRecord) -> None:
        self.seen.append(record.getMessage())


def main() -> None:
    log = Collect()
    logging.getLogger("tifffile").addHandler(log)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with tifffile.TiffFile(sys.argv[1]) as tif:
            series = tif.series[0]
            data = series.asarray()
            description = tif.pages[0].description
            out = {"is_ome": tif.is_ome, "shape": list(series.shape),
                   "directories": len(tif.pages)}
    if data.ndim == 2:
        data = data.reshape((1,) + data.shape)
    out["pages"] = [page.astype(page.dtype.newbyteorder("<")).tobytes().hex() for page in data]
    root = ET.fromstring(description.rstrip("\0 \n"))
    pixels = root.find(NS + "Image").find(NS + "Pixels")
    out["size_t"] = int(pixels.get("SizeT"))
    out["type"] = pixels.get("Type")
    out["planes"] = [[int(p.get("TheT")), p.get("DeltaT")] for p in pixels.findall(NS + "Plane")]
    notes = {}
    for note in root.iter(NS + "MapAnnotation"):
        notes[note.get("ID")] = {m.get("K"): m.text or "" for m in note.iter(NS + "M")}
    out["notes"] = [notes.get(p.find(NS + "AnnotationRef").get("ID"), {})
                    for p in pixels.findall(NS + "Plane")]
    out["stack"] = notes.get("Annotation:Stack", {})
    out["warnings"] = [str(w.message) for w in caught] + log.seen
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w", encoding="utf-8") as xml_out:
            xml_out.write(description)
    lines = ["is_ome %s" % out["is_ome"], "shape " + " ".join(map(str, out["shape"])),
             "directories %d" % out["directories"], "size_t %d" % out["size_t"],
             "type %s" % out["type"], "finished %s" % out["stack"].get("finished", "")]
    lines += ["page %d %s" % (t, hex_) for t, hex_ in enumerate(out["pages"])]
    lines += ["plane %d %s %s %s" % (t, delta, note.get("partial", ""), note.get("text", ""))
              for (t, delta), note in zip(out["planes"], out["notes"])]
    lines += ["warning " + w.replace("\n", " ") for w in out["warnings"]]
    print("\n".join(lines))


if __name__ == "__main__":
    main()
