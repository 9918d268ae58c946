"""Writes a task workbook as an operator would leave it after working in Excel: a styled row, a
formula filled down column M (a shared formula with cached values, as Excel stores it), a comment,
a second sheet, a calculation chain, and shared strings."""
import re
import sys

import openpyxl
from openpyxl.comments import Comment
from openpyxl.styles import Font, PatternFill

from excel_like import rewrite, share_strings

HEADERS = ["小红书昵称", "视频/图片路径(必填)", "视频/图片描述", "视频/图片标题", "视频/图片话题",
           "PK封面", "加入合集", "添加地点", "添加群聊", "声明原创", "发布时间", "发布类型"]


def main(path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "小红书发布任务"
    ws.append(HEADERS)
    for i in range(1, 5):
        ws.append(["账号%d" % i, "D:/素材/%d.mp4" % i, "描述%d" % i, "标题", "#话题", "关闭", "",
                   "", "", "不声明", "立即发布", "本地发布"])
        ws.cell(row=i + 1, column=13, value="=LEN(B%d)" % (i + 1))
    for cell in ws[2]:
        cell.font = Font(b=True, color="FFFF0000")
        cell.fill = PatternFill("solid", fgColor="FFFFFF00")
    ws["B2"].comment = Comment("运营备注", "运营")
    ws.column_dimensions["B"].width = 52
    notes = wb.create_sheet("备注")
    notes["A1"] = "别动这一页"
    notes["B2"] = 12.5
    wb.active = 0
    wb.save(path)

    share_strings(path)
    rewrite(path, {
        "xl/worksheets/sheet1.xml": shared_formula,
        "xl/_rels/workbook.xml.rels": lambda x: x.replace(
            "</Relationships>",
            '<Relationship Id="rIdChain" Type="http://schemas.openxmlformats.org/'
            'officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/>'
            "</Relationships>"),
        "[Content_Types].xml": lambda x: x.replace(
            "</Types>",
            '<Override PartName="/xl/calcChain.xml" ContentType="application/'
            'vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>'),
    }, {"xl/calcChain.xml":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<c r="M2" i="1"/><c r="M3"/><c r="M4"/><c r="M5"/></calcChain>'})


def shared_formula(xml):
    """M2 holds the text of the group, M3:M5 only its index, each with its cached value."""
    def replace(match):
        row = int(match.group(2))
        length = len("D:/素材/%d.mp4" % (row - 1))
        if row == 2:
            f = '<f t="shared" ref="M2:M5" si="0">LEN(B2)</f>'
        else:
            f = '<f t="shared" si="0"/>'
        return '<c r="M%d"%s>%s<v>%d</v></c>' % (row, match.group(1) or "", f, length)

    new, count = re.subn(r'<c r="M(?:\d+)"( s="\d+")?><f>LEN\(B(\d+)\)</f><v></v></c>', replace, xml)
    assert count == 4, count
    return new


if __name__ == "__main__":
    main(sys.argv[1])
