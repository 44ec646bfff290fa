"""Drives the naming benchmark: Quillet names the corpus through its own
session (managed llama-server, as in a user's run), then the same server
answers the one-prompt baseline for the same files; both are scored alike.

Run by bench/names/run.sh (make bench-names), which makes the venv, the
corpus and quillet-cli. Writes results.json and results.md into --out.
"""

import argparse
import base64
import email
import email.policy
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score as S  # noqa: E402

BASELINE_PROMPT = ("Generate a short descriptive filename for this file. "
                   "Reply with the filename only.")
NO_SERVER = ("No llama-server found (the llama_server_path setting, the folder bundled with "
             "Quillet and the PATH have none): build one from "
             "https://github.com/ggml-org/llama.cpp and set QUILLET_BENCH_LLAMA_SERVER to it "
             "or put it on the PATH.")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_llama_server(configured, quillet_cli):
    """Where Quillet looks: beside the installed application, the
    llama_server_path setting, then the PATH."""
    exe = os.path.realpath(quillet_cli)
    if os.path.basename(os.path.dirname(exe)) == "bin":
        shipped = os.path.join(os.path.dirname(os.path.dirname(exe)), "libexec", "quillet",
                               "llama-server")
        if os.path.exists(shipped):
            return shipped
    if configured:
        return configured if os.path.exists(os.path.expanduser(configured)) else ""
    return shutil.which("llama-server") or ""


def model_files(model_dir):
    ggufs = sorted(f for f in os.listdir(model_dir) if f.endswith(".gguf"))
    mmproj = [f for f in ggufs if f.lower().startswith("mmproj")]
    model = [f for f in ggufs if not f.lower().startswith("mmproj")]
    if not model or not mmproj:
        raise SystemExit(f"{model_dir} holds no model .gguf with its mmproj*.gguf projector")
    return os.path.join(model_dir, model[0]), os.path.join(model_dir, mmproj[0])


def fresh_home(home):
    """The bench's HOME: everything of a previous run goes except the models
    Quillet downloaded into ~/.corvane/models."""
    app = os.path.join(home, ".corvane")
    os.makedirs(app, exist_ok=True)
    for entry in os.listdir(app):
        if entry == "models":
            continue
        path = os.path.join(app, entry)
        shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.remove(path)
    return app


class Session:
    """quillet-cli session: one JSON call per line in, answers and pushes out."""

    def __init__(self, quillet_cli, env):
        self.proc = subprocess.Popen([quillet_cli, "session"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     text=True, encoding="utf-8")
        self.lines = []
        self.cond = threading.Condition()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.cond:
                self.lines.append((time.monotonic(), msg))
                self.cond.notify_all()
        with self.cond:
            self.lines.append((time.monotonic(), None))
            self.cond.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr.append(line)

    def call(self, op, args, call_id):
        self.proc.stdin.write(json.dumps({"id": call_id, "op": op, "args": args}) + "\n")
        self.proc.stdin.flush()
        return self.wait(lambda m: m.get("id") == call_id)

    def wait(self, pred, timeout=7200):
        start = 0
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    t, m = self.lines[i]
                    if m is None:
                        raise RuntimeError("quillet-cli session ended: " + "".join(self.stderr)[-2000:])
                    if pred(m):
                        return t, m
                start = len(self.lines)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no answer from quillet-cli session")
                self.cond.wait(left)

    def pushes(self, page, event):
        with self.cond:
            return [(t, m["push"]["payload"]) for t, m in self.lines
                    if m and "push" in m and m["push"].get("page") == page
                    and m["push"].get("event") == event]

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait(timeout=30)


def wait_healthy(port, stop, out):
    while not stop.is_set():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2) as r:
                if r.status == 200:
                    out.append(time.monotonic())
                    return
        except (OSError, urllib.error.URLError):
            pass
        time.sleep(0.2)


TASK_RE = re.compile(r"\| task (\d+) \|")
PROMPT_RE = re.compile(r"prompt eval time =\s*([\d.]+) ms /\s*(\d+) tokens")
EVAL_RE = re.compile(r"\s eval time =\s*([\d.]+) ms /\s*(\d+) tokens")
STOP_RE = re.compile(r"stop processing: n_tokens = (\d+)")


