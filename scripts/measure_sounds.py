#!/usr/bin/env python3
"""What the running `somnara` hears, on this computer only: the sound bench and the frame rate
with the audio model.

Run through scripts/measure-sounds (its --help lists the options). Both modes start the optimised
host (build-release/app/somnara, built first when missing) on temporary installation folders made
the way scripts/measure_monitor.py makes them (the shipped models, every outside address dead or
fake on 127.0.0.1), pinned with taskset, and play a WAV file in a loop in place of the microphone
(SOMNARA_AUDIO_WAV).

bench: one fresh monitor per sound, each playing its sound for a set time; Telegram goes to a fake
Bot API on 127.0.0.1. It samples the status once a second (the label the detector gives the sound,
the cry, cough and choke probabilities, the sustained-cry events) and at the end counts the events
stored in health_events.json and the alarms the Bot API received. The camera plays the crib scene
on the RTSP test camera (an alarm goes to Telegram only with a camera picture); Gemini has no key
unless --gemini-confirms puts a stand-in on 127.0.0.1 that confirms every alarm. Each recording
starts with 30 s of silence (--lead-in) in which the camera connects, then plays the sound in a loop;
only what happens while the sound plays counts. Several sounds can run at once (--parallel), each
monitor on its own cores.

Sounds (made here, 16 kHz mono unless said): the synthetic infant cry and the two synthetic coughs of
../shared/models/sounds; a quiet room (pink noise at -60 dBFS); adults talking beside the crib in
Vietnamese and in English (espeak-ng, several voices, pauses between sentences); the lullaby
player's three noise tracks made the way scripts/run makes them; a music-box lullaby (a melody
with chords, synthesised here); a white-noise machine; knocking on a door; the synthetic cry as a
48 kHz stereo recording (the others are 16 kHz mono), and under adults talking (0, 6 and 12 dB
below them) and under a television (talk over music).

frame-rate: the crib scene on the RTSP test camera, the synthetic cry playing, for each core
count: the monitor without the audio model (sounds measured, not classified) and with it, in
turn, side by side: analysed frames per second, processor time per frame and resident memory.
"""
import argparse
import collections
import http.server
import json
import math
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure_monitor as mm  # noqa: E402

RATE = 16000
MODEL = "yamnet.pt"

# ---- sounds --------------------------------------------------------------------------------------


