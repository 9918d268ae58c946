"""Opens every snapshot with openpyxl and checks each task row against the original workbook:
the rows listed for a snapshot hold no values, every other row is exactly as it was.

    check_workbooks.py ORIGINAL SNAPSHOT ROWS [SNAPSHOT ROWS ...]

ROWS: the cleared sheet rows, comma-separated (may be empty). Prints "ok N" or the faults."""
import sys

import openpyxl


def rows_of(path):
    ws = openpyxl.load_workbook(path).active
    return {r[0].row: tuple(c.value for c in r) for r in ws.iter_rows(min_row=2)}


def main(original, pairs):
    before = rows_of(original)
    faults = []
    for snapshot, listed in zip(pairs[::2], pairs[1::2]):
        cleared = {int(r) for r in listed.split(",") if r}
        try:
            after = rows_of(snapshot)
        except Exception as e:  # any failure to open is the fault looked for
            faults.append(f"{snapshot}: does not open: {e!r}")
            continue
        for row, values in before.items():
            got = after.get(row, ())
            if row in cleared:
                if any(v is not None for v in got):
                    faults.append(f"{snapshot}: row {row} should be empty: {got}")
            elif got != values:
                faults.append(f"{snapshot}: row {row} changed: {values} -> {got}")
    for f in faults[:20]:
        print(f)
    if faults:
        sys.exit(1)
    print(f"ok {len(pairs) // 2}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
