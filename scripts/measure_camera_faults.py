#!/usr/bin/env python3
"""The running `somnara` against a broken RTSP camera on 127.0.0.1 (this computer only).

Run through scripts/measure-camera-faults (its --help lists the options). The monitor is the
optimised host (build-release/app/somnara) on a temporary installation folder with the shipped
networks, every outside address dead, pinned with taskset to the cores asked for; the camera is a
small RTSP server of this script (RTSP over TCP, the pictures interleaved on channel 0), run on
the other cores.

lost: the camera plays H.264 pictures of the crib scene (a photograph of a person in the crib,
encoded with ffmpeg's libx264) for --good seconds, then keeps its session but sends only broken
slices (random bytes, a key frame's type now and then); every later session sends only those. The
script reads /api/status four times a second and prints each change of "fps", "baby_status",
"camera_connected" and "sleep_pose" with its time after the switch, and how long the status took
to say "Mất tín hiệu camera" with "fps" 0.0.

describe: the camera answers DESCRIBE with a Content-Length of 500000000 and then sends body for as
long as it is read. The script samples the monitor's resident memory five times a second for
--seconds and prints how many answers the camera gave and the memory's lowest, median and highest.
"""
import argparse
import base64
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import measure_monitor as mm

LOST_TEXT = "Mất tín hiệu camera"


# ---- the camera ----------------------------------------------------------------------------------