def write_wav(path, samples, rate=RATE):
    """16-bit mono WAV from floats (-1..1, clipped)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x)) * 32767)) for x in samples))


def read_wav(path):
    """Mono floats of a 16-bit WAV (the first channel)."""
    with wave.open(path, "rb") as w:
        ch, width, n = w.getnchannels(), w.getsampwidth(), w.getnframes()
        if width != 2:
            raise SystemExit(f"{path}: expected 16-bit samples")
        data = w.readframes(n)
    values = struct.unpack("<" + "h" * (len(data) // 2), data)
    return [v / 32768.0 for v in values[::ch]]


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def to_16k_mono(src, dst):
    ffmpeg("-i", src, "-ac", "1", "-ar", str(RATE), "-c:a", "pcm_s16le", dst)


def room_noise(n, rng, level=0.0005):
    return [rng.gauss(0.0, level) for _ in range(n)]


def peak_normalise(samples, peak):
    top = max(abs(x) for x in samples) or 1.0
    return [x * peak / top for x in samples]


def shared_sound(name):
    def make(path):
        shutil.copy(os.path.join(mm.shared_dir(), "models", "sounds", name), path)
    return make


def make_quiet_room(path):
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=color=pink:amplitude=0.001:sample_rate={RATE}:duration=60:seed=7",
           "-ac", "1", "-c:a", "pcm_s16le", path)


SPEECH = {
    "vi": [
        "Em ơi, con ngủ chưa? Hôm nay con bú được bao nhiêu rồi?",
        "Con bú hết một trăm hai mươi mi li lúc tám giờ, rồi ngủ ngay.",
        "Mai anh đi làm sớm, em nhớ đặt lịch tiêm cho con nhé.",
        "Trời trở lạnh rồi, mình đắp thêm cho con một cái chăn mỏng.",
        "Bà nội gọi điện hỏi cuối tuần này cả nhà có về quê không.",
        "Để anh đi pha sữa, em nghỉ một lát đi.",
        "Hôm qua con thức dậy hai lần, nhưng dỗ một chút là ngủ lại.",
        "Nhớ mua thêm tã và khăn ướt ở siêu thị nhé.",
        "Con lớn nhanh quá, mới đó mà đã ba tháng rồi.",
        "Tối nay mình xem phim một chút rồi đi ngủ sớm.",
    ],
    "en": [
        "Is she asleep yet? I think she finished the whole bottle.",
        "Let's keep the lights low, she only went down a few minutes ago.",
        "Did you remember to book the doctor's appointment for Thursday?",
        "I'll warm up dinner. Do you want some tea as well?",
        "My mother called, she wants to visit us next weekend.",
        "We need more nappies and wipes, I'll pick them up tomorrow.",
        "She slept for almost four hours last night, that's a record.",
        "Can you pass me the blanket? It's getting cold in here.",
        "I'll take the first feed tonight, you get some rest.",
        "Look at her little hands, she's growing so fast.",
    ],
}
VOICES = {"vi": ["vi", "vi+f3", "vi-vn-x-south", "vi+m3"], "en": ["en-gb", "en-us+f3", "en-gb+m3", "en-us+f2"]}


def speech(lang):
    """Two adults talking beside the crib: sentences in turn, a pause of 0.4-1.4 s between them."""
    def make(path):
        if not shutil.which("espeak-ng"):
            raise SystemExit("espeak-ng is needed for the speech sounds (apt-get install espeak-ng)")
        rng = random.Random(11)
        out = []
        with tempfile.TemporaryDirectory() as tmp:
            for i, sentence in enumerate(SPEECH[lang]):
                raw, pcm = os.path.join(tmp, f"{i}.wav"), os.path.join(tmp, f"{i}-16k.wav")
                voice = VOICES[lang][i % len(VOICES[lang])]
                subprocess.run(["espeak-ng", "-v", voice, "-s", str(140 + 8 * (i % 4)), "-p", str(40 + 6 * (i % 3)),
                                "-w", raw, sentence], check=True)
                to_16k_mono(raw, pcm)
                out += peak_normalise(read_wav(pcm), 0.5)
                out += room_noise(int(RATE * rng.uniform(0.4, 1.4)), rng)
        write_wav(path, out)
    return make


def lullaby_track(colour):
    """One of the lullaby player's noise tracks as scripts/run makes it, as the microphone takes it."""
    def make(path):
        track = path + ".track.wav"
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=color={colour}:amplitude=0.3:sample_rate=44100:duration=60",
               "-ac", "2", "-c:a", "pcm_s16le", track)
        to_16k_mono(track, path)
        os.remove(track)
    return make


def make_white_noise_machine(path):
    ffmpeg("-f", "lavfi", "-i", f"anoisesrc=color=white:amplitude=0.08:sample_rate={RATE}:duration=60:seed=3",
           "-ac", "1", "-c:a", "pcm_s16le", path)


# "Twinkle, twinkle, little star" (a traditional tune), one beat per 0.55 s: note, beats.
MELODY = ("C C G G A A G2 F F E E D D C2 G G F F E E D2 G G F F E E D2 C C G G A A G2 F F E E D D C2").split()
CHORDS = "C C F C F C G C C F C G C F C G C G C G C G C G C C F C F C G C".split()
PITCH = {"C": 60, "D": 62, "E": 64, "F": 65, "G": 67, "A": 69, "B": 71}
CHORD_NOTES = {"C": (48, 55, 64), "F": (53, 57, 60), "G": (43, 50, 59)}


def midi_hz(n):
    return 440.0 * 2 ** ((n - 69) / 12)


def add_tone(buf, start, freq, amp, decay, partials=((1, 1.0), (2, 0.45), (3, 0.2), (4.2, 0.08))):
    n = min(len(buf) - start, int(RATE * decay * 5))
    for i in range(n):
        t = i / RATE
        env = amp * math.exp(-t / decay) * min(1.0, t / 0.004)
        buf[start + i] += env * sum(a * math.sin(2 * math.pi * freq * k * t) for k, a in partials)


def make_music(path):
    """A music-box lullaby: the melody over soft chords, about 30 s, in a loop."""
    beat = 0.55
    beats = sum(int(n[1:] or 1) for n in MELODY)
    buf = [0.0] * int(RATE * (beats * beat + 2.0))
    t = 0.0
    for note in MELODY:
        add_tone(buf, int(t * RATE), midi_hz(PITCH[note[0]] + 12), 0.5, 0.6)
        t += beat * int(note[1:] or 1)
    for i, chord in enumerate(CHORDS):
        for n in CHORD_NOTES[chord]:
            add_tone(buf, int(i * 2 * beat * RATE), midi_hz(n), 0.12, 0.9, ((1, 1.0), (2, 0.2)))
    rng = random.Random(5)
    write_wav(path, [x + y for x, y in zip(peak_normalise(buf, 0.5), room_noise(len(buf), rng))])


