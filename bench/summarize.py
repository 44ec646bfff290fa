#!/usr/bin/env python3
"""Prints every benchmark as a ratio against its baseline from the same run."""
import json
import os
import re
import statistics
import sys

out = sys.argv[1]
only = sys.argv[2] if len(sys.argv) > 2 else None


def load(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return json.load(f)


def hf(name):
    data = load(name)
    return {r["command"]: statistics.median(r["times"]) for r in data["results"]} if data else {}


def gb(name):
    data = load(name)
    return {b["name"]: b for b in data["benchmarks"]} if data else {}


def soak_summary():
    soak = load("soak.json")
    if not soak:
        return
    print("\nSoak, Rename bridge, instant model")
    print(f"  {soak['files']} files ({soak['workers']} workers) in {soak['run_s']:.0f} s "
          f"(inputs generated in {soak['generate_s']:.0f} s)")
    print(f"    rows per second: first thousand {soak['first_1000_files_per_s']:.1f}, last thousand "
          f"{soak['last_1000_files_per_s']:.1f}, ratio {soak['last_over_first_rate']:.2f} (goal 0.9-1.1)")
    print(f"    resident memory: {soak['rss_after_1000_kib']/1024:.1f} MiB after the first thousand, "
          f"{soak['rss_after_run_kib']/1024:.1f} MiB after the run, ratio "
          f"{soak['rss_after_run_over_1000']:.2f} (goal <= 1.1)")
    if "heap_in_use_after_run_kib" in soak:
        print(f"    of which malloc holds live: {soak['heap_in_use_after_1000_kib']/1024:.1f} MiB after the first "
              f"thousand, {soak['heap_in_use_after_run_kib']/1024:.1f} MiB after the run")
    print(f"    history.db growth: {soak['history_db_bytes_per_file']:.0f} bytes per file")


if only == "soak":
    soak_summary()
    sys.exit(0)


jpeg = hf("jpeg.json")
png = hf("png.json")
single = hf("single.json")
print("\nPayloads")
if jpeg:
    print(f"  100 JPEG 4000x3000 -> 768, 2 workers: quillet {jpeg['quillet']:.2f}s, "
          f"Pillow {jpeg['pillow']:.2f}s, djpeg floor {jpeg['djpeg-floor']:.2f}s")
    print(f"    speed-up over Pillow: {jpeg['pillow'] / jpeg['quillet']:.2f}x (goal >= 2.5x)")
    print(f"    over the decode floor: {jpeg['quillet'] / jpeg['djpeg-floor']:.2f}x (goal <= 2x)")
if png:
    print(f"  PNG 3000x2000 alpha -> 512: quillet {png['quillet']*1000:.0f} ms, Pillow {png['pillow']*1000:.0f} ms, "
          f"speed-up {png['pillow'] / png['quillet']:.2f}x (goal >= 1x)")
for name, label in (("heic", "HEIC 4032x3024 -> 768"), ("pdf", "10-page text PDF"), ("pptx", "50-slide PPTX")):
    if name in single:
        print(f"  {label}: quillet {single[name]*1000:.0f} ms (no Pillow baseline for this format in Debian)")
peak = load("peak-jpeg.json")
if peak:
    print(f"  peak memory, one 4000x3000 JPEG: {peak['peak_kib']/1024:.1f} MiB resident (goal < 40 MiB), of which "
          f"{peak['startup_kib']/1024:.1f} MiB are the libraries mapped at start-up; the payload itself "
          f"adds {(peak['peak_kib'] - peak['startup_kib'])/1024:.1f} MiB (goal < 20 MiB)")

thumbs = hf("thumbs.json")
if thumbs:
    print("\nThumbnails")
    print(f"  100 JPEG 4000x3000 -> 96x96, one after another: quillet {thumbs['quillet']:.2f}s, "
          f"vips_thumbnail alone {thumbs['vips-thumbnail']:.2f}s, Pillow {thumbs['pillow']:.2f}s")
    print(f"    over vips_thumbnail alone: {thumbs['quillet'] / thumbs['vips-thumbnail']:.2f}x (goal <= 1.5x)")
    print(f"    speed-up over Pillow draft + thumbnail: {thumbs['pillow'] / thumbs['quillet']:.2f}x (goal > 1x)")

journal = gb("journal.json")
print("\nJournal")
if journal:
    deferred = journal["BM_IndexDeferredCommit/10000/iterations:3"]["real_time"]
    each = journal["BM_IndexCommitEachRow/10000/iterations:1"]["real_time"]
    print(f"  10,000 index rows: deferred commit {deferred:.0f} ms, commit per row {each:.0f} ms, "
          f"ratio {each / deferred:.1f}x (goal >= 50x)")
    search = journal["BM_SearchFiles/iterations:5"]["real_time"]
    grep = hf("grep.json").get("grep")
    if grep:
        print(f"  search_files over the corpus: {search:.0f} ms vs grep -ril {grep*1000:.0f} ms, "
              f"{grep * 1000 / search:.1f}x faster than grep (goal > 1x)")

print("\nPlanning, instant model")
for n in (1, 2):
    p = load(f"plan{n}.json")
    if p:
        print(f"  {p['files']} files, {n} worker(s): {p['files_per_s']:.1f} files/s, plan / extraction alone "
              f"{p['plan_over_extract']:.2f}x (goal <= 1.2x), share outside extraction "
              f"{p['share_outside_extraction']*100:.0f}%")
        print(f"    cached re-plan: {p['replan_ms_per_file']:.2f} ms per file, "
              f"{p['replan_over_plan']*100:.2f}% of the first plan (goal < 1%)")

print("\nBridges, against the engine call each wraps")
bridge = load("bridge-rename.json")
if bridge:
    print(f"  Rename analyze, {bridge['files']} files, {bridge['workers']} workers: {bridge['bridge_s']:.2f} s "
          f"vs Engine::plan {bridge['plan_s']:.2f} s, {bridge['bridge_over_plan']:.2f}x (goal <= 1.2x)")
keyword = load("bridge-keyword.json")
if keyword:
    print(f"  Search, keywords over {keyword['rows']} rows: {keyword['bridge_ms']:.0f} ms vs search_files "
          f"{keyword['search_files_ms']:.0f} ms, {keyword['bridge_over_search_files']:.2f}x (goal <= 1.2x)")
emb = load("bridge-embed.json")
if emb:
    print(f"  Search, embeddings over {emb['vectors']} vectors: {emb['bridge_ms']:.0f} ms vs rank "
          f"{emb['rank_ms']:.0f} ms, {emb['bridge_over_rank']:.2f}x (goal <= 1.2x)")
soak_summary()

embed = gb("embed.json")
print("\nEmbedding search")
if embed:
    rank = embed["BM_RankStoredVectors/iterations:5"]
    floor = embed["BM_DotProductFloor/iterations:5"]["real_time"]
    print(f"  rank over stored vectors: {rank['real_time']:.1f} ms vs dot-product floor {floor:.1f} ms, "
          f"{rank['real_time'] / floor:.2f}x (goal <= 3x)")
    mem = load("embed-memory.json")
    if mem:
        print(f"  memory added by a search in a fresh process: {mem['ratio']:.2f}x the raw vector bytes (goal < 2x)")

window = os.path.join(out, "window.txt")
if os.path.exists(window):
    floor, loaded, size = [], [], ""
    for line in open(window):
        if line.startswith("floor "):
            floor.append(float(line.split()[1]))
        m = re.search(r"\]\s+([\d.]+)s\s+DOM loaded", line)
        if m:
            loaded.append(float(m.group(1)))
        m = re.search(r"shell document assembled \((\d+) KiB\)", line)
        if m:
            size = m.group(1)
    if floor and loaded:
        f, q = statistics.median(floor), statistics.median(loaded)
        print("\nWindow")
        print(f"  process start -> page loaded: quillet {q:.2f}s vs bare WebKitGTK window {f:.2f}s, "
              f"{q / f:.2f}x (goal <= 1.3x); shell document {size} KiB")

pages = load("pages.json")
if pages:
    def task(ms):
        return f"{ms:.0f} ms" if ms else "none over 50 ms"
    print("\nPages (Rename list, 5,000 streamed rows, median of "
          f"{pages['runs']} runs, longest task over all runs)")
    print(f"  longest main-thread task: {task(pages['longest_task_ms'])} (goal: none over {pages['goal_task_ms']} ms); "
          f"pushing {task(pages['longest_push_task_ms'])}, scrolling {task(pages['longest_scroll_task_ms'])}, "
          f"filtering {task(pages['longest_filter_task_ms'])}")
    print(f"  5,000 pushes: {pages['push_ms']:.0f} ms vs {pages['floor_push_ms']:.0f} ms into a handler that does "
          f"nothing, {pages['push_ms'] / max(pages['floor_push_ms'], 1):.1f}x")
    print(f"  filter by a word to 1 of 5,000 rows: {pages['filter_ms']:.0f} ms to the next frame")