def server_tasks(log_text):
    """The chat tasks llama-server logged: per task the prompt tokens it
    evaluated, the tokens it generated and the tokens its slot held at the
    end, from which the prompt's size and its cached share follow."""
    tasks = {}
    order = []
    for line in log_text.splitlines():
        m = TASK_RE.search(line)
        if not m:
            continue
        tid = int(m.group(1))
        t = tasks.setdefault(tid, {})
        if tid not in order:
            order.append(tid)
        if (p := PROMPT_RE.search(line)):
            t["evaluated"] = int(p.group(2))
        elif (e := EVAL_RE.search(line)):
            t["completion"] = int(e.group(2))
        elif (s := STOP_RE.search(line)):
            t["held"] = int(s.group(1))
    out = []
    for tid in order:
        t = tasks[tid]
        if {"evaluated", "completion", "held"} <= t.keys():
            prompt = t["held"] - t["completion"] + 1
            out.append({"task": tid, "prompt": prompt, "completion": t["completion"],
                        "cached": max(0, prompt - t["evaluated"])})
    return out


# The HOME Quillet runs with (set from --home).
QUILLET_HOME = None


def server_key():
    """The key the llama-server Quillet starts takes (Quillet's server.key in
    the HOME it runs with), or None before Quillet made one."""
    path = os.path.join(QUILLET_HOME or os.environ.get("HOME", ""), ".corvane", "server.key")
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


def post_chat(port, body, timeout=900):
    headers = {"Content-Type": "application/json"}
    key = server_key()
    if key:
        headers["Authorization"] = "Bearer " + key
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/chat/completions",
                                 data=json.dumps(body).encode(), method="POST",
                                 headers=headers)
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def pdf_text(path):
    import pypdf
    try:
        return (pypdf.PdfReader(path).pages[0].extract_text() or "").strip()
    except Exception:  # noqa: BLE001 - an unreadable page counts as no text
        return ""


def pdf_page_jpeg(path):
    import pypdfium2
    pdf = pypdfium2.PdfDocument(path)
    image = pdf[0].render(scale=150 / 72).to_pil().convert("RGB")
    buf = io.BytesIO()
    image.save(buf, "JPEG", quality=90)
    return buf.getvalue()


def baseline_content(path):
    """What a one-prompt renamer sends for a file: the whole image, or the
    whole text (a PDF's text layer, else its first page as an image)."""
    ext = os.path.splitext(path)[1].lower()
    image = text = None
    if ext in (".jpg", ".jpeg"):
        with open(path, "rb") as f:
            image = f.read()
    elif ext == ".pdf":
        text = pdf_text(path)
        if not text:
            image = pdf_page_jpeg(path)
    elif ext == ".docx":
        import docx
        text = "\n".join(p.text for p in docx.Document(path).paragraphs)
    elif ext == ".eml":
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.default)
        body = msg.get_body(preferencelist=("plain", "html"))
        text = (f"From: {msg['From']}\nDate: {msg['Date']}\nSubject: {msg['Subject']}\n\n"
                + (body.get_content() if body else ""))
    if image is not None:
        url = "data:image/jpeg;base64," + base64.b64encode(image).decode()
        return [{"type": "text", "text": BASELINE_PROMPT},
                {"type": "image_url", "image_url": {"url": url}}]
    return BASELINE_PROMPT + "\n\n" + (text or "")


def run_baseline(port, files_dir, rows):
    results = {}
    for row in rows:
        path = os.path.join(files_dir, row["file"])
        body = {"model": "baseline", "messages": [{"role": "user",
                                                   "content": baseline_content(path)}],
                "max_tokens": 64, "temperature": 0}
        t0 = time.monotonic()
        try:
            reply = post_chat(port, body)
            text = reply["choices"][0]["message"].get("content") or ""
            usage = reply.get("usage", {})
            error = None
        except (OSError, urllib.error.URLError, ValueError, KeyError) as e:
            text, usage, error = "", {}, str(e)
        results[row["file"]] = {
            "name": S.clean_reply(text), "reply": text, "error": error,
            "seconds": time.monotonic() - t0,
            "prompt": usage.get("prompt_tokens", 0),
            "completion": usage.get("completion_tokens", 0),
            "cached": (usage.get("prompt_tokens_details") or {}).get("cached_tokens", 0),
        }
        print(f"  baseline {row['file']}: {results[row['file']]['name']!r}", flush=True)
    return results


def stem(name):
    return os.path.splitext(name)[0]


