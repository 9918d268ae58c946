"""The record store's queries run by Python's sqlite3 on the same database file.

Usage: records_bench_python.py DATABASE RUNS QUERIES_JSON
QUERIES_JSON is a list of {"job", "sql", "params"}. Each query runs RUNS times, each time on a
connection of its own as the store opens one per call, with every row fetched. Prints one JSON
line: {"job": {"samples": [seconds...], "ids": [first column of the last run's rows]}}.
"""

import json
import sqlite3
import sys
import time


def main():
    database, runs, queries = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    out = {}
    for query in queries:
        samples, rows = [], []
        for _ in range(runs):
            start = time.perf_counter()
            connection = sqlite3.connect(database)
            rows = connection.execute(query["sql"], query["params"]).fetchall()
            connection.close()
            samples.append(time.perf_counter() - start)
        out[query["job"]] = {"samples": samples, "ids": [row[0] for row in rows]}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
