#!/usr/bin/env python3
"""The track library's work done with SQLite, as the anchor beside bench_library.

Reads the library document that bench_library keeps (QUARN_BENCH_DUMP=<path>), stores each
track as one row (its id, createdAt and its JSON text) in a fresh database with
synchronous=FULL, and times: opening the database and loading every row, selecting every row
newest first, updating one row, and deleting 1,000 rows together with removing 1,000 track
folders like the library's (each with a small "audio.wav").

Usage: bench/sqlite_library.py <library.json>
"""
import json
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

TRASHED = 1000


def timed(fn, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000.0)
    return statistics.median(times)


def connect(path):
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA synchronous=FULL")
    return db


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        tracks = json.load(f)["tracks"]
    rows = [(t["id"], t["createdAt"], json.dumps(t, ensure_ascii=False)) for t in tracks]
    work = tempfile.mkdtemp(prefix="quarn-bench-sqlite-")
    try:
        path = os.path.join(work, "library.db")
        db = connect(path)
        db.execute("CREATE TABLE tracks (id TEXT PRIMARY KEY, created_at REAL, doc TEXT)")
        db.execute("CREATE INDEX tracks_created ON tracks (created_at)")
        db.execute("BEGIN")
        db.executemany("INSERT INTO tracks VALUES (?, ?, ?)", rows)
        db.execute("COMMIT")
        db.close()

        def open_and_load():
            c = connect(path)
            loaded = c.execute("SELECT id, created_at, doc FROM tracks").fetchall()
            assert len(loaded) == len(rows)
            c.close()

        db = connect(path)

        def select_newest_first():
            got = db.execute("SELECT id, created_at, doc FROM tracks ORDER BY created_at DESC")
            assert len(got.fetchall()) == len(rows)

        middle = rows[len(rows) // 2][0]
        counter = [0]

        def update_one():
            counter[0] += 1
            db.execute("UPDATE tracks SET doc = json_set(doc, '$.name', ?) WHERE id = ?",
                       (f"Renamed {counter[0]}", middle))

        print(f"sqlite {sqlite3.sqlite_version}, {len(rows)} rows, synchronous=FULL")
        print(f"open and load all rows: {timed(open_and_load, 10):.1f} ms")
        print(f"select all, newest first: {timed(select_newest_first, 10):.1f} ms")
        print(f"update one row: {timed(update_one, 50):.2f} ms")

        # Deleting 1,000 rows in one transaction and removing their 1,000 folders.
        times = []
        for run in range(3):
            victims = [r[0] for r in rows[-TRASHED:]]
            folders = os.path.join(work, f"tracks{run}")
            for v in victims:
                os.makedirs(os.path.join(folders, v))
                with open(os.path.join(folders, v, "audio.wav"), "wb") as a:
                    a.write(b"RIFF")
            t0 = time.perf_counter()
            db.execute("BEGIN")
            db.executemany("DELETE FROM tracks WHERE id = ?", [(v,) for v in victims])
            db.execute("COMMIT")
            for v in victims:
                shutil.rmtree(os.path.join(folders, v))
            times.append((time.perf_counter() - t0) * 1000.0)
            db.execute("BEGIN")
            db.executemany("INSERT INTO tracks VALUES (?, ?, ?)", rows[-TRASHED:])
            db.execute("COMMIT")
        print(f"delete {TRASHED} rows and remove {TRASHED} folders: "
              f"{statistics.median(times):.1f} ms")
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