def cost_of(tasks, files, seconds):
    prompt = sum(t["prompt"] for t in tasks)
    cached = sum(t["cached"] for t in tasks)
    return {
        "seconds_per_file": seconds / files,
        "requests_per_file": len(tasks) / files,
        "prompt_per_file": prompt / files,
        "completion_per_file": sum(t["completion"] for t in tasks) / files,
        "cached_share": cached / prompt if prompt else 0.0,
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--quillet-cli", required=True)
    p.add_argument("--corpus", required=True, help="the folder corpus.py wrote")
    p.add_argument("--home", required=True, help="the bench's HOME, kept between runs")
    p.add_argument("--out", required=True)
    p.add_argument("--model-dir", default=os.environ.get("QUILLET_BENCH_MODEL_DIR", ""))
    p.add_argument("--fetch-model", default="", help="the registry download helper")
    p.add_argument("--llama-server", default=os.environ.get("QUILLET_BENCH_LLAMA_SERVER", ""))
    p.add_argument("--quality", default="", help="the quality setting (fast, balanced, best)")
    p.add_argument("--profile", default="auto")
    p.add_argument("--no-baseline", action="store_true")
    p.add_argument("--request-timeout", type=float, default=0,
                   help="the request_timeout setting in seconds (0: Quillet's default)")
    p.add_argument("--threads", type=int, default=0,
                   help="LLAMA_ARG_THREADS for the server (0: llama-server's default)")
    p.add_argument("--only", default="", help="a regular expression of file names to keep")
    a = p.parse_args()

    llama = find_llama_server(a.llama_server, a.quillet_cli)
    if not llama:
        print(NO_SERVER, file=sys.stderr)
        return 3
    with open(os.path.join(a.corpus, "labels.json"), encoding="utf-8") as f:
        rows = json.load(f)["files"]
    files_dir = os.path.join(a.out, "files")
    shutil.rmtree(files_dir, ignore_errors=True)
    os.makedirs(files_dir)
    rows = [r for r in rows if not a.only or re.search(a.only, r["file"])]
    for r in rows:
        shutil.copy2(os.path.join(a.corpus, "files", r["file"]), files_dir)

    app = fresh_home(a.home)
    global QUILLET_HOME
    QUILLET_HOME = a.home
    env = dict(os.environ, HOME=a.home)
    if a.model_dir:
        model, mmproj = model_files(a.model_dir)
        source = f"model files given in {a.model_dir}"
    else:
        # The registry's "Qwen3-VL 2B (Fast)", downloaded and verified as a
        # user's first run downloads it, into the kept HOME.
        out = subprocess.run([a.fetch_model, "fast"], env=env, capture_output=True, text=True)
        if out.returncode != 0:
            print(out.stderr.strip() or out.stdout.strip(), file=sys.stderr)
            return 4
        model, mmproj = out.stdout.strip().splitlines()[-2:]
        source = "the registry's download"
    port = free_port()
    settings = {
        "base_url": f"http://127.0.0.1:{port}/v1",
        "fallback_base_url": "http://127.0.0.1:9/v1",
        "manage_server": True,
        "model_gguf": model,
        "mmproj_gguf": mmproj,
        "onboarded": True,
        "update_check": False,
        "learn_corrections": False,
    }
    if a.llama_server:
        settings["llama_server_path"] = a.llama_server
    if a.quality:
        settings["quality"] = a.quality
    if a.request_timeout:
        settings["request_timeout"] = a.request_timeout
    if a.threads:
        # llama-server reads it from the environment Quillet's child inherits.
        env["LLAMA_ARG_THREADS"] = str(a.threads)
    with open(os.path.join(app, "config.json"), "w") as f:
        json.dump(settings, f, indent=1)
    version = subprocess.run([llama, "--version"], capture_output=True, text=True)
    build = " ".join((version.stdout + version.stderr).split())
    print(f"== Quillet on {len(rows)} files; llama-server {llama} ({build}); model {model}",
          flush=True)

    log_path = os.path.join(app, "logs", "llama-server.log")
    session = Session(a.quillet_cli, env)
    ready = []
    stop = threading.Event()
    threading.Thread(target=wait_healthy, args=(port, stop, ready), daemon=True).start()
    t_start = time.monotonic()
    try:
        _, answer = session.call("rename_analyze",
                                 [files_dir, {"default_profile": a.profile}], 1)
        if not (answer.get("result") or {}).get("ok"):
            raise RuntimeError(f"rename_analyze refused: {answer}")
        t_done, done = session.wait(lambda m: "push" in m and m["push"].get("page") == "rename"
                                    and m["push"].get("event") in ("done", "failed"))
        stop.set()
        t_ready = ready[0] if ready else t_start
        cards = {os.path.basename(c["row"]["path"]): c["row"]
                 for _, c in session.pushes("rename", "card")}
        with open(log_path, encoding="utf-8", errors="replace") as f:
            quillet_log = f.read()
        quillet_tasks = server_tasks(quillet_log)
        baseline = {}
        if not a.no_baseline:
            print("== baseline on the same server", flush=True)
            t_base = time.monotonic()
            baseline = run_baseline(port, files_dir, rows)
            baseline_seconds = time.monotonic() - t_base
            with open(log_path, encoding="utf-8", errors="replace") as f:
                baseline_log = f.read()[len(quillet_log):]
            baseline_tasks = server_tasks(baseline_log)
    finally:
        session.close()

    quillet_rows, baseline_rows = [], []
    for r in rows:
        card = cards.get(r["file"], {})
        qname = stem(card.get("proposed") or "") if card.get("ok") else ""
        quillet_rows.append({"file": r["file"], "format": r["format"], "name": qname,
                             "raw": card.get("raw_output"),
                             "error": None if card.get("ok") else card.get("errorHead", "no card"),
                             "scores": S.score_name(qname, r, r.get("text"))})
        if baseline:
            b = baseline[r["file"]]
            baseline_rows.append({"file": r["file"], "format": r["format"], "name": b["name"],
                                  "raw": b["reply"], "error": b["error"],
                                  "scores": S.score_name(b["name"], r, r.get("text"))})
    result = {
        "files": len(rows),
        "model": model, "mmproj": mmproj, "model_source": source,
        "llama_server": llama, "llama_build": build,
        "machine": {"cpus": os.cpu_count(), "cpu": cpu_name()},
        "quality": a.quality or "balanced (default)", "profile": a.profile,
        "threads": a.threads or "default", "request_timeout": a.request_timeout or "default",
        "server_start_seconds": t_ready - t_start,
        "quillet": {"scores": S.summarise(quillet_rows),
                    "cost": cost_of(quillet_tasks, len(rows), t_done - t_ready),
                    "rows": quillet_rows},
    }
    if baseline:
        usage_tasks = [{"prompt": b["prompt"], "completion": b["completion"],
                        "cached": b["cached"]} for b in baseline.values()]
        result["baseline"] = {"scores": S.summarise(baseline_rows),
                              "cost": cost_of(usage_tasks, len(rows), baseline_seconds),
                              "cost_from_log": cost_of(baseline_tasks, len(rows),
                                                       baseline_seconds),
                              "rows": baseline_rows}
    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "results.json"), "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False, indent=1)
    table = markdown(result)
    with open(os.path.join(a.out, "results.md"), "w", encoding="utf-8") as f:
        f.write(table)
    print(table)
    return 0


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def pct(v):
    return "–" if v is None else f"{100 * v:.0f} %"


