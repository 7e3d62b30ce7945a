#!/usr/bin/env python3
"""Splits the samples of `perf script -F comm,ip,sym` (call graphs) of `bench_blob_api import` by where
the time per file goes. argv: sampling frequency (Hz), files imported, seconds the import took.

A sample counts for the store's threads ("blobstore-*") or the client (the benchmark's main thread).
It goes to the innermost frame of one of these kinds, template arguments ignored:
  hop       channels, one-shots, wakeups, timers and the reactor (platform::async, futex, epoll, timerfd)
  metadata  the metadata actor and the database (apply: the changes; commit: the commit and its writes)
  entity    the per-blob actors and the finishing step of an import
  task      the import task (the file's calls, the read, the hashing)
  dispatch  the store's main loop taking a request and starting its task
  client    the blob API on the benchmark's side
Across these kinds, "fresh memory" counts the samples inside the heap's growth or a first touch of a
page (sysmalloc, page faults, zeroing a new buffer).
"""
import collections
import re
import sys


def strip_templates(s):
    out, depth = [], 0
    for ch in s:
        if ch == '<':
            depth += 1
        elif ch == '>' and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    return ''.join(out)


HOP = re.compile(r"platform::async::|epoll_reactor|scheduler::(post|wake|do_wait_one)|futex|pthread_cond|"
                 r"epoll_wait|timerfd|pthread_mutex")
KINDS = [
    ("metadata: commit", re.compile(r"commit_write_transaction|MoskMetaStore::commit")),
    ("metadata: apply", re.compile(r"corvane_blobs::store::fs::meta::|mosk::")),
    ("entity", re.compile(r"EntityActor|entity_manager|finish_import|load_trellane_file_state|BlobFileHandle|"
                          r"EntityManager|route_to_entity|entity_commands|BlobStorage")),
    ("task", re.compile(r"corvane_blobs::store::fs::import::|PosixFile")),
    ("dispatch", re.compile(r"store_main_actor|store::fs::.*dispatch|spawn_in_span|store::fs::.*forward")),
    ("client", re.compile(r"corvane_blobs::api::|import_dir")),
]


FRESH = re.compile(r"^(sysmalloc|grow_heap|__memset|exc_page_fault|asm_exc_page_fault|clear_page)")


def fresh_memory(frames):
    # The frames below the first one of ours (libc and the kernel).
    for f in frames:
        if re.search(r"corvane|mosk::|platform::|trellane::", f):
            return False
        if FRESH.search(f):
            return True
    return False


def classify(frames):
    for f in frames:
        if HOP.search(f):
            return "hop"
        for name, rx in KINDS:
            if rx.search(f):
                if name == "metadata: apply" and any(KINDS[0][1].search(g) for g in frames):
                    return KINDS[0][0]
                return name
    return "other"


def main():
    hz, files, seconds = float(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    counts = collections.Counter()
    threads = collections.Counter()
    fresh = collections.Counter()
    comm, frames = None, []

    def flush():
        if comm is None:
            return
        side = "store" if comm.startswith("blobstore") else ("client" if comm == "bench_blob_api" else None)
        if side:
            counts[(side, classify(frames))] += 1
            threads[side] += 1
            if fresh_memory(frames):
                fresh[side] += 1

    for line in sys.stdin:
        if not line.strip():
            flush()
            comm, frames = None, []
            continue
        if comm is None:
            comm = line.split()[0]
            continue
        parts = line.strip().split(None, 1)
        if len(parts) == 2:
            frames.append(strip_templates(parts[1]))
    flush()
    per_file_us = seconds / files * 1e6
    print(f"time per file {per_file_us:.0f} us (wall)")
    for side in ("store", "client"):
        n = threads[side]
        if not n:
            continue
        busy_us = n / hz / files * 1e6
        print(f"{side} threads: {busy_us:.0f} us busy per file ({busy_us / per_file_us:.2f} of the time per file)")
        for (s, kind), k in sorted(counts.items(), key=lambda kv: -kv[1]):
            if s == side:
                print(f"  {kind:18s} {k / n:5.2f} of its busy time, {k / hz / files * 1e6:5.0f} us per file")
        k = fresh[side]
        print(f"  {'(fresh memory)':18s} {k / n:5.2f} of its busy time, {k / hz / files * 1e6:5.0f} us per file, within the above")


if __name__ == "__main__":
    main()
