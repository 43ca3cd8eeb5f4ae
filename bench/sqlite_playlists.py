#!/usr/bin/env python3
"""Playlist edits done with SQLite, the anchor beside bench_playlists, driven over a pipe.

Loads the library document that bench_playlists wrote (10,000 tracks, the last 1,000 in the
trash) into a fresh database with synchronous=FULL, as bench/sqlite_library.py does, with the
same 10 playlists: the first with 1,000 takes, the others with 200 each. Then answers one line
per command read from standard input:

  ready                 -> a description of the database
  add <round> <n>       -> the mean milliseconds of n edits, each adding one fresh take to the
                           first playlist
  remove <round> <n>    -> the same for removing those takes again
  quit

One edit is one transaction: the take is checked (present, not in the trash), its row in the
playlist's takes is inserted (at the end) or deleted, and the playlist's updatedAt is set.
Takes 5000 + round * n + i are the fresh ones, as in bench_playlists.

Usage: bench/sqlite_playlists.py <library.json>
"""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

PLAYLISTS = 10
LONG = 1000
SHORT = 200


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        tracks = json.load(f)["tracks"]
    ids = [t["id"] for t in tracks]
    work = tempfile.mkdtemp(prefix="quarn-bench-sqlite-playlists-")
    try:
        db = sqlite3.connect(os.path.join(work, "library.db"), isolation_level=None)
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE tracks (id TEXT PRIMARY KEY, created_at REAL, trashed_at REAL, "
                   "doc TEXT)")
        db.execute("CREATE TABLE playlists (id TEXT PRIMARY KEY, name TEXT, created_at REAL, "
                   "updated_at REAL)")
        db.execute("CREATE TABLE playlist_takes (playlist_id TEXT, position INTEGER, "
                   "track_id TEXT, PRIMARY KEY (playlist_id, track_id))")
        db.execute("CREATE INDEX playlist_order ON playlist_takes (playlist_id, position)")
        db.execute("BEGIN")
        db.executemany("INSERT INTO tracks VALUES (?, ?, ?, ?)",
                       [(t["id"], t["createdAt"], t.get("trashedAt"),
                         json.dumps(t, ensure_ascii=False)) for t in tracks])
        for p in range(PLAYLISTS):
            pid = f"playlist-{p}"
            db.execute("INSERT INTO playlists VALUES (?, ?, ?, ?)",
                       (pid, f"Mix {p + 1}", 0.0, 0.0))
            count = LONG if p == 0 else SHORT
            takes = []
            for t in range(count):
                take = ids[(p * 617 + t * 7) % 4000]
                if take not in takes:
                    takes.append(take)
            db.executemany("INSERT INTO playlist_takes VALUES (?, ?, ?)",
                           [(pid, i, take) for i, take in enumerate(takes)])
        db.execute("COMMIT")

        def add(take):
            db.execute("BEGIN")
            row = db.execute("SELECT trashed_at FROM tracks WHERE id = ?", (take,)).fetchone()
            assert row is not None and row[0] is None
            db.execute("INSERT OR IGNORE INTO playlist_takes VALUES (?, (SELECT "
                       "COALESCE(MAX(position) + 1, 0) FROM playlist_takes WHERE "
                       "playlist_id = ?), ?)", ("playlist-0", "playlist-0", take))
            db.execute("UPDATE playlists SET updated_at = ? WHERE id = ?",
                       (time.time() * 1000, "playlist-0"))
            db.execute("COMMIT")

        def remove(take):
            db.execute("BEGIN")
            db.execute("DELETE FROM playlist_takes WHERE playlist_id = ? AND track_id = ?",
                       ("playlist-0", take))
            db.execute("UPDATE playlists SET updated_at = ? WHERE id = ?",
                       (time.time() * 1000, "playlist-0"))
            db.execute("COMMIT")

        for line in sys.stdin:
            words = line.split()
            if not words or words[0] == "quit":
                break
            if words[0] == "ready":
                print(f"sqlite {sqlite3.sqlite_version}, {len(ids)} tracks, {PLAYLISTS} playlists,"
                      f" synchronous=FULL", flush=True)
                continue
            edit = add if words[0] == "add" else remove
            round_, n = int(words[1]), int(words[2])
            t0 = time.perf_counter()
            for i in range(n):
                edit(ids[5000 + round_ * n + i])
            print(f"{(time.perf_counter() - t0) * 1000.0 / n:.4f}", flush=True)
        db.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