def nal_units(data):
    """The NAL units of an Annex B stream, without their start codes."""
    starts = []
    at = data.find(b"\x00\x00\x01")
    while at >= 0:
        starts.append(at + 3)
        at = data.find(b"\x00\x00\x01", at + 3)
    units = []
    for k, begin in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        unit = data[begin:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


class BrokenCamera:
    """An RTSP camera on 127.0.0.1; `events` holds (time.time(), text) of what happened."""

    def __init__(self, mode, h264=None, good_s=15.0, fps=15):
        self.mode, self.good_s, self.fps = mode, good_s, fps
        self.events = []
        self.sessions = 0
        self.sps = self.pps = b""
        self.pictures = []  # each a list of units, the last one a slice
        if h264:
            pending = []
            for unit in nal_units(open(h264, "rb").read()):
                kind = unit[0] & 0x1F
                if kind == 7:
                    self.sps = unit
                elif kind == 8:
                    self.pps = unit
                else:
                    pending.append(unit)
                    if kind in (1, 5):
                        self.pictures.append(pending)
                        pending = []
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self.accept, daemon=True).start()

    def note(self, text):
        self.events.append((time.time(), text))

    def url(self):
        return f"rtsp://127.0.0.1:{self.port}/live"

    def stop(self):
        self.stopping = True
        self.server.close()

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            index = self.sessions
            self.sessions += 1
            threading.Thread(target=self.session, args=(conn, index), daemon=True).start()

    def session(self, conn, index):
        lock = threading.Lock()
        state = {"seq": random.randrange(65536), "ts": random.randrange(1 << 31), "playing": False}

        def send(data):
            with lock:
                conn.sendall(data)

        def rtp(payload, marker):
            head = struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 96, state["seq"], state["ts"], 0x50A1CA)
            state["seq"] = (state["seq"] + 1) & 0xFFFF
            send(b"$\x00" + struct.pack("!H", len(head) + len(payload)) + head + payload)

        def picture(units):
            for k, unit in enumerate(units):
                last = k == len(units) - 1
                if len(unit) <= 1400:
                    rtp(unit, last)
                    continue
                for at in range(1, len(unit), 1400):  # fragmentation units (FU-A)
                    end = at + 1400 >= len(unit)
                    fu = bytes([(unit[0] & 0xE0) | 28, (0x80 if at == 1 else 0) | (0x40 if end else 0) | (unit[0] & 0x1F)])
                    rtp(fu + unit[at:at + 1400], last and end)
            state["ts"] = (state["ts"] + 90000 // self.fps) & 0xFFFFFFFF

        def stream():
            good_until = time.time() + self.good_s if index == 0 else 0
            broken = False
            k = 0
            due = time.monotonic()
            try:
                while state["playing"] and not self.stopping:
                    if time.time() < good_until:
                        picture(self.pictures[k % len(self.pictures)])
                        k += 1
                    else:
                        if not broken:
                            self.note(f"session {index}: broken slices from now on (the session is kept)")
                            broken = True
                        header = 0x65 if random.random() < 0.1 else 0x41
                        picture([bytes([header]) + os.urandom(random.randrange(300, 3000))])
                    due += 1 / self.fps
                    time.sleep(max(0.0, due - time.monotonic()))
            except OSError:
                pass

        self.note(f"session {index}: connected")
        buf = b""
        try:
            while not self.stopping:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
                while b"\r\n\r\n" in buf:
                    head, buf = buf.split(b"\r\n\r\n", 1)
                    lines = head.decode(errors="replace").split("\r\n")
                    method, uri = (lines[0].split(" ") + ["", ""])[:2]
                    headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
                    answer = f"RTSP/1.0 200 OK\r\nCSeq: {headers.get('cseq', '0')}\r\n"
                    if method == "DESCRIBE" and self.mode == "describe":
                        self.note(f"session {index}: DESCRIBE answered with Content-Length 500000000")
                        send((answer + "Content-Type: application/sdp\r\nContent-Length: 500000000\r\n\r\n").encode())
                        try:
                            while not self.stopping:
                                send(b"a=x:" + b"y" * 65530 + b"\r\n")
                        except OSError:
                            pass
                        break
                    if method == "DESCRIBE":
                        sets = base64.b64encode(self.sps).decode() + "," + base64.b64encode(self.pps).decode()
                        sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=camera\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                               "a=rtpmap:96 H264/90000\r\n"
                               f"a=fmtp:96 packetization-mode=1;sprop-parameter-sets={sets}\r\na=control:track1\r\n")
                        answer += (f"Content-Base: {uri.rstrip('/')}/\r\nContent-Type: application/sdp\r\n"
                                   f"Content-Length: {len(sdp)}\r\n\r\n{sdp}")
                    elif method == "SETUP":
                        answer += "Session: 4711;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"
                    elif method == "PLAY":
                        answer += "Session: 4711\r\n\r\n"
                        if not state["playing"]:
                            state["playing"] = True
                            threading.Thread(target=stream, daemon=True).start()
                    else:
                        answer += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n"
                    send(answer.encode())
        except OSError:
            pass
        state["playing"] = False
        self.note(f"session {index}: closed")
        conn.close()


# ---- the runs ------------------------------------------------------------------------------------

def start_monitor(args, work, camera_url):
    cpus = mm.choose_cpus(args)
    web_port, dead_port = mm.free_port(), mm.free_port()
    home = os.path.join(work, "home")
    config = mm.offline_config(camera_url, web_port, dead_port)
    config.update({"sound_alert_on_mac": False, "record_on_event": False})
    mm.prepare_home(home, config, args.set)
    monitor = mm.Monitor(mm.somnara_binary(args), home, cpus, web_port)
    if not mm.wait_for(monitor.status, 60):
        monitor.stop()
        raise SystemExit("the monitor did not answer; its log: " + monitor.log_path)
    return monitor, cpus


