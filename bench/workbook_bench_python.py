"""The task workbook jobs done the way a Python program would do them with openpyxl.

Usage:
  workbook_bench_python.py WORKBOOK CLEAR_COPY OUT_DIR RUNS FIRST_ROW
      times RUNS runs of each job and prints one JSON line with every sample in seconds:
        read      load_workbook(data_only) of WORKBOOK and a dict per task row, as read_task
                  builds them
        generate  a new workbook: header, every row of WORKBOOK, the dressing, save
        clear     load_workbook, clear one row's cells, save beside it and os.replace
  workbook_bench_python.py one read WORKBOOK
  workbook_bench_python.py one clear WORKBOOK SHEET_ROW
      one job in this fresh process; prints its seconds and the process's peak memory
"""

import json
import os
import resource
import sys
import time

import openpyxl
from openpyxl.styles import Font
from openpyxl.worksheet.datavalidation import DataValidation

TITLE = "小红书发布任务"
WIDTHS = [16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24]
LISTS = {"PK封面": "关闭,打开", "声明原创": "不声明,声明原创", "发布类型": "本地发布,云发布"}


def source_rows(path):
    ws = openpyxl.load_workbook(path).active
    rows = [list(r) for r in ws.iter_rows(values_only=True)]
    return rows[0], rows[1:]


def generate(headers, rows, path):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = TITLE
    ws.append(headers)
    for row in rows:
        ws.append(row)
    for cell in ws[1]:
        cell.font = Font(bold=True)
    ws.freeze_panes = "A2"
    ws.auto_filter.ref = "A1:L%d" % max(2, ws.max_row)
    for i, width in enumerate(WIDTHS):
        ws.column_dimensions[openpyxl.utils.get_column_letter(i + 1)].width = width
    for column, header in enumerate(headers, start=1):
        if header in LISTS:
            letter = openpyxl.utils.get_column_letter(column)
            dv = DataValidation(type="list", formula1='"%s"' % LISTS[header], allow_blank=True,
                                errorStyle="stop", showErrorMessage=True,
                                errorTitle="无效选项", error="请从下拉选项中选择。")
            dv.add("%s2:%s2000" % (letter, letter))
            ws.add_data_validation(dv)
    wb.save(path)


def read(path):
    ws = openpyxl.load_workbook(path, data_only=True).active
    rows = ws.iter_rows(values_only=True)
    headers = next(rows)
    tasks = []
    for number, values in enumerate(rows, start=2):
        if len(values) < 2 or values[1] in (None, ""):
            continue
        row = dict(zip(headers, values))
        row["__task_row_index"] = number - 2
        row["__task_excel_row"] = number
        tasks.append(row)
    return tasks


def clear(path, row):
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    for cell in ws[row]:
        cell.value = None
    temp = os.path.join(os.path.dirname(path), ".clear.%d.xlsx" % os.getpid())
    wb.save(temp)
    os.replace(temp, path)


def timed(job):
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def one(job, workbook, row=None):
    result = []
    if job == "read":
        seconds = timed(lambda: result.append(len(read(workbook))))
    else:
        seconds = timed(lambda: clear(workbook, int(row)))
        result.append(int(row))
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"seconds": seconds, "peak_kb": peak_kb, "rows": result[0]}))


def main():
    if sys.argv[1] == "one":
        one(*sys.argv[2:])
        return
    workbook, clear_copy, out_dir = sys.argv[1:4]
    runs, first_row = int(sys.argv[4]), int(sys.argv[5])
    headers, rows = source_rows(workbook)
    samples = {"read": [], "generate": [], "clear": []}
    expected = None
    for i in range(runs):
        result = []
        samples["read"].append(timed(lambda: result.append(read(workbook))))
        expected = expected or len(result[0])
        if len(result[0]) != expected:
            raise SystemExit("read gave %d rows, before %d" % (len(result[0]), expected))
    for i in range(runs):
        target = os.path.join(out_dir, "python-%d.xlsx" % i)
        samples["generate"].append(timed(lambda: generate(headers, rows, target)))
        os.remove(target)
    for i in range(runs):
        samples["clear"].append(timed(lambda: clear(clear_copy, first_row + i)))
    samples["rows"] = expected
    print(json.dumps(samples))


if __name__ == "__main__":
    main()
