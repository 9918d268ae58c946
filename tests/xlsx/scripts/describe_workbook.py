"""Prints, as JSON, what openpyxl sees in a workbook: sheets, cells (formulas and cached values),
fonts, fills, panes, filters, column widths, data validations, comments and defined names."""
import datetime
import json
import sys

import openpyxl


def plain(value):
    if isinstance(value, (datetime.datetime, datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, datetime.timedelta):
        return value.total_seconds()
    return value


def color(c):
    return c.rgb if c is not None and isinstance(c.rgb, str) else None


def main(path):
    wb = openpyxl.load_workbook(path)
    cached = openpyxl.load_workbook(path, data_only=True)
    result = {
        "sheets": wb.sheetnames,
        "active": wb.active.title,
        "defined_names": [
            {"name": d.name, "local_sheet": d.localSheetId, "hidden": bool(d.hidden),
             "text": d.attr_text}
            for d in wb.defined_names.definedName
        ],
        "detail": {},
    }
    for ws in wb.worksheets:
        cws = cached[ws.title]
        cells = {}
        for row in ws.iter_rows():
            for cell in row:
                cells[cell.coordinate] = {
                    "value": plain(cell.value),
                    "cached": plain(cws[cell.coordinate].value),
                    "bold": bool(cell.font.b),
                    "font_color": color(cell.font.color),
                    "fill": color(cell.fill.fgColor) if cell.fill.fill_type else None,
                    "number_format": cell.number_format,
                }
        result["detail"][ws.title] = {
            "freeze_panes": ws.freeze_panes,
            "auto_filter": ws.auto_filter.ref,
            "widths": {key: dim.width for key, dim in ws.column_dimensions.items()
                       if dim.customWidth},
            "validations": [
                {"type": dv.type, "formula1": dv.formula1, "sqref": str(dv.sqref),
                 "allow_blank": bool(dv.allow_blank), "error_style": dv.errorStyle,
                 "show_error_message": bool(dv.showErrorMessage),
                 "error_title": dv.errorTitle, "error": dv.error}
                for dv in ws.data_validations.dataValidation
            ],
            "comments": {c.coordinate: c.comment.text for row in ws.iter_rows() for c in row
                         if c.comment is not None},
            "cells": cells,
            "max_row": ws.max_row,
            "max_column": ws.max_column,
        }
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1])
