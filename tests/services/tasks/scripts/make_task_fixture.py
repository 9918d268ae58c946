"""Writes a task workbook with openpyxl, as an operator might leave it after working in Excel.

Usage: make_task_fixture.py PATH VARIANT
  operator  five items, a second sheet, a styled cell, =LEN(B2) in M2 and a comment
  inserted  four items, then a new item inserted as sheet row 4 above the third
  values    cells of every kind: a date-time, numbers, a boolean, a row without a media path
"""
import datetime
import sys

import openpyxl
from openpyxl.comments import Comment
from openpyxl.styles import Font, PatternFill

HEADERS = ["小红书昵称", "视频/图片路径(必填)", "视频/图片描述", "视频/图片标题", "视频/图片话题",
           "PK封面", "加入合集", "添加地点", "添加群聊", "声明原创", "发布时间", "发布类型"]


def item(i, account):
    return [account, "/素材/视频%d.mp4" % i, "描述%d" % i, "标题%d" % i, "#话题%d" % i, "关闭", "",
            "", "", "不声明", "立即发布", "本地发布"]


def operator(ws, wb):
    for i in range(5):
        ws.append(item(i, "甲" if i % 2 == 0 else "乙"))
    ws["A2"].font = Font(b=True, color="FFFF0000")
    ws["A2"].fill = PatternFill("solid", fgColor="FFFFFF00")
    ws["M2"] = "=LEN(B2)"
    ws["B3"].comment = Comment("运营备注", "运营")
    notes = wb.create_sheet("备注")
    notes["A1"] = "别动这一页"
    notes["B2"] = 12.5


def inserted(ws, wb):
    for i in range(4):
        ws.append(item(i, "甲"))
    ws.insert_rows(4)
    for column, value in enumerate(item(9, "乙"), start=1):
        ws.cell(row=4, column=column, value=value)


def values(ws, wb):
    ws.append(item(0, "甲"))
    ws.append(item(1, "甲"))
    ws.append(["乙", None, "没有素材的行"])
    ws.append(item(3, "乙"))
    ws["K2"] = datetime.datetime(2025, 3, 1, 9, 1)
    ws["K3"] = "2025-03-01 09:01"
    ws["C2"] = 3
    ws["C3"] = 3.5
    ws["D2"] = True


def main(path, variant):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "小红书发布任务"
    ws.append(HEADERS)
    {"operator": operator, "inserted": inserted, "values": values}[variant](ws, wb)
    wb.active = 0
    wb.save(path)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