def make_knock(path):
    """Knocking on a wooden door: a few raps every few seconds, quiet in between."""
    rng = random.Random(9)
    buf = room_noise(RATE * 24, rng)

    def rap(at, amp):
        s = int(at * RATE)
        for i in range(int(RATE * 0.25)):
            t = i / RATE
            v = rng.uniform(-1, 1) * math.exp(-t / 0.004) * 0.6
            v += math.sin(2 * math.pi * 170 * t) * math.exp(-t / 0.06)
            v += 0.6 * math.sin(2 * math.pi * 380 * t) * math.exp(-t / 0.035)
            v += 0.3 * math.sin(2 * math.pi * 1150 * t) * math.exp(-t / 0.012)
            buf[s + i] += amp * v
    for start, raps, amp in ((1.0, 3, 0.35), (7.5, 2, 0.5), (13.0, 4, 0.3), (19.0, 3, 0.45)):
        for k in range(raps):
            rap(start + k * rng.uniform(0.2, 0.28), amp * rng.uniform(0.85, 1.0))
    write_wav(path, buf)


def cry_48k_stereo(path):
    """The synthetic cry as a 48 kHz stereo recording (the way a phone or a computer records)."""
    ffmpeg("-i", os.path.join(mm.shared_dir(), "models", "sounds", "synthetic_infant_cry.wav"), "-ar", "48000",
           "-ac", "2", "-c:a", "pcm_s16le", path)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / max(1, len(samples)))


def cry_under(background, db):
    """The synthetic cry in a loop under another sound, its level `db` below the other's (both as the
    root mean square over the whole loop, pauses included); as long as the other sound."""
    def make(path):
        with tempfile.TemporaryDirectory() as tmp:
            back_path = os.path.join(tmp, "background.wav")
            background(back_path)
            back = read_wav(back_path)
        cry = read_wav(os.path.join(mm.shared_dir(), "models", "sounds", "synthetic_infant_cry.wav"))
        gain = rms(back) / rms(cry) * 10 ** (-db / 20)
        write_wav(path, [b + gain * cry[i % len(cry)] for i, b in enumerate(back)])
    return make


def make_television(path):
    """A television programme: English talk over the music-box melody 6 dB under it, looped to the
    talk's length."""
    with tempfile.TemporaryDirectory() as tmp:
        talk_path, music_path = os.path.join(tmp, "talk.wav"), os.path.join(tmp, "music.wav")
        speech("en")(talk_path)
        make_music(music_path)
        talk, music = read_wav(talk_path), read_wav(music_path)
    gain = rms(talk) / rms(music) * 10 ** (-6 / 20)
    write_wav(path, peak_normalise([t + gain * music[i % len(music)] for i, t in enumerate(talk)], 0.6))


# name: (maker, what it is, default minutes)
SOUNDS = {
    "cry": (shared_sound("synthetic_infant_cry.wav"), "synthetic infant cry (6 s loop)", 2),
    "cough": (shared_sound("synthetic_cough.wav"), "synthetic cough, three bursts (3 s loop)", 2),
    "cough-dense": (shared_sound("synthetic_cough_dense.wav"), "synthetic cough, a burst every 0.6 s (4 s loop)", 2),
    "silence": (make_quiet_room, "quiet room (pink noise, -60 dBFS)", 10),
    "speech-vi": (speech("vi"), "adults talking, Vietnamese (espeak-ng)", 10),
    "speech-en": (speech("en"), "adults talking, English (espeak-ng)", 10),
    "lullaby-white": (lullaby_track("white"), "lullaby player's white-noise track", 10),
    "lullaby-pink": (lullaby_track("pink"), "lullaby player's pink-noise track", 10),
    "lullaby-brown": (lullaby_track("brown"), "lullaby player's brown-noise track", 10),
    "music": (make_music, "music-box lullaby with chords", 10),
    "white-noise": (make_white_noise_machine, "white-noise machine (quieter than the track)", 10),
    "knock": (make_knock, "knocking on a door", 3),
    "cry-48k-stereo": (cry_48k_stereo, "synthetic infant cry as a 48 kHz stereo recording", 2),
    "cry-under-speech": (cry_under(speech("vi"), 6), "synthetic cry 6 dB under adults talking (Vietnamese)", 5),
    "cry-under-speech-12": (cry_under(speech("vi"), 12), "synthetic cry 12 dB under adults talking (Vietnamese)", 5),
    "cry-with-speech": (cry_under(speech("vi"), 0), "synthetic cry as loud as adults talking (Vietnamese)", 5),
    "cry-under-tv": (cry_under(make_television, 6), "synthetic cry 6 dB under a television (talk over music)", 5),
}