def camera_lost(args, work):
    scene = os.path.join(work, "crib.png")
    mm.make_scene(scene, mm.INSIDE_AT)
    clip = os.path.join(work, "crib.h264")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-loop", "1", "-i", scene, "-t", "10", "-r", "15", "-vf", "format=yuv420p",
                    "-c:v", "libx264", "-profile:v", "baseline", "-x264-params", "keyint=30:min-keyint=30:scenecut=0",
                    "-f", "h264", clip], check=True)
    camera = BrokenCamera("lost", clip, args.good)
    monitor = None
    samples = []
    try:
        monitor, cpus = start_monitor(args, work, camera.url())
        print(f"monitor on cores {mm.cpu_list(cpus)}; load average {mm.load_average()}", flush=True)
        end = time.time() + args.good + args.seconds
        while time.time() < end:
            v = mm.vision(monitor.status())
            samples.append((time.time(), v.get("fps"), v.get("baby_status"), v.get("camera_connected"), v.get("sleep_pose")))
            time.sleep(0.25)
    finally:
        if monitor:
            monitor.stop()
        camera.stop()
    broken = [t for t, text in camera.events if "broken slices" in text]
    if not broken:
        raise SystemExit("the monitor never played the camera's pictures")
    t0 = broken[0]
    last = None
    for t, fps, status, connected, pose in samples:
        if (fps, status, connected, pose) != last:
            print(f"  {t - t0:+7.2f} s  fps {fps}  baby_status {status!r}  camera_connected {connected}  sleep_pose {pose!r}")
            last = (fps, status, connected, pose)
    lost = [t for t, fps, status, *_ in samples if t > t0 and status == LOST_TEXT and fps == 0.0]
    recovered = [t for t, fps, status, *_ in samples if lost and t > lost[0] and status != LOST_TEXT]
    print(f"sessions opened: {camera.sessions}")
    print(f"shown lost {lost[0] - t0:.2f} s after the pictures broke" if lost else "never shown lost")
    if recovered:
        print(f"but a baby state came back {recovered[0] - t0:.2f} s after, from broken slices")
    print(f"load average {mm.load_average()}")


def hostile_description(args, work):
    camera = BrokenCamera("describe")
    monitor = None
    rss = []
    try:
        monitor, cpus = start_monitor(args, work, camera.url())
        print(f"monitor on cores {mm.cpu_list(cpus)}; load average {mm.load_average()}", flush=True)
        end = time.time() + args.seconds
        while time.time() < end:
            rss.append(monitor.memory_mb()["VmRSS"])
            time.sleep(0.2)
        peak = monitor.memory_mb()["VmHWM"]
        errors = monitor.log_lines("Lỗi kết nối camera")
    finally:
        if monitor:
            monitor.stop()
        camera.stop()
    answers = sum("500000000" in text for _, text in camera.events)
    rss.sort()
    print(f"DESCRIBE answers of 500000000 bytes in {args.seconds:.0f} s: {answers}")
    print(f"resident memory: lowest {rss[0]:.0f} MB, median {rss[len(rss) // 2]:.0f} MB, highest {rss[-1]:.0f} MB, "
          f"peak (VmHWM) {peak:.0f} MB")
    if errors:
        print("the monitor said: " + errors[0])
    print(f"load average {mm.load_average()}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["lost", "describe"])
    ap.add_argument("--cores", type=int, default=2, help="pin the monitor to this many cores (from core 2 when there are enough)")
    ap.add_argument("--cpus", help="pin the monitor to these cores instead (taskset list, e.g. 6,7)")
    ap.add_argument("--binary", help="the somnara program to run (default build-release/app/somnara)")
    ap.add_argument("--build", action="store_true", help="build build-release/app/somnara first")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs)")
    ap.add_argument("--good", type=float, default=15, help="lost: seconds of good pictures before the slices break")
    ap.add_argument("--seconds", type=float, default=None,
                    help="lost: seconds watched after the slices break (30); describe: seconds sampled (60)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=JSON", help="any setting of the monitor")
    args = ap.parse_args()
    if args.seconds is None:
        args.seconds = 30 if args.what == "lost" else 60
    # The camera's threads live in this process: on the cores the monitor does not use.
    os.sched_setaffinity(0, mm.other_cpus(mm.choose_cpus(args)))
    work = tempfile.mkdtemp(prefix="somnara-camera-faults-")
    try:
        (camera_lost if args.what == "lost" else hostile_description)(args, work)
    finally:
        mm.keep_or_remove(work, args.keep)


if __name__ == "__main__":
    sys.exit(main())
