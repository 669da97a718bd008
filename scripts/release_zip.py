#!/usr/bin/env python3
"""Writes a zip archive that is the same bytes whenever it is made.

    python3 release_zip.py OUT.zip EPOCH FILE...

Each FILE goes in under its own base name, in the order given, deflated,
dated EPOCH (seconds since 1970, UTC: SOURCE_DATE_EPOCH) and with no other
time or owner in it. Names that are not ASCII are stored as UTF-8 with the
flag that says so, which Windows' own zip folders read. Python standard
library only.
"""

import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) < 4:
        print("usage: release_zip.py OUT.zip EPOCH FILE...", file=sys.stderr)
        return 2
    out, epoch, files = argv[1], int(argv[2]), argv[3:]
    # The zip format counts from 1980, in steps of two seconds.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(out, "w") as archive:
        for path in files:
            entry = zipfile.ZipInfo(os.path.basename(path), date_time=stamp)
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.create_system = 3  # Unix, so that the mode below is read as one
            entry.external_attr = 0o644 << 16
            with open(path, "rb") as f:
                archive.writestr(entry, f.read(), compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
