"""Inflates every member of a zip archive and checks its CRC; prints what it checked."""
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    bad = archive.testzip()
    if bad is not None:
        raise SystemExit("bad member: %s" % bad)
    infos = archive.infolist()
    total = sum(len(archive.read(info)) for info in infos)
    print("%d members, %d bytes, all checked" % (len(infos), total))
