#!/usr/bin/env python3
"""Measures the running `somnara` on a real RTSP test camera, on this computer only.

Run through scripts/measure-frame-rate and scripts/measure-alarm-latency (their --help lists the
options). Both start the optimised host (build-release/app/somnara, built first when missing) on a
temporary installation folder with the shipped pose network and the 2022 YuNet face detector,
pinned with taskset to the cores asked for, and point every outside address at a dead port on
127.0.0.1 (Telegram at a fake Bot API on 127.0.0.1 for the alarm latency). The cameras are
/work/shared's rtsp-test-server and rtsp-scene-camera (../shared/tools beside the checkout, or
$SOMNARA_SHARED_DIR/tools), run on the other cores.

frame-rate: the camera plays one photograph of a person (default: a crib-like picture made from
python3-skimage's astronaut.png lying in the middle of the crib zone). After a warm-up it samples
/api/status once a second and prints the analysed frames per second (the status's "fps"), the
processor seconds the whole process spent per analysed frame, the cores it kept busy and its
resident memory.

alarm-latency: the camera shows the same person inside the crib, then (once the monitor follows it)
switches to a picture with the person past the crib's left edge and logs the time of the switch;
the latency is the time from that switch to the first alert request (sendPhoto or sendMessage) at
the fake Bot API. Each run starts a fresh monitor (no alert cool-down carries over).
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ASTRONAUT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
# Where the person lies in the 1280 x 720 picture (its top-left corner; 260 x 260 px): in the middle
# of the crib zone, and past its left edge. For the alarm the crib zone's left edge is set at 30 % of
# the width (384 px): the person's box centre is then about 220 px from the left, well outside,
# while the box keeps clear of the frame edge (a large box touching it is taken for an adult).
INSIDE_AT = (510, 230)
EDGE_AT = (120, 230)
LATENCY_ZONE_LEFT = 0.3


def shared_dir():
    d = os.environ.get("SOMNARA_SHARED_DIR")
    return d if d else os.path.join(ROOT, "..", "shared")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_cpus(text):
    cpus = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cpus += range(int(a), int(b) + 1)
        else:
            cpus.append(int(part))
    return cpus


def choose_cpus(args):
    if args.cpus:
        return parse_cpus(args.cpus)
    n = os.cpu_count() or 1
    # Cores 0 and 1 are left to the rest of the machine when there are enough.
    first = 2 if n >= args.cores + 2 else 0
    return list(range(first, min(n, first + args.cores)))


def other_cpus(cpus):
    # The cores this script may use (taskset around it keeps the camera off cores given to other work).
    rest = [c for c in sorted(os.sched_getaffinity(0)) if c not in cpus]
    return rest or cpus


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def keep_or_remove(work, keep):
    """The run's temporary folder: named for a look afterwards (--keep), else removed."""
    if keep:
        print("kept: " + work)
    else:
        shutil.rmtree(work, ignore_errors=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def somnara_binary(args):
    if args.binary:
        return args.binary
    exe = os.path.join(ROOT, "build-release", "app", "somnara")
    if not os.path.exists(exe) or args.build:
        print("building build-release/app/somnara (Release) ...", flush=True)
        subprocess.run(["cmake", "-S", ROOT, "-B", os.path.join(ROOT, "build-release"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DSOMNARA_BUILD_TESTS=OFF", "-DSOMNARA_BUILD_BENCH=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(ROOT, "build-release"), "--target", "somnara"], check=True)
    return exe


def make_scene(path, at, background="0xb0a890"):
    """A 1280 x 720 PNG: plain background with the astronaut photograph (260 px) at `at`."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"color=c={background}:s=1280x720",
                    "-i", ASTRONAUT, "-filter_complex",
                    f"[1:v]scale=260:260[p];[0:v][p]overlay={at[0]}:{at[1]}", "-frames:v", "1", path], check=True)


def prepare_home(home, config, settings=()):
    config = dict(config)
    for item in settings:
        key, sep, value = item.partition("=")
        if not sep:
            raise SystemExit(f"--set {item}: expected KEY=JSON")
        config[key] = json.loads(value)
    models = os.path.join(home, "models")
    os.makedirs(models)
    shipped = os.path.join(ROOT, "models")
    for name in os.listdir(shipped):
        if name.endswith((".pt", ".onnx")):
            shutil.copy(os.path.join(shipped, name), models)
    face = os.path.join(models, "face_detection_yunet.onnx")
    if not os.path.exists(face):
        shutil.copy(os.path.join(shared_dir(), "models", "face_detection_yunet_2022.onnx"), face)
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)
    os.chmod(os.path.join(home, "config.json"), 0o600)


def offline_config(rtsp_url, web_port, dead_port):
    dead = f"http://127.0.0.1:{dead_port}"
    return {
        "camera_source_type": "rtsp",
        "camera_rtsp_url": rtsp_url,
        "web_port": web_port,
        "telegram_enabled": False,
        "telegram_api_base_url": dead,
        "public_site_url": dead,
        "public_camera_host": f"127.0.0.1:{dead_port}",
        "gemini_api_key": "",
        "gemini_api_base_url": dead,
        "update_repo_raw_url": dead,
        "cloudflared_path": "/nonexistent/cloudflared",
    }


class Monitor:
    """One `somnara` on its own temporary home, pinned to `cpus`."""

    def __init__(self, exe, home, cpus, web_port, env_extra=None):
        self.home = home
        self.web_port = web_port
        self.log_path = os.path.join(home, "somnara.log")
        env = {k: v for k, v in os.environ.items() if k not in ("GEMINI_API_KEY", "OMP_NUM_THREADS")}
        env.update({"SOMNARA_NO_LAN_SCAN": "1", "SOMNARA_AUDIO_OUT": "null"})
        env.update(env_extra or {})
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["taskset", "-c", cpu_list(cpus), exe, "--home", home], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def status(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.web_port}/api/status", timeout=5) as r:
                return json.loads(r.read())
        except (OSError, ValueError):
            return None

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def children_cpu_seconds(self):
        """Processor time of the host's finished child processes (the clips' encoders)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")

    def memory_mb(self):
        out = {}
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(("VmRSS:", "VmHWM:")):
                    out[line.split(":")[0]] = int(line.split()[1]) / 1024
        return out

    def log_lines(self, *needles):
        with open(self.log_path, errors="replace") as f:
            return [l.rstrip() for l in f if any(n in l for n in needles)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def vision(status):
    """The tracker's fields of /api/status (at the top level or under "vision")."""
    if not status:
        return {}
    return status.get("vision", status) if isinstance(status.get("vision"), dict) else status


def wait_for(pred, timeout, step=0.5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return None


def start_process(argv, cpus, ready_text, timeout=60):
    p = subprocess.Popen(["taskset", "-c", cpu_list(cpus)] + argv, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, stdin=subprocess.DEVNULL)
    lines = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = p.stdout.readline()
        if not line:
            break
        lines.append(line)
        if ready_text in line:
            return p
    p.kill()
    raise SystemExit("could not start " + argv[0] + ":\n" + "".join(lines))


def stop_process(p):
    if p and p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(15)
        except subprocess.TimeoutExpired:
            p.kill()


# ---- frame rate ----------------------------------------------------------------------------------

def frame_rate(args):
    cpus = choose_cpus(args)
    exe = somnara_binary(args)
    work = tempfile.mkdtemp(prefix="somnara-measure-")
    camera = monitor = None
    try:
        image = args.image
        if not image:
            image = os.path.join(work, "crib.png")
            make_scene(image, INSIDE_AT)
        rtsp_port, web_port, dead_port = free_port(), free_port(), free_port()
        camera = start_process(["/usr/bin/python3", os.path.join(shared_dir(), "tools", "rtsp-test-server"),
                                str(rtsp_port), "--image", image], other_cpus(cpus), "ready")
        home = os.path.join(work, "home")
        prepare_home(home, offline_config(f"rtsp://127.0.0.1:{rtsp_port}/cam", web_port, dead_port), args.set)
        load_before = load_average()
        monitor = Monitor(exe, home, cpus, web_port)
        if not wait_for(lambda: vision(monitor.status()).get("fps", 0) > 0, 90):
            raise SystemExit("the monitor analysed no frame within 90 s; its log: " + monitor.log_path)
        time.sleep(args.warmup)
        samples, resident, detected = [], [], 0
        cpu0, t0 = monitor.cpu_seconds(), time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            time.sleep(1.0)
            v = vision(monitor.status())
            samples.append(float(v.get("fps", 0)))
            resident.append(monitor.memory_mb().get("VmRSS", 0))
            detected += 1 if v.get("baby_detected") else 0
        cpu1, t1 = monitor.cpu_seconds(), time.monotonic()
        mem = monitor.memory_mb()
        fps = statistics.mean(samples)
        frames = fps * (t1 - t0)
        print(f"cores pinned: {cpu_list(cpus)} ({len(cpus)}); load average before/after: {load_before} / {load_average()}")
        print(f"picture: {image}; baby detected in {detected} of {len(samples)} samples; last status: "
              f"{v.get('baby_status')} / {v.get('sleep_pose')}, inside the crib zone: {v.get('inside_safe_zone')}")
        for line in monitor.log_lines("Pose network runs on", "Bộ cấp phát"):
            print("  " + line)
        print(f"analysed frames per second: {fps:.1f} (median {statistics.median(samples):.1f}, "
              f"min {min(samples):.1f}, max {max(samples):.1f}, over {t1 - t0:.0f} s)")
        print(f"CPU per analysed frame: {(cpu1 - cpu0) / frames:.3f} core-seconds" if frames > 0 else
              "CPU per analysed frame: no frame")
        print(f"cores busy: {(cpu1 - cpu0) / (t1 - t0):.2f}")
        print(f"resident memory: {mem.get('VmRSS', 0):.0f} MB at the end, median {statistics.median(resident):.0f} MB "
              f"over the run (sampled once a second), peak {mem.get('VmHWM', 0):.0f} MB")
    finally:
        if monitor:
            monitor.stop()
        stop_process(camera)
        keep_or_remove(work, args.keep)


def message_text(body):
    """The caption or text of a Bot API request (JSON, form or multipart body), on one line."""
    text = ""
    try:
        text = json.loads(body).get("caption") or json.loads(body).get("text") or ""
    except (ValueError, AttributeError):
        m = re.search(rb'name="(?:caption|text)"\r\n\r\n(.*?)\r\n--', body, re.S)
        if m:
            text = m.group(1).decode(errors="replace")
        else:
            form = urllib.parse.parse_qs(body.decode(errors="replace"))
            text = (form.get("caption") or form.get("text") or [""])[0]
    text = re.sub(r"<[^>]+>", "", text)
    return " ".join(text.split())[:90]


# ---- alarm latency -------------------------------------------------------------------------------

class FakeBotApi:
    """Answers the Bot API on 127.0.0.1 and notes when each alert request arrived (monotonic clock),
    and what it was (wall clock, path, method, body)."""

    def __init__(self):
        self.alerts = []  # (t_mono, method)
        self.texts = []  # (t_mono, method, caption or text of the request)
        self.sent = []  # (t_wall, path, method, body)
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self):
                t = time.monotonic()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                method = self.path.split("?")[0].rsplit("/", 1)[-1]
                if method.startswith("send"):
                    with outer.lock:
                        outer.alerts.append((t, method))
                        outer.texts.append((t, method, message_text(body)))
                        outer.sent.append((time.time(), self.path, method, body))
                    result = {"message_id": 1}
                elif method == "getUpdates":
                    time.sleep(2.0)  # a long poll with nothing new
                    result = []
                else:
                    result = True
                body = json.dumps({"ok": True, "result": result}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = answer
            do_POST = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def first_alert_after(self, t, method=None):
        with self.lock:
            later = [a for a in self.alerts if a[0] >= t and (method is None or a[1] == method)]
        return later[0] if later else None

    def close(self):
        self.server.shutdown()


class SceneCamera:
    """rtsp-scene-camera on 127.0.0.1 playing the scene folders of `scenes` (made here when None)."""

    def __init__(self, work, cpus, scenes=None, first="inside", fps=15, gop=15, extra=()):
        if scenes is None:
            scenes = os.path.join(work, "scenes")
            for name, at in (("inside", INSIDE_AT), ("edge", EDGE_AT)):
                os.makedirs(os.path.join(scenes, name))
                make_scene(os.path.join(scenes, name, "00001.png"), at)
        self.ctl = os.path.join(work, "scene.txt")
        self.show(first)
        self.port = free_port()
        self.switches = []  # (scene, t_mono)
        self.lock = threading.Lock()
        self.proc = start_process(["/usr/bin/python3", os.path.join(shared_dir(), "tools", "rtsp-scene-camera"),
                                   str(self.port), scenes, self.ctl, "--fps", str(fps), "--gop", str(gop)] + list(extra),
                                  cpus, "ready", timeout=300)
        threading.Thread(target=self.read_log, daemon=True).start()

    def read_log(self):
        # The camera's threads may print into one another's lines.
        for line in self.proc.stdout:
            for scene, t in re.findall(r"switch (\S+) t_mono=(\d+\.\d{4})", line):
                with self.lock:
                    self.switches.append((scene, float(t)))

    def show(self, scene):
        tmp = self.ctl + ".tmp"
        with open(tmp, "w") as f:
            f.write(scene)
        os.replace(tmp, self.ctl)

    def switch_time(self, scene, after):
        with self.lock:
            times = [t for s, t in self.switches if s == scene and t >= after]
        return times[0] if times else None

    def close(self):
        stop_process(self.proc)


def alarm_latency(args):
    cpus = choose_cpus(args)
    exe = somnara_binary(args)
    work = tempfile.mkdtemp(prefix="somnara-latency-")
    bot = FakeBotApi()
    camera = None
    results = []
    videos = []
    try:
        camera = SceneCamera(work, other_cpus(cpus))
        load_before = load_average()
        for run in range(args.runs):
            camera.show("inside")
            web_port, dead_port = free_port(), free_port()
            config = offline_config(f"rtsp://127.0.0.1:{camera.port}/cam", web_port, dead_port)
            config.update({"telegram_enabled": True, "telegram_bot_token": "123456:measure",
                           "telegram_chat_id": "42", "telegram_api_base_url": f"http://127.0.0.1:{bot.port}",
                           "safe_zone_left": LATENCY_ZONE_LEFT, "danger_zone_enabled": True})
            home = os.path.join(work, f"home{run}")
            prepare_home(home, config, args.set)
            monitor = Monitor(exe, home, cpus, web_port)
            try:
                # The monitor follows the baby inside the crib for a few seconds first.
                def settled():
                    v = vision(monitor.status())
                    return v if v.get("baby_detected") and v.get("inside_safe_zone") and v.get("fps", 0) > 0 else None
                steady_since = None
                end = time.monotonic() + 120
                while time.monotonic() < end:
                    if settled():
                        steady_since = steady_since or time.monotonic()
                        if time.monotonic() - steady_since >= args.settle:
                            break
                    else:
                        steady_since = None
                    time.sleep(0.5)
                else:
                    raise SystemExit(f"run {run + 1}: the monitor never followed the baby inside the crib; log: "
                                     + monitor.log_path)
                fps = float(vision(monitor.status()).get("fps", 0))
                asked = time.monotonic()
                camera.show("edge")
                switched = wait_for(lambda: camera.switch_time("edge", asked), 10, 0.05)
                if not switched:
                    raise SystemExit("the camera did not log the switch")
                alert = wait_for(lambda: bot.first_alert_after(switched), args.timeout, 0.02)
                if not alert:
                    print(f"run {run + 1}: no alert within {args.timeout} s (fps {fps:.1f})", flush=True)
                    results.append((None, fps))
                    continue
                latency = alert[0] - switched
                results.append((latency, fps))
                print(f"run {run + 1}: {alert[1]} {latency:.2f} s after the picture changed "
                      f"(frame rate before the change {fps:.1f}/s)", flush=True)
                if args.video:
                    # The alarm's clip: the post-roll (20 s by default), encoding, then the upload.
                    video = wait_for(lambda: bot.first_alert_after(switched, "sendVideo"), 90, 0.2)
                    videos.append(bool(video))
                    print(f"run {run + 1}: " + (f"sendVideo {video[0] - switched:.1f} s after the picture changed"
                                                if video else "no video within 90 s"), flush=True)
            finally:
                monitor.stop()
                if not args.keep:
                    shutil.rmtree(home, ignore_errors=True)
        got = [r[0] for r in results if r[0] is not None]
        rates = [r[1] for r in results if r[1] > 0]
        print(f"cores pinned: {cpu_list(cpus)} ({len(cpus)}); load average before/after: {load_before} / {load_average()}")
        if got:
            fps = statistics.median(rates)
            bound = 20 / fps + 0.5 if fps > 0 else float("inf")
            print(f"crib-edge alarm latency over {len(got)} of {len(results)} runs: median {statistics.median(got):.2f} s, "
                  f"min {min(got):.2f} s, max {max(got):.2f} s")
            if args.video:
                print(f"alarm videos sent: {sum(videos)} of {len(videos)}")
            print(f"bound: the 20-frame debounce at the measured {fps:.1f} frames/s plus 0.5 s = {bound:.2f} s: "
                  + ("within" if statistics.median(got) <= bound else "NOT within"))
    finally:
        if camera:
            camera.close()
        bot.close()
        keep_or_remove(work, args.keep)


# ---- scene sequences -----------------------------------------------------------------------------

# The crib of make-crib-scenes as fractions of the 1280 x 720 picture.
CRIB_ZONE = {"safe_zone_left": 0.21875, "safe_zone_right": 0.78125, "safe_zone_top": 0.15278,
             "safe_zone_bottom": 0.88889}
STATUS_LABELS = ("baby_status", "sleep_pose", "breathing_status", "sleep_state")
TIMELINE_LABELS = ("baby_status", "sleep_pose", "sleep_state")


def parse_sequence(text):
    steps = []
    for item in text.split(","):
        name, sep, seconds = item.partition(":")
        if not sep:
            raise SystemExit(f"--sequence {item}: expected SCENE:SECONDS")
        steps.append((name, float(seconds)))
    return steps


def make_crib_scenes(folder, scale, breath_px=None, breaths_per_min=None, varied=None, scenes=None, compose=(),
                     fps=15):
    """The shared composer's crib scenes, or with `varied` (PERSON:CRIB[:cutout|photo[:picture|shoulders]])
    the project's own composer of other people, cribs and cloths (testing/scenes/make-varied-crib-scenes),
    of the named `scenes` only when given, with the composer's further options `compose` (--night, --body,
    --view close). Returns the crib zone the scenes were composed with (the composer's "crib_zone" line)."""
    extra = ([] if breath_px is None else ["--breath-px", str(breath_px)])
    if varied:
        # The composer makes one breath's frames for the camera's frame rate.
        extra += ([] if breaths_per_min is None else ["--breaths-per-min", str(breaths_per_min)]) + ["--fps", str(fps)]
        person, crib, *rest = varied.split(":")
        extra += ["--" + (rest[0] if rest else "cutout")] + (["--size-by", rest[1]] if len(rest) > 1 else [])
        extra += ["--only", ",".join(sorted(set(scenes)))] if scenes else []
        made = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "testing", "scenes", "make-varied-crib-scenes"),
                               folder, "--person", person, "--crib", crib, "--scale", str(scale)] + extra + list(compose),
                              check=True, stdout=subprocess.PIPE, text=True).stdout
        zone = re.search(r"crib_zone left=([\d.]+) right=([\d.]+) top=([\d.]+) bottom=([\d.]+)", made)
        if zone:
            return {f"safe_zone_{k}": float(v) for k, v in zip(("left", "right", "top", "bottom"), zone.groups())}
        return dict(CRIB_ZONE)
    # The shared composer makes a breath's frames for 15 frames a second: at another camera rate the
    # same frames give the asked rate when they are made for the rate the camera's speed turns into it.
    if breaths_per_min is not None or fps != 15:
        extra += ["--breaths-per-min", str((breaths_per_min or 30.0) * 15 / fps)]
    subprocess.run(["/usr/bin/python3", os.path.join(shared_dir(), "tools", "make-crib-scenes"), folder, str(scale)]
                   + extra, check=True, stdout=subprocess.DEVNULL)
    return dict(CRIB_ZONE)