def make_sounds(names, folder):
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for name in names:
        path = os.path.join(folder, name + ".wav")
        if not os.path.exists(path):
            SOUNDS[name][0](path)
        paths[name] = path
    return paths


# ---- fake Bot API ----------------------------------------------------------------------------------

ALARM_HEADERS = {"cry": "CẢNH BÁO BÉ KHÓC", "cough": "CẢNH BÁO: BÉ HO", "choke": "NGUY CƠ SẶC SỮA"}


def alarm_kind(text):
    for kind, header in ALARM_HEADERS.items():
        if header in text:
            return kind
    return "other"


class BotApi(mm.FakeBotApi):
    """measure_monitor's fake Bot API; each monitor's requests come under a path of their own."""

    def __init__(self):
        super().__init__()
        # A monitor that stops hangs up on its long poll: no error worth printing.
        self.server.handle_error = lambda *a: None

    def sent_by(self, prefix):
        """Alarms (sendPhoto and sendMessage) and clips (sendVideo) of the monitor using `prefix`."""
        with self.lock:
            mine = [(t, m, body.decode("utf-8", "replace")) for t, path, m, body in self.sent
                    if path.startswith(prefix + "/bot")]
        alarms = [(t, alarm_kind(urllib.parse.unquote_plus(text))) for t, m, text in mine
                  if m in ("sendPhoto", "sendMessage")]
        videos = sum(1 for _, m, _ in mine if m == "sendVideo")
        return alarms, videos