def rescore(path):
    """The table of a results.json again (after a change to the scoring)."""
    with open(path, encoding="utf-8") as f:
        return markdown(json.load(f))


def markdown(result):
    fmts = ["pdf_text", "pdf_scan", "photo", "docx", "eml", "image", "all"]
    titles = {"pdf_text": "text PDF", "pdf_scan": "scanned PDF", "photo": "photo of paper",
              "docx": "DOCX", "eml": "e-mail", "image": "photos", "all": "overall"}
    keys = [("date", "date"), ("sender", "sender"), ("doctype", "type"), ("topic", "topic"),
            ("subject", "subject"), ("grounded", "grounded")]
    out = ["| files | who | " + " | ".join(k[1] for k in keys) + " |",
           "|---|---|" + "---|" * len(keys)]
    for fmt in fmts:
        for who in ("quillet", "baseline"):
            if who not in result or fmt not in result[who]["scores"]:
                continue
            s = result[who]["scores"][fmt]
            out.append(f"| {titles[fmt]} ({s['files']}) | {who} | "
                       + " | ".join(pct(s.get(k)) for k, _ in keys) + " |")
    out += ["", "| cost per file | s | requests | prompt tokens | completion tokens | "
                "prompt cached | name length (median) | names over 60 characters |",
            "|---|---|---|---|---|---|---|---|"]
    for who in ("quillet", "baseline"):
        if who in result:
            c = result[who]["cost"]
            lengths = sorted(len(r["name"]) for r in result[who]["rows"])
            long_share = sum(1 for n in lengths if n > 60) / len(lengths)
            out.append(f"| {who} | {c['seconds_per_file']:.1f} | {c['requests_per_file']:.2f} | "
                       f"{c['prompt_per_file']:.0f} | {c['completion_per_file']:.1f} | "
                       f"{pct(c['cached_share'])} | {lengths[len(lengths) // 2]} | "
                       f"{pct(long_share)} |")
    out.append("")
    out.append(f"Server start (model load): {result['server_start_seconds']:.1f} s. "
               f"Quality: {result['quality']}; profile: {result['profile']}.")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.exit(main())
