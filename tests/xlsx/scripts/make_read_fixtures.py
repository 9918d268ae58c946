"""Writes the workbooks the reader is tested against into the folder given as the argument.
Where openpyxl cannot produce what Excel writes (cached formula values, rich text runs, phonetic
runs), the parts are edited afterwards the way Excel would have written them."""
import datetime
import os
import sys
import openpyxl
from openpyxl.utils.datetime import CALENDAR_MAC_1904

from excel_like import rewrite, share_strings


def dates(folder):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "日期"
    rows = [
        ("datetime", datetime.datetime(2025, 3, 1, 9, 1, 0), None),
        ("date", datetime.date(2025, 3, 1), None),
        ("rounds up", datetime.datetime(2025, 3, 1, 9, 1, 29, 600000), None),
        ("time", datetime.time(9, 1, 5), None),
        ("cjk custom", datetime.datetime(2024, 12, 31, 23, 59, 59), 'yyyy"年"m"月"d"日" h"时"'),
        ("builtin 14", datetime.datetime(2025, 1, 2), "mm-dd-yy"),
        ("locale bracket", datetime.datetime(2025, 1, 2, 3, 4, 5), "[$-804]yyyy/m/d h:mm"),
        ("elapsed", 1.5, "[h]:mm:ss"),
        ("percent", 0.25, "0.00%"),
        ("red section", -3, "General;[Red]-General"),
        ("quoted letters", 7, '0 "days"'),
        ("whole float", 3.0, None),
        ("fraction", 0.1, None),
        ("big", 123456789012, None),
        ("bool", True, None),
        ("text that looks like a date", "2025-03-01", None),
    ]
    for i, (label, value, fmt) in enumerate(rows, start=1):
        ws.cell(row=i, column=1, value=label)
        cell = ws.cell(row=i, column=2, value=value)
        if fmt:
            cell.number_format = fmt
    wb.save(os.path.join(folder, "dates.xlsx"))

    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    ws = wb.active
    ws["A1"] = datetime.datetime(2025, 3, 1, 9, 1, 0)
    ws["A2"] = datetime.date(1904, 1, 2)
    wb.save(os.path.join(folder, "dates1904.xlsx"))


def formulas(folder):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = 2
    ws["A2"] = 3
    ws["A3"] = "=A1+A2"
    ws["B1"] = '=A1&"x"'
    ws["C1"] = "=1/0"
    ws["D1"] = "=A1>1"
    ws["E1"] = "=A1/3"
    ws["F1"] = "=NOW()"  # no cached value: reads as empty
    path = os.path.join(folder, "formulas.xlsx")
    wb.save(path)

    def cache(xml):
        xml = xml.replace("<f>A1+A2</f><v></v>", "<f>A1+A2</f><v>5</v>")
        xml = xml.replace('<c r="B1"><f>A1&amp;"x"</f><v></v>',
                          '<c r="B1" t="str"><f>A1&amp;"x"</f><v>2x</v>')
        xml = xml.replace('<c r="C1"><f>1/0</f><v></v>', '<c r="C1" t="e"><f>1/0</f><v>#DIV/0!</v>')
        xml = xml.replace('<c r="D1"><f>A1&gt;1</f><v></v>', '<c r="D1" t="b"><f>A1&gt;1</f><v>1</v>')
        xml = xml.replace("<f>A1/3</f><v></v>", "<f>A1/3</f><v>0.66666666666666663</v>")
        return xml

    rewrite(path, {"xl/worksheets/sheet1.xml": cache})


def rich_text(folder):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "RICH"
    ws["A2"] = "plain"
    ws["A3"] = "CR"
    ws["A4"] = "BLANK"
    path = os.path.join(folder, "rich.xlsx")
    wb.save(path)
    share_strings(path)

    def runs(xml):
        xml = xml.replace(
            "<si><t>RICH</t></si>",
            '<si><r><rPr><b/><sz val="11"/></rPr><t>加粗</t></r>'
            '<r><t xml:space="preserve"> 普通 </t></r><r><t>end</t></r>'
            '<rPh sb="0" eb="1"><t>ジャ</t></rPh><phoneticPr fontId="1"/></si>')
        xml = xml.replace("<si><t>CR</t></si>", "<si><t>a_x000D_b_x005F_x0041_</t></si>")
        xml = xml.replace("<si><t>BLANK</t></si>", '<si><t xml:space="preserve">  </t></si>')
        return xml

    rewrite(path, {"xl/sharedStrings.xml": runs})


def inserted_row(folder):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "任务"
    ws.append(["小红书昵称", "视频/图片路径(必填)"])
    ws.append(["甲", "D:/素材/1.mp4"])
    ws.append(["乙", "D:/素材/2.mp4"])
    ws.insert_rows(3)  # above 乙's item
    ws["A3"] = "丙"
    ws["B3"] = "D:/素材/插入.mp4"
    path = os.path.join(folder, "inserted.xlsx")
    wb.save(path)
    share_strings(path)


def second_active(folder):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "first"
    ws = wb.create_sheet("第二页")
    ws["A1"] = "second"
    ws["C5"] = "far"
    ws["D9"].font = openpyxl.styles.Font(b=True)  # styled, no value
    wb.active = 1
    wb.save(os.path.join(folder, "second_active.xlsx"))


if __name__ == "__main__":
    out = sys.argv[1]
    dates(out)
    formulas(out)
    rich_text(out)
    inserted_row(out)
    second_active(out)