# The alarms a family receives, told apart by their captions' headlines.
ALARM_KINDS = {"prone": "NẰM SẤP", "covered_face": "CHE KHUẤT", "crib_edge": "MÉP GIƯỜNG", "apnoea": "NGƯNG THỞ"}
# Frames each alarm's count needs before it goes out.
ALARM_FRAMES = {"prone": 35, "covered_face": 15, "crib_edge": 20}


def alarm_kinds(alerts, t_from, t_to):
    """The first alert of each kind within [t_from, t_to): {kind: seconds after t_from}."""
    out = {}
    for t, _, text in alerts:
        if not t_from <= t < t_to:
            continue
        for kind, words in ALARM_KINDS.items():
            if words in text.upper() and kind not in out:
                out[kind] = t - t_from
    return out


APNOEA_TEXT = "NGƯNG THỞ"
BREATHING_OK = "Thở đều (Bình thường)"
BREATHING_ALARM = "Cảnh báo ngưng thở"
BREATHING_SOFT = "Thở êm dịu (Dưới chăn)"
# The breathing lines that say the breath is not read here (too few frames, a picture that cannot show it).
BREATHING_UNREAD = "Không theo dõi được nhịp thở"


def breathing_figures(step, samples, alerts, truth_bpm, after_still=False):
    """What a family sees of breathing in one scene: for `still`, the first apnoea alarm, and the reads
    that still show a rate or "breathing normally", or say "breathing softly", from 10 s after the
    picture stopped; elsewhere the reads after the first 30 s whose rate lies within 5 a
    minute of the scene's, those that say the breath is not read, and every apnoea alarm. A scene that
    follows a stop (`after_still`) also gives when the alarm left the page (the first read after the
    last one that showed it; 0 when none did), or None when it stood to the end."""
    name, t_switch, _, t_end = step
    apnoea = [t - t_switch for t, _, text in alerts if t_switch <= t < t_end and APNOEA_TEXT in text.upper()]
    out = {"apnoea": min(apnoea) if apnoea else None, "apnoea_all": apnoea}
    inside = [(t, v) for t, v in samples if t_switch <= t < t_end]
    if name == "still":
        late = [v for t, v in inside if t >= t_switch + 10]
        shown = [v for v in late if isinstance(v.get("breathing_bpm"), (int, float))
                 or v.get("breathing_status") == BREATHING_OK]
        soft = [v for v in late if v.get("breathing_status") == BREATHING_SOFT]
        out.update(reads=len(late), breathing_shown=len(shown), soft=len(soft))
    else:
        late = [v for t, v in inside if t >= t_switch + 30]
        near = [v for v in late if isinstance(v.get("breathing_bpm"), (int, float))
                and abs(float(v["breathing_bpm"]) - truth_bpm) <= 5]
        unread = [v for v in late if str(v.get("breathing_status", "")).startswith(BREATHING_UNREAD)]
        out.update(reads=len(late), near=len(near), unread=len(unread))
        if after_still:
            held = [t for t, v in inside if v.get("breathing_status") == BREATHING_ALARM]
            after = [t for t, _ in inside if held and t > held[-1]]
            out["released"] = (0.0 if not held else after[0] - t_switch if after else None)
    return out