class GeminiStandIn:
    """Answers every Gemini request on 127.0.0.1 with a verdict that lets the alarm through."""

    def __init__(self):
        verdict = json.dumps({"should_alert": True, "is_real_distress": True, "baby_state": "distress_crying",
                              "diagnosis_vi": "Bé khóc thật (máy giả lập)", "confidence": 90})
        body = json.dumps({"candidates": [{"content": {"role": "model", "parts": [{"text": verdict}]}}]}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


# ---- one monitor with a sound --------------------------------------------------------------------

class SoundMonitor(mm.Monitor):
    """mm.Monitor with a WAV file in place of the microphone."""

    def __init__(self, exe, home, cpus, web_port, wav):  # pylint: disable=super-init-not-called
        self.home = home
        self.web_port = web_port
        self.log_path = os.path.join(home, "somnara.log")
        env = {k: v for k, v in os.environ.items() if k not in ("GEMINI_API_KEY", "OMP_NUM_THREADS")}
        env.update({"SOMNARA_NO_LAN_SCAN": "1", "SOMNARA_AUDIO_OUT": "null", "SOMNARA_AUDIO_WAV": wav})
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["taskset", "-c", mm.cpu_list(cpus), exe, "--home", home], env=env,
                                     stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def wait_for_line(self, text, timeout):
        """Wall time at which `text` first appeared in the log (polled every 50 ms), or None."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            if self.log_lines(text):
                return time.time()
            time.sleep(0.05)
        return None


def monitor_config(web_port, bot_port, camera_url, gemini_url=None):
    dead_port = mm.free_port()
    config = mm.offline_config(camera_url or "rtsp://127.0.0.1:9/none", web_port, dead_port)
    config.update({"telegram_enabled": True, "telegram_bot_token": "123456:bench", "telegram_chat_id": "42",
                   "telegram_api_base_url": f"http://127.0.0.1:{bot_port}", "sound_alert_on_mac": False})
    if not camera_url:
        config.update({"camera_source_type": "usb", "camera_index": 63})
    if gemini_url:
        config.update({"gemini_api_key": "AIzaSyBenchStandIn0123456789abcdefghijk", "gemini_api_base_url": gemini_url})
    return config


def audio(status):
    return (status or {}).get("audio") or {}


def lead_in_recording(wav, path, lead_in, minutes):
    """`lead_in` seconds of digital silence, then the sound in a loop for `minutes` and a minute more:
    the monitor connects its camera during the silence, so the sound's first alarm has its picture."""
    with wave.open(wav, "rb") as w:
        channels, width, rate = w.getnchannels(), w.getsampwidth(), w.getframerate()
        if width != 2:
            raise SystemExit(f"{wav}: expected 16-bit samples")
        pcm = w.readframes(w.getnframes())
    frame = channels * width
    need = int((minutes * 60 + 60) * rate) * frame
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(b"\0" * (int(lead_in * rate) * frame))
        w.writeframes((pcm * (need // len(pcm) + 1))[:need])


def run_sound(name, wav, minutes, cpus, exe, work, bot, camera_url, gemini_url, settings, lead_in):
    """Plays one sound for `minutes` on a fresh monitor, after `lead_in` seconds of silence; returns
    what it heard and did while the sound played."""
    home = os.path.join(work, "home-" + name)
    recording = os.path.join(work, name + "-recording.wav")
    lead_in_recording(wav, recording, lead_in, minutes)
    web_port = mm.free_port()
    config = monitor_config(web_port, bot.port, camera_url, gemini_url)
    config["telegram_api_base_url"] += "/" + name  # tells this monitor's requests apart
    mm.prepare_home(home, config, settings)
    monitor = SoundMonitor(exe, home, cpus, web_port, recording)
    r = {"name": name, "minutes": minutes, "cpus": mm.cpu_list(cpus), "labels": collections.Counter(),
         "max_pct": collections.defaultdict(float), "samples": 0, "error": None,
         "first_cry_decision_s": None}
    try:
        detector = monitor.wait_for_line("[CryEar] Audio detector started.", 120)
        if not detector:
            r["error"] = "the audio detector did not start; log: " + monitor.log_path
            return r
        started = detector + lead_in  # when the sound itself begins
        if camera_url:
            ready = monitor.wait_for_line("Camera đã kết nối thành công", lead_in)
            if not ready:
                r["error"] = f"the camera did not connect within the {lead_in:g} s of silence; log: " + monitor.log_path
                return r
        time.sleep(max(0.0, started - time.time()))
        cpu0 = monitor.cpu_seconds()
        end = started + minutes * 60
        while time.time() < end and monitor.proc.poll() is None:
            time.sleep(max(0.0, min(1.0, end - time.time())))
            a = audio(monitor.status())
            if not a:
                continue
            if a.get("classifier_error"):
                r["error"] = "no audio model: " + str(a["classifier_error"])
                return r
            r["samples"] += 1
            r["labels"][a.get("top_sound", "?")] += 1
            for e in a.get("acoustic_events") or []:
                if e.get("type") == "cry_sustained" and r["first_cry_decision_s"] is None:
                    r["first_cry_decision_s"] = float(e["epoch"]) - started
            for key in ("cry_probability", "cough_probability", "choke_probability"):
                r["max_pct"][key] = max(r["max_pct"][key], float(a.get(key) or 0))
        r["cpu_per_minute"] = (monitor.cpu_seconds() - cpu0) / minutes
        r["rss_mb"] = monitor.memory_mb().get("VmRSS", 0)
        events = []
        try:
            with open(os.path.join(home, "health_events.json")) as f:
                events = json.load(f)
        except (OSError, ValueError):
            pass
        events = [e for e in events if started <= e.get("epoch", 0) <= end]
        sound_kinds = ("cry", "whimper", "cough", "choke")
        # The scheduler's alerts on clusters of events carry their source; they are no detector's.
        mine = [e for e in events if e.get("type") in sound_kinds and not (e.get("extra") or {}).get("source")]
        r["events"] = collections.Counter(e["type"] for e in mine)
        r["other_events"] = collections.Counter((e.get("extra") or {}).get("source") or e.get("type")
                                                for e in events if e not in mine)
        first_cry = min((e["epoch"] for e in events if e.get("type") == "cry"), default=None)
        r["first_cry_event_s"] = first_cry - started if first_cry else None
        alarms, videos = bot.sent_by(config["telegram_api_base_url"].split(f":{bot.port}", 1)[1])
        alarms = [(t, k) for t, k in alarms if started <= t <= end]
        r["alarms"] = collections.Counter(k for _, k in alarms)
        r["first_cry_alarm_s"] = min((t - started for t, k in alarms if k == "cry"), default=None)
        r["videos"] = videos
        r["inference_errors"] = len(monitor.log_lines("Inference error"))
        return r
    finally:
        monitor.stop()


def counts(counter, keys):
    return " / ".join(str(counter.get(k, 0)) for k in keys)


def labels_text(labels, samples):
    if not samples:
        return "-"
    return "; ".join(f"{label} {100 * n / samples:.0f} %" for label, n in labels.most_common())


def print_table(results):
    print("| sound | minutes | cry / whimper / cough / choke events | alarms sent | status labels seen | other events |")
    print("|---|---|---|---|---|---|")
    for r in results:
        if r.get("error"):
            print(f"| {r['name']} | - | - | - | {r['error']} | - |")
            continue
        sent = ", ".join(f"{k} {n}" for k, n in sorted(r["alarms"].items())) or "none"
        print(f"| {r['name']} | {r['minutes']:g} | {counts(r['events'], ('cry', 'whimper', 'cough', 'choke'))} | "
              f"{sent} | {labels_text(r['labels'], r['samples'])} | "
              f"{', '.join(f'{k} {n}' for k, n in sorted(r['other_events'].items())) or 'none'} |")
    print()
    print("| sound | highest cry / cough / choke probability in the status (%) | first sustained-cry decision / cry "
          "event / cry alarm (s after the sound started) | clips sent | inference errors | cores | CPU s per minute | "
          "resident MB at the end |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        if r.get("error"):
            continue
        m = r["max_pct"]
        first = " / ".join("-" if v is None else f"{v:.1f}"
                           for v in (r["first_cry_decision_s"], r["first_cry_event_s"], r["first_cry_alarm_s"]))
        print(f"| {r['name']} | {m['cry_probability']:.0f} / {m['cough_probability']:.0f} / {m['choke_probability']:.0f} | "
              f"{first} | {r['videos']} | {r['inference_errors']} | {r['cpus']} | {r['cpu_per_minute']:.1f} | "
              f"{r['rss_mb']:.0f} |")


def bench(args):
    names = args.sounds.split(",") if args.sounds else list(SOUNDS)
    for n in names:
        if n not in SOUNDS:
            raise SystemExit(f"unknown sound {n}; known: {', '.join(SOUNDS)}")
    exe = mm.somnara_binary(args)
    work = tempfile.mkdtemp(prefix="somnara-sounds-")
    bot = BotApi()
    gemini = GeminiStandIn() if args.gemini_confirms else None
    camera = None
    try:
        wavs = make_sounds(names, os.path.join(work, "sounds"))
        per = args.cores
        cpus = mm.parse_cpus(args.cpus) if args.cpus else mm.choose_cpus(
            argparse.Namespace(cpus=None, cores=per * args.parallel))
        groups = [cpus[i * per:(i + 1) * per] for i in range(max(1, len(cpus) // per))][:args.parallel]
        camera_url = None
        if args.camera:
            # An empty crib: a photograph of a baby never breathes, and its apnoea alarms would stand
            # among the sound's.
            image = os.path.join(work, "crib.png")
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xb0a890:s=1280x720",
                            "-frames:v", "1", image], check=True)
            port = mm.free_port()
            camera = mm.start_process(["/usr/bin/python3", os.path.join(mm.shared_dir(), "tools", "rtsp-test-server"),
                                       str(port), "--image", image], mm.other_cpus(cpus), "ready")
            camera_url = f"rtsp://127.0.0.1:{port}/cam"
        load_before = mm.load_average()
        queue = list(names)
        results = {}
        lock = threading.Lock()

        def worker(group):
            while True:
                with lock:
                    if not queue:
                        return
                    name = queue.pop(0)
                minutes = args.minutes if args.minutes else SOUNDS[name][2]
                print(f"{name}: {minutes:g} min on cores {mm.cpu_list(group)} ...", flush=True)
                results[name] = run_sound(name, wavs[name], minutes, group, exe, work, bot, camera_url,
                                          gemini.url if gemini else None, args.set, args.lead_in)

        threads = [threading.Thread(target=worker, args=(g,)) for g in groups]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print()
        print(f"cores: {mm.cpu_list(cpus)} in groups of {per}; load average before/after: {load_before} / "
              f"{mm.load_average()}; camera: {'RTSP test camera, empty crib' if camera_url else 'none (USB index 63)'}; "
              f"Gemini: {'a stand-in that confirms every alarm' if gemini else 'no key (local rules)'}")
        for name in names:
            print(f"  {name}: {SOUNDS[name][1]}")
        print()
        print_table([results[n] for n in names])
    finally:
        mm.stop_process(camera)
        bot.close()
        if gemini:
            gemini.close()
        mm.keep_or_remove(work, args.keep)


# ---- frame rate with and without the audio model --------------------------------------------------

def measure_once(exe, work, tag, cpus, image, wav, with_model, args):
    port = mm.free_port()
    camera = mm.start_process(["/usr/bin/python3", os.path.join(mm.shared_dir(), "tools", "rtsp-test-server"),
                               str(port), "--image", image], mm.other_cpus(cpus), "ready")
    home = os.path.join(work, "home-" + tag)
    web_port = mm.free_port()
    monitor = None
    try:
        mm.prepare_home(home, mm.offline_config(f"rtsp://127.0.0.1:{port}/cam", web_port, mm.free_port()), args.set)
        if not with_model:
            os.remove(os.path.join(home, "models", MODEL))
        monitor = SoundMonitor(exe, home, cpus, web_port, wav)
        if not mm.wait_for(lambda: mm.vision(monitor.status()).get("fps", 0) > 0, 90):
            raise SystemExit("the monitor analysed no frame within 90 s; its log: " + monitor.log_path)
        time.sleep(args.warmup)
        fps, rss, labels = [], [], collections.Counter()
        load = mm.load_average()
        cpu0, t0 = monitor.cpu_seconds(), time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            time.sleep(1.0)
            s = monitor.status()
            fps.append(float(mm.vision(s).get("fps", 0)))
            labels[audio(s).get("top_sound", "?")] += 1
            rss.append(monitor.memory_mb().get("VmRSS", 0))
        cpu1, t1 = monitor.cpu_seconds(), time.monotonic()
        frames = statistics.mean(fps) * (t1 - t0)
        return {"fps": statistics.mean(fps), "cpu_frame": (cpu1 - cpu0) / frames if frames else float("nan"),
                "rss": statistics.median(rss), "peak": monitor.memory_mb().get("VmHWM", 0),
                "label": labels.most_common(1)[0][0], "load": f"{load} / {mm.load_average()}"}
    finally:
        if monitor:
            monitor.stop()
        mm.stop_process(camera)
        shutil.rmtree(home, ignore_errors=True)


def frame_rate(args):
    exe = mm.somnara_binary(args)
    work = tempfile.mkdtemp(prefix="somnara-sound-fps-")
    try:
        image = os.path.join(work, "crib.png")
        mm.make_scene(image, mm.INSIDE_AT)
        wav = make_sounds(["cry"], os.path.join(work, "sounds"))["cry"]
        rows = []
        given = mm.parse_cpus(args.cpus) if args.cpus else None
        for cores in [int(c) for c in args.cores_list.split(",")]:
            runs = {False: [], True: []}
            if args.side_by_side:
                # Both monitors at once on two sets of cores, then the sets swapped: whatever else the
                # machine runs meanwhile weighs on both alike.
                cpus = given[:2 * cores] if given else mm.choose_cpus(argparse.Namespace(cpus=None, cores=2 * cores))
                if len(cpus) < 2 * cores:
                    raise SystemExit(f"--side-by-side on {cores} cores needs {2 * cores} cores")
                sets = (cpus[:cores], cpus[cores:])
                for i in range(args.rounds):
                    for swap in (False, True):
                        a, b = (sets[1], sets[0]) if swap else sets
                        print(f"{cores} cores: without the audio model on {mm.cpu_list(a)}, with it on "
                              f"{mm.cpu_list(b)} ...", flush=True)
                        out = {}
                        jobs = [threading.Thread(target=lambda m, c: out.__setitem__(m, measure_once(
                            exe, work, f"{cores}-{i}-{swap}-{m}", c, image, wav, m, args)), args=(m, c))
                            for m, c in ((False, a), (True, b))]
                        for j in jobs:
                            j.start()
                        for j in jobs:
                            j.join()
                        for m in (False, True):
                            runs[m].append(out[m])
            else:
                cpus = given[:cores] if given else mm.choose_cpus(argparse.Namespace(cpus=None, cores=cores))
                # Without, with, with, without, ...: a machine growing busier or quieter weighs on both alike.
                order = [False, True, True, False] * args.rounds
                for i, with_model in enumerate(order[:2 * args.rounds]):
                    tag = f"{cores}-{i}-{'model' if with_model else 'none'}"
                    print(f"{cores} cores ({mm.cpu_list(cpus)}), {'with' if with_model else 'without'} the audio "
                          "model ...", flush=True)
                    runs[with_model].append(measure_once(exe, work, tag, cpus, image, wav, with_model, args))
            rows.append((cores, cpus, runs))
        print()
        print(f"camera: crib scene on the RTSP test camera; microphone: the synthetic cry in a loop; "
              f"{args.seconds:g} s per run after {args.warmup:g} s of warm-up; "
              f"{'side by side, then swapped' if args.side_by_side else 'one after the other'}; settings: "
              f"{', '.join(args.set) or 'defaults'}")
        print("| cores | frames/s without / with the model | with / without | CPU s per frame without / with | "
              "resident MB without / with (peak) | status label with the model | load average during the runs |")
        print("|---|---|---|---|---|---|---|")
        for cores, cpus, runs in rows:
            def avg(key, model):
                return statistics.mean(r[key] for r in runs[model])
            ratio = avg("fps", True) / avg("fps", False) if avg("fps", False) else float("nan")
            # Side by side, the two monitors of a pair run at the same time: one reading per pair.
            timed = runs[True] if args.side_by_side else runs[False] + runs[True]
            loads = "; ".join(r["load"] for r in timed)
            print(f"| {cores} ({mm.cpu_list(cpus)}) | {avg('fps', False):.2f} / {avg('fps', True):.2f} | {ratio:.3f} | "
                  f"{avg('cpu_frame', False):.3f} / {avg('cpu_frame', True):.3f} | {avg('rss', False):.0f} / "
                  f"{avg('rss', True):.0f} ({max(r['peak'] for r in runs[True]):.0f}) | {runs[True][0]['label']} | "
                  f"{loads} |")
    finally:
        mm.keep_or_remove(work, args.keep)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", choices=["bench", "frame-rate", "sounds"])
    ap.add_argument("--cpus", help="cores to use (taskset list); bench: split in groups of --cores")
    ap.add_argument("--cores", type=int, default=1, help="bench: cores per monitor")
    ap.add_argument("--parallel", type=int, default=1, help="bench: sounds played at once, each on its own cores")
    ap.add_argument("--sounds", help="bench: comma-separated sounds (default all): " + ", ".join(SOUNDS))
    ap.add_argument("--minutes", type=float, help="bench: minutes per sound (default: 10 for the household sounds, "
                                                  "2-3 for the others)")
    ap.add_argument("--no-camera", dest="camera", action="store_false",
                    help="bench: a dead USB camera instead of the crib scene on the RTSP test camera (no alarm "
                         "then reaches the Bot API but the cry's, which has the tracker's placeholder picture)")
    ap.add_argument("--lead-in", type=float, default=30,
                    help="bench: seconds of silence before each sound, for the camera to connect")
    ap.add_argument("--gemini-confirms", action="store_true",
                    help="bench: a Gemini stand-in on 127.0.0.1 that confirms every alarm (default: no key)")
    ap.add_argument("--cores-list", default="2,4", help="frame-rate: core counts to measure")
    ap.add_argument("--rounds", type=int, default=1, help="frame-rate: runs without and with the model per core count")
    ap.add_argument("--side-by-side", action="store_true",
                    help="frame-rate: run both monitors at once on two sets of cores, then swap them (needs twice "
                         "the cores); fairer than one after the other on a machine others use")
    ap.add_argument("--seconds", type=float, default=60, help="frame-rate: measuring window per run")
    ap.add_argument("--warmup", type=float, default=15, help="frame-rate: seconds after the first frame before measuring")
    ap.add_argument("--out", help="sounds: folder for the WAV files")
    ap.add_argument("--binary", help="the somnara program to run (default build-release/app/somnara)")
    ap.add_argument("--build", action="store_true", help="build build-release/app/somnara first")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, homes, sounds)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=JSON",
                    help="a setting for every monitor's config.json (repeatable)")
    args = ap.parse_args()
    if args.what == "sounds":
        folder = args.out or "sounds"
        for name, path in make_sounds(list(SOUNDS), folder).items():
            print(f"{path}: {SOUNDS[name][1]}")
        return
    for tool in ("taskset", "ffmpeg"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed")
    if not os.path.exists(os.path.join(mm.ROOT, "models", MODEL)):
        raise SystemExit(f"models/{MODEL} is missing")
    if args.what == "bench":
        bench(args)
    else:
        frame_rate(args)


if __name__ == "__main__":
    sys.exit(main())
