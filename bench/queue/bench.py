"""Idle cost and backlog pace of the queue loops in the real server; see bench/queue/run."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "system"))
from queue_services import Beanstalkd, Fauxqs, free_port, wait_until  # noqa: E402
from web_client import RunningServer, b64  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "60"))
JOBS = int(os.environ.get("JOBS", "100"))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def kind(message):
    for prefix in ("checking queue", "reserve-with-timeout: timeout", "Getting label from queue",
                   "Received message: ", "Processing message from queue", "Printer Name is: "):
        if message.startswith(prefix):
            return prefix.rstrip(": ")
    return "other: " + message[:60]


def config(*queues):
    return {"host": "127.0.0.1", "port": str(free_port()), "printer": "zebra",
            "open_browser": False, "queues": list(queues)}


def idle(bs, sqs):
    url = sqs.create_queue("bench-idle")
    server = RunningServer(config(
        {"type": "beanstalkd", "endpoint": bs.endpoint, "tube": "idle-a"},
        {"type": "beanstalkd", "endpoint": bs.endpoint, "tube": "idle-b"},
        {"type": "sqs", "region": "us-east-1", "url": url, "key": "AKIDBENCH",
         "secret": "bench-secret"}), env=dict(os.environ, AWS_EC2_METADATA_DISABLED="true"))
    try:
        pid = server.folder.proc.pid
        time.sleep(3)  # past start-up
        lines0 = len(server.folder.log_messages())
        cpu0, rss0, t0 = cpu_seconds(pid), rss_kib(pid), time.monotonic()
        samples = []
        while time.monotonic() - t0 < IDLE_SECONDS:
            time.sleep(5)
            samples.append(rss_kib(pid))
        cpu1, t1 = cpu_seconds(pid), time.monotonic()
        window = server.folder.log_messages()[lines0:]
    finally:
        server.stop()
    kinds = {}
    for m in window:
        kinds[kind(m)] = kinds.get(kind(m), 0) + 1
    print("idle: 2 beanstalkd loops + 1 SQS loop on empty queues, %.0f s" % (t1 - t0))
    print("  CPU            %.3f %% of one core (%.3f s CPU)  target < 1 %%"
          % (100 * (cpu1 - cpu0) / (t1 - t0), cpu1 - cpu0))
    print("  RSS            start %d KiB, end %d KiB, min %d, max %d (sampled every 5 s)"
          % (rss0, samples[-1], min(samples), max(samples)))
    print("  log lines      %d in the window (%.1f per minute)"
          % (len(window), 60 * len(window) / (t1 - t0)))
    for k, n in sorted(kinds.items()):
        print("    %-34s %d" % (k, n))


def backlog(bs):
    labels = [b"^XA^FO50,50^ADN,36,20^FDjob %03d^FS^XZ" % i for i in range(JOBS)]
    for label in labels:
        bs.put("backlog", b64(label))
    server = RunningServer(config({"type": "beanstalkd", "endpoint": bs.endpoint,
                                   "tube": "backlog"}))
    try:
        pid = server.folder.proc.pid
        t0 = time.monotonic()
        rss = []
        first = None
        while len(server.jobs()) < JOBS and time.monotonic() - t0 < JOBS * 3 + 30:
            if first is None and server.jobs():
                first = time.monotonic()
            rss.append(rss_kib(pid))
            time.sleep(0.5)
        t1 = time.monotonic()
        printed = [j.data for j in server.jobs()]
        left = bs.stats("backlog").get("current-jobs-ready", 0)  # an emptied tube is gone
    finally:
        server.stop()
    span = t1 - (first or t0)
    print("backlog: %d jobs waiting in one tube, one loop" % JOBS)
    print("  printed        %d, each once: %s, in order: %s, left in the tube: %d"
          % (len(printed), len(set(printed)) == len(printed) == JOBS, printed == labels, left))
    print("  pace           %.1f s from first to last print, %.2f jobs/s (one poll a second: ~1)"
          % (span, (len(printed) - 1) / span if span > 0 else 0))
    print("  RSS            first %d KiB, last %d KiB, min %d, max %d"
          % (rss[0], rss[-1], min(rss), max(rss)))


def main():
    bs = Beanstalkd().start()
    sqs = Fauxqs().start()
    try:
        idle(bs, sqs)
        backlog(bs)
    finally:
        sqs.stop()
        bs.stop()


if __name__ == "__main__":
    main()