def chest_fixture(raw, out, wall_from, marks, note):
    """The host's chest readings (SOMNARA_CHEST_READINGS) of one run as a replayable recording: times
    from the first scene's start, and a line for each scene that stops the breath ('still T') or starts
    it again after a stop ('breathes T')."""
    rows = []
    with open(raw) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and float(parts[0]) >= wall_from:
                rows.append([f"{float(parts[0]) - wall_from:.3f}"] + parts[1:])
    with open(out, "w") as f:
        f.write(note)
        for kind, wall in marks:
            f.write(f"{kind} {wall - wall_from:.3f}\n")
        for r in rows:
            f.write(" ".join(r) + "\n")


def stored_events(home):
    """(wall time, type, message) of every stored health event."""
    try:
        with open(os.path.join(home, "health_events.json")) as f:
            events = json.load(f)
    except (OSError, ValueError):
        return []
    out = []
    for e in events if isinstance(events, list) else []:
        # The event's own epoch when it has one: its display time ("%H:%M:%S - %d/%m/%Y") is local.
        when = e.get("epoch") if isinstance(e.get("epoch"), (int, float)) else None
        for fmt in () if when is not None else ("%H:%M:%S - %d/%m/%Y", "%Y-%m-%d %H:%M:%S", "%d/%m/%Y %H:%M:%S"):
            try:
                when = time.mktime(time.strptime(str(e.get("timestamp", "")).strip(), fmt))
                break
            except ValueError:
                continue
        out.append((when, str(e.get("type")), str(e.get("message", ""))[:70]))
    return sorted(out, key=lambda x: x[0] or 0)


