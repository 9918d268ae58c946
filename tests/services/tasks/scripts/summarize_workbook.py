"""Prints, as one JSON object, what openpyxl sees in a workbook: per sheet its panes, filter,
custom widths, validations, comments, and every cell with a value (formulas as written), with
the bold and fill of each cell."""
import datetime
import json
import sys

import openpyxl


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date)):
        return value.isoformat()
    return value


def main(path):
    wb = openpyxl.load_workbook(path)
    out = {"sheets": wb.sheetnames, "active": wb.active.title, "detail": {}}
    for ws in wb.worksheets:
        cells, bold, fill = {}, [], {}
        for row in ws.iter_rows():
            for c in row:
                if c.value is not None:
                    cells[c.coordinate] = plain(c.value)
                if c.font is not None and c.font.b:
                    bold.append(c.coordinate)
                if c.fill is not None and c.fill.fill_type:
                    fill[c.coordinate] = c.fill.fgColor.rgb
        out["detail"][ws.title] = {
            "freeze": ws.freeze_panes,
            "filter": ws.auto_filter.ref,
            "widths": {k: d.width for k, d in ws.column_dimensions.items() if d.customWidth},
            "validations": [
                {"sqref": str(v.sqref), "type": v.type, "formula1": v.formula1,
                 "allow_blank": bool(v.allow_blank), "style": v.errorStyle,
                 "show_error": bool(v.showErrorMessage), "title": v.errorTitle, "error": v.error}
                for v in ws.data_validations.dataValidation],
            "comments": {c.coordinate: c.comment.text for row in ws.iter_rows() for c in row
                         if c.comment is not None},
            "cells": cells,
            "bold": bold,
            "fill": fill,
        }
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