def cpu_per_frame(step, samples):
    """The processor time of the whole host per analysed frame within one scene (from its 5th second, so
    the frames of the scene before it are not counted), the frames counted from the status's rate
    between reads; the load average now beside it (the machine is shared)."""
    name, t_switch, _, t_end = step
    inside = [(t, v) for t, v in samples if t_switch + 5 <= t < t_end and "_cpu_s" in v]
    frames = sum((t1 - t0) * float(v1.get("fps") or 0) for (t0, _), (t1, v1) in zip(inside, inside[1:]))
    if frames <= 0:
        return ""
    return (f", CPU {(inside[-1][1]['_cpu_s'] - inside[0][1]['_cpu_s']) / frames:.3f} core-s/frame "
            f"(load {load_average()})")


def describe_step(step, samples, alerts, events):
    """One scene of one run: frame rate, the status labels seen, breathing figures, alarms, events."""
    name, t_switch, wall_switch, t_end = step
    lines = []
    inside = [v for t, v in samples if t_switch <= t < t_end]
    rates = [float(v.get("fps") or 0) for v in inside]
    lines.append(f"  {name}: {t_end - t_switch:.0f} s, {len(inside)} status reads, frames/s median "
                 f"{statistics.median(rates) if rates else 0:.1f}" + cpu_per_frame(step, samples))
    for key in STATUS_LABELS:
        seen = {}
        for v in inside:
            label = str(v.get(key))
            seen[label] = seen.get(label, 0) + 1
        lines.append(f"    {key}: " + "; ".join(f"{k} x{n}" for k, n in sorted(seen.items(), key=lambda kv: -kv[1])))
    bpm = [float(v["breathing_bpm"]) for v in inside if isinstance(v.get("breathing_bpm"), (int, float))]
    nulls = len(inside) - len(bpm)
    if bpm:
        lines.append(f"    breathing_bpm: median {statistics.median(bpm):.1f}, min {min(bpm):.1f}, max {max(bpm):.1f} "
                     f"({len(bpm)} reads; {nulls} without a rate)")
    else:
        lines.append(f"    breathing_bpm: no rate in any read")
    for t, method, text in alerts:
        if t_switch <= t < t_end:
            lines.append(f"    alarm +{t - t_switch:.2f} s {method}: {text}")
    for when, kind, message in events:
        if when is not None and wall_switch - 0.5 <= when < wall_switch + (t_end - t_switch):
            lines.append(f"    event ~+{when - wall_switch:.0f} s {kind}: {message}")
    return lines


def timeline(step, samples):
    """Every change of the shown lines and the sleep state within one scene, with the frame rate then."""
    name, t_switch, _, t_end = step
    lines, last = [], None
    for t, v in samples:
        if not t_switch <= t < t_end:
            continue
        now = tuple(str(v.get(k)) for k in TIMELINE_LABELS)
        if now != last:
            lines.append(f"    +{t - t_switch:5.1f} s " + " | ".join(now) + f" | fps {v.get('fps')}")
            last = now
    return lines


def scene_runs(args):
    cpus = choose_cpus(args)
    exe = somnara_binary(args)
    steps = parse_sequence(args.sequence)
    work = tempfile.mkdtemp(prefix="somnara-scenes-")
    bot = FakeBotApi()
    camera = None
    summary = []  # per run: {scene: first alarm latency}
    by_kind = []  # per run: {scene: ({alarm kind: latency}, frames/s in the 5 s before the switch)}
    try:
        scenes = os.path.join(work, "scenes")
        crib_zone = make_crib_scenes(scenes, args.scale, args.breath_px, args.breaths_per_min, args.varied,
                                     [name for name, _ in steps], args.compose.split(), args.fps)
        extra = ["--size", args.size] + (["--noise", str(args.noise)] if args.noise else []) + \
            (["--drift", args.drift] if args.drift else []) + (["--night"] if args.night else []) + \
            (["--hotspot", str(args.hotspot)] if args.hotspot else []) + \
            (["--bitrate", str(args.bitrate)] if args.bitrate else [])
        camera = SceneCamera(work, parse_cpus(args.camera_cpus) if args.camera_cpus else other_cpus(cpus), scenes,
                             steps[0][0], args.fps, args.gop, extra)
        truth = args.breaths_per_min or 30.0
        figures = []  # per run: [(scene, breathing_figures)] in the order played
        load_before = load_average()
        for run in range(args.runs):
            camera.show(steps[0][0])
            web_port, dead_port = free_port(), free_port()
            config = offline_config(f"rtsp://127.0.0.1:{camera.port}/cam", web_port, dead_port)
            config.update({"telegram_enabled": True, "telegram_bot_token": "123456:measure",
                           "telegram_chat_id": "42", "telegram_api_base_url": f"http://127.0.0.1:{bot.port}",
                           "danger_zone_enabled": True, **crib_zone})
            home = os.path.join(work, f"home{run}")
            prepare_home(home, config, args.set)
            raw_chest = os.path.join(home, "chest_readings.txt")
            monitor = Monitor(exe, home, cpus, web_port,
                              {"SOMNARA_CHEST_READINGS": raw_chest} if args.record_chest else None)
            samples = []
            stop = threading.Event()

            def sample():
                while not stop.is_set():
                    st = monitor.status()
                    v = dict(vision(st))
                    if v:
                        # The sleep tracker's state beside the tracker's lines: what the sleep record says.
                        v["sleep_state"] = ((st or {}).get("sleep") or {}).get("current_state")
                        v["_cpu_s"] = monitor.cpu_seconds()
                        samples.append((time.monotonic(), v))
                    stop.wait(0.5)
            try:
                if not wait_for(lambda: vision(monitor.status()).get("fps", 0) > 0, 120):
                    raise SystemExit("the monitor analysed no frame within 120 s; its log: " + monitor.log_path)
                sampler = threading.Thread(target=sample, daemon=True)
                sampler.start()
                done = []  # (scene, t_switch, wall_switch, t_end)
                t_switch, wall_switch = time.monotonic(), time.time()
                for i, (name, seconds) in enumerate(steps):
                    if i > 0:
                        asked = time.monotonic()
                        camera.show(name)
                        t_switch = wait_for(lambda: camera.switch_time(name, asked), 10, 0.02)
                        if not t_switch:
                            raise SystemExit("the camera did not log the switch to " + name)
                        wall_switch = time.time() - (time.monotonic() - t_switch)
                    end = t_switch + seconds
                    while time.monotonic() < end:
                        time.sleep(min(0.2, max(0.0, end - time.monotonic())))
                    done.append((name, t_switch, wall_switch, end))
                stop.set()
                sampler.join()
                with bot.lock:
                    alerts = list(bot.texts)
                events = stored_events(home)
                print(f"run {run + 1}: the host's encoders (finished) took {monitor.children_cpu_seconds():.1f} "
                      f"core-s", flush=True)
                firsts, breath, kinds = {}, [], {}
                for i, step in enumerate(done):
                    for line in describe_step(step, samples, alerts, events):
                        print(line, flush=True)
                    b = breathing_figures(step, samples, alerts, truth, i > 0 and done[i - 1][0] == "still")
                    breath.append((step[0], b))
                    if step[0] == "still":
                        print(f"    breathing: apnoea alarm "
                              + (f"+{b['apnoea']:.2f} s" if b["apnoea"] is not None else "none")
                              + f"; from +10 s a rate or '{BREATHING_OK}' in {b['breathing_shown']} of {b['reads']} reads"
                              + f"; '{BREATHING_SOFT}' from +10 s in {b['soft']} reads", flush=True)
                    else:
                        released = ""
                        if "released" in b:
                            released = ("; the stop's alarm held to the end" if b["released"] is None
                                        else f"; the stop's alarm left the page at +{b['released']:.1f} s")
                        print(f"    breathing: rate within 5 of {truth:g}/min in {b['near']} of {b['reads']} reads "
                              f"after the first 30 s; '{BREATHING_UNREAD}...' in {b['unread']}; apnoea alarms "
                              + (", ".join(f"+{a:.1f} s" for a in b["apnoea_all"]) or "none") + released, flush=True)
                    if args.timeline:
                        for line in timeline(step, samples):
                            print(line, flush=True)
                    first = [t - step[1] for t, m, _ in alerts if step[1] <= t < step[3]]
                    firsts[step[0]] = min(first) if first else None
                    rates = [float(v.get("fps") or 0) for t, v in samples if step[1] - 5 <= t < step[1]]
                    kinds[step[0]] = (alarm_kinds(alerts, step[1], step[3]),
                                      statistics.median(rates) if rates else 0.0)
                figures.append(breath)
                if args.record_chest:
                    os.makedirs(args.record_chest, exist_ok=True)
                    marks = [("still" if s[0] == "still" else "breathes", s[2]) for i, s in enumerate(done)
                             if s[0] == "still" or (i > 0 and done[i - 1][0] == "still")]
                    composer = (f"make-varied-crib-scenes {args.varied}" if args.varied else "make-crib-scenes")
                    note = (f"# Chest readings of the host on the scene camera: {composer} at scale {args.scale}"
                            f" (breath {args.breath_px or 'default'} px, {truth:g}/min), {args.size}, {args.fps} fps, key frame every "
                            f"{args.gop}, noise {args.noise or 0}, drift {args.drift or 'none'}; scenes "
                            f"{args.sequence}.\n# composer options '{args.compose}'; camera "
                            f"{'night, ' if args.night else ''}hot spot {args.hotspot or 'none'}, "
                            f"{args.bitrate or 'default'} kbit/s; load average {load_average()}.\n# seconds, chest value, value in the previous reading's region ('-': "
                            f"not measured), picture number,\n# pictures since the key frame, key-frame interval, "
                            f"smoothed motion, then the movement since the previous reading across and along (where measured);\n"
                            f"# 'none': the region held no pixel.\n")
                    name = f"{args.record_name or 'run'}_{run + 1}.txt"
                    chest_fixture(raw_chest, os.path.join(args.record_chest, name), done[0][2], marks, note)
                summary.append(firsts)
                by_kind.append(kinds)
                with bot.lock:
                    bot.alerts.clear()
                    bot.texts.clear()
            finally:
                stop.set()
                monitor.stop()
                if not args.keep:
                    shutil.rmtree(home, ignore_errors=True)
        print(f"cores pinned: {cpu_list(cpus)} ({len(cpus)}); baby scale {args.scale}; camera {args.fps} fps, "
              f"key frame every {args.gop} frames; load average before/after: {load_before} / {load_average()}")
        for name in dict.fromkeys(n for n, _ in steps):
            got = [r[name] for r in summary if r.get(name) is not None]
            print(f"first alarm after the switch to {name}: {len(got)} of {len(summary)} runs"
                  + (f", median {statistics.median(got):.2f} s, min {min(got):.2f}, max {max(got):.2f}" if got else ""))
        # Each alarm against its bound: its count of frames at the frame rate before the switch, plus 1 s.
        for name, _ in steps[1:]:
            for kind, frames in ALARM_FRAMES.items():
                runs = [k[name] for k in by_kind if name in k]
                got = [(lat[kind], fps) for lat, fps in runs if kind in lat]
                if not got:
                    continue
                within = sum(1 for lat, fps in got if fps > 0 and lat <= frames / fps + 1.0)
                print(f"{kind} alarm after the switch to {name}: {len(got)} of {len(runs)} runs, within "
                      f"{frames} frames + 1 s in {within}; latencies " + ", ".join(f"{lat:.2f}" for lat, _ in got)
                      + "; frames/s " + ", ".join(f"{fps:.1f}" for _, fps in got))
        print(f"camera: {args.size}, noise {args.noise or 0}, drift {args.drift or 'none'}, "
              f"{'night' if args.night else 'day'}, hot spot {args.hotspot or 'none'}, "
              f"{args.bitrate or 'default'} kbit/s, composer {args.varied or 'shared'} {args.compose}, breath "
              f"{args.breath_px or 'default'} px at {truth:g}/min")
        for name in dict.fromkeys(n for n, _ in steps):
            got = [b for f in figures for n, b in f if n == name]
            apn = [g["apnoea"] for g in got if g["apnoea"] is not None]
            line = f"breathing in {name}: apnoea alarm in {len(apn)} of {len(got)} scenes" + \
                (f" (+{min(apn):.1f} .. +{max(apn):.1f} s)" if apn else "")
            if name == "still":
                shown, reads = sum(g["breathing_shown"] for g in got), sum(g["reads"] for g in got)
                line += f"; from +10 s a rate or '{BREATHING_OK}' in {shown} of {reads} reads" + \
                    f"; '{BREATHING_SOFT}' from +10 s in {sum(g['soft'] for g in got)} reads"
            else:
                near, reads = sum(g["near"] for g in got), sum(g["reads"] for g in got)
                line += f"; rate within 5 of {truth:g}/min in {near} of {reads} reads after 30 s" + \
                    (f" ({100 * near / reads:.0f} %)" if reads else "") + \
                    f"; '{BREATHING_UNREAD}...' in {sum(g['unread'] for g in got)}" + \
                    f"; apnoea alarms {sum(len(g['apnoea_all']) for g in got)}"
                after = [g["released"] for g in got if "released" in g]
                if after:
                    left = [r for r in after if r is not None]
                    line += f"; after a stop the alarm left the page in {len(left)} of {len(after)}" + \
                        (f" (+{min(left):.1f} .. +{max(left):.1f} s)" if left else "")
            print(line)
    finally:
        if camera:
            camera.close()
        bot.close()
        keep_or_remove(work, args.keep)


# ---- a still photograph -------------------------------------------------------------------------

def photo_apnoea(args):
    """rtsp-test-server plays one photograph of a person (nothing in it ever moves): the apnoea alarm's
    time from the first status read that shows the person, and the reads that showed a rate."""
    cpus = choose_cpus(args)
    exe = somnara_binary(args)
    work = tempfile.mkdtemp(prefix="somnara-photo-")
    bot = FakeBotApi()
    camera = None
    got = []
    try:
        port = free_port()
        camera = start_process(["/usr/bin/python3", os.path.join(shared_dir(), "tools", "rtsp-test-server"), str(port),
                                "--image", args.image, "--size", args.size],
                               parse_cpus(args.camera_cpus) if args.camera_cpus else other_cpus(cpus), "ready")
        load_before = load_average()
        for run in range(args.runs):
            web_port, dead_port = free_port(), free_port()
            config = offline_config(f"rtsp://127.0.0.1:{port}/cam", web_port, dead_port)
            config.update({"telegram_enabled": True, "telegram_bot_token": "123456:measure", "telegram_chat_id": "42",
                           "telegram_api_base_url": f"http://127.0.0.1:{bot.port}", "safe_zone_left": 0.0,
                           "safe_zone_right": 1.0, "safe_zone_top": 0.0, "safe_zone_bottom": 1.0})
            home = os.path.join(work, f"home{run}")
            prepare_home(home, config, args.set)
            monitor = Monitor(exe, home, cpus, web_port)
            try:
                seen = wait_for(lambda: time.monotonic() if vision(monitor.status()).get("baby_detected") else None, 120, 0.2)
                if not seen:
                    print(f"run {run + 1}: the monitor never saw the person", flush=True)
                    continue
                reads, shown, fps, alarm = 0, 0, [], None
                while time.monotonic() < seen + args.seconds and alarm is None:
                    v = vision(monitor.status())
                    reads += 1
                    shown += isinstance(v.get("breathing_bpm"), (int, float)) or v.get("breathing_status") == BREATHING_OK
                    fps.append(float(v.get("fps") or 0))
                    with bot.lock:
                        apnoea = [t for t, _, text in bot.texts if APNOEA_TEXT in text.upper()]
                    alarm = apnoea[0] - seen if apnoea else None
                    time.sleep(0.5)
                got.append(alarm)
                print(f"run {run + 1}: apnoea alarm " + (f"{alarm:.1f} s" if alarm is not None else f"none in {args.seconds:.0f} s")
                      + f" after the person was first seen; a rate or '{BREATHING_OK}' in {shown} of {reads} reads; "
                      f"frames/s median {statistics.median(fps) if fps else 0:.1f}", flush=True)
                with bot.lock:
                    bot.alerts.clear()
                    bot.texts.clear()
            finally:
                monitor.stop()
                if not args.keep:
                    shutil.rmtree(home, ignore_errors=True)
        done = [g for g in got if g is not None]
        print(f"cores pinned: {cpu_list(cpus)} ({len(cpus)}); {args.image} at {args.size}; load average before/after: "
              f"{load_before} / {load_average()}")
        print(f"apnoea alarm in {len(done)} of {len(got)} runs" +
              (f", {min(done):.1f} .. {max(done):.1f} s after the person was first seen" if done else ""))
    finally:
        stop_process(camera)
        bot.close()
        keep_or_remove(work, args.keep)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["frame-rate", "alarm-latency", "scenes", "photo-apnoea"])
    ap.add_argument("--cores", type=int, default=None, help="pin to this many cores (from core 2 when there are enough)")
    ap.add_argument("--cpus", help="pin to these cores instead (taskset list, e.g. 2-5)")
    ap.add_argument("--binary", help="the somnara program to run (default build-release/app/somnara)")
    ap.add_argument("--build", action="store_true", help="build build-release/app/somnara first")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs)")
    ap.add_argument("--seconds", type=float, default=30,
                    help="frame-rate: measuring window; photo-apnoea: longest wait for the alarm (default 90)")
    ap.add_argument("--warmup", type=float, default=10, help="frame-rate: seconds after the first frame before measuring")
    ap.add_argument("--image", help="frame-rate, photo-apnoea: the picture the camera plays (frame-rate default: the "
                                    "crib scene)")
    ap.add_argument("--runs", type=int, default=5, help="alarm-latency, scenes: number of runs")
    ap.add_argument("--settle", type=float, default=4, help="alarm-latency: seconds the baby is followed before the change")
    ap.add_argument("--timeout", type=float, default=30, help="alarm-latency: longest wait for the alert")
    ap.add_argument("--video", action="store_true", help="alarm-latency: also wait for the alarm's clip (sendVideo)")
    ap.add_argument("--sequence", default="rest:35,still:60",
                    help="scenes: SCENE:SECONDS,... of make-crib-scenes, played in turn on a fresh monitor each run")
    ap.add_argument("--scale", type=float, default=0.3, help="scenes: the baby's scale in the crib scenes")
    ap.add_argument("--varied", metavar="PERSON:CRIB[:cutout|photo[:picture|shoulders]]",
                    help="scenes: compose with testing/scenes/make-varied-crib-scenes instead (its scene names)")
    ap.add_argument("--fps", type=int, default=15, help="scenes: the camera's frame rate")
    ap.add_argument("--gop", type=int, default=15, help="scenes: frames from one key frame to the next")
    ap.add_argument("--size", default="1280x720", help="scenes, photo-apnoea: the camera's picture size")
    ap.add_argument("--noise", type=float, default=0.0, help="scenes: the camera's sensor noise, grey levels")
    ap.add_argument("--drift", default="", help="scenes: the camera's slow light drift AMP:PERIOD_S")
    ap.add_argument("--night", action="store_true", help="scenes: the camera in infrared night mode (grey, soft)")
    ap.add_argument("--hotspot", type=float, default=0.0,
                    help="scenes: the night camera's illuminator fall-off (the corners at 1 - K of the light)")
    ap.add_argument("--bitrate", type=int, default=0, help="scenes: the camera's coding rate in kbit/s (coarser)")
    ap.add_argument("--compose", default="", help="scenes with --varied: more options for the composer, e.g. "
                                                  "'--night --body --view close', '--night ir850 --body striped --figure floor'")
    ap.add_argument("--breath-px", type=float, default=None, help="scenes: how far the baby's chest rises")
    ap.add_argument("--breaths-per-min", type=float, default=None, help="scenes: the baby's breathing rate (30)")
    ap.add_argument("--camera-cpus", help="scenes, photo-apnoea: pin the camera to these cores (default: the others)")
    ap.add_argument("--record-chest", metavar="DIR",
                    help="scenes: write each run's chest readings as a replayable recording into DIR")
    ap.add_argument("--record-name", help="scenes: the recordings' file name (NAME_RUN.txt)")
    ap.add_argument("--timeline", action="store_true",
                    help="scenes: also print each change of the status lines and the sleep state")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=JSON",
                    help="a setting for the monitor's config.json, e.g. record_on_event=false (repeatable)")
    args = ap.parse_args()
    if args.cores is None:
        args.cores = 4 if args.what == "frame-rate" else 2
    for tool in ("taskset", "ffmpeg"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed")
    if args.what == "frame-rate":
        frame_rate(args)
    elif args.what == "scenes":
        scene_runs(args)
    elif args.what == "photo-apnoea":
        if not args.image:
            raise SystemExit("photo-apnoea needs --image")
        if args.seconds == 30:
            args.seconds = 90
        photo_apnoea(args)
    else:
        alarm_latency(args)


if __name__ == "__main__":
    sys.exit(main())
