"""Remote job queues in the real binary: jobs put into a real beanstalkd tube and into the SQS
emulator come out of the (recording) lpr once each, on the right printer, survive server
restarts, and the log says what happened. Every server is on 127.0.0.1."""

import json
import os
import re
import subprocess
import tempfile
import socket
import threading
import unittest

from queue_services import Beanstalkd, Fauxqs, free_port, wait_until
from web_client import RunningServer, b64

ZPL = b"^XA^FO50,50^ADN,36,20^FDHello^FS^XZ"
KEY = "AKIDQUEUETEST0001"
SECRET = "queue-secret-must-never-show"
README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def config(*queues, printer="zebra"):
    return {"host": "127.0.0.1", "port": str(free_port()), "printer": printer,
            "open_browser": False, "queues": list(queues)}


def clean_env(**extra):
    """The server's environment without any AWS setting of the machine's."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env.update(extra)
    return env


class QueueCase(unittest.TestCase):
    def start_server(self, cfg, env=None):
        server = RunningServer(cfg, env=env)
        self.addCleanup(self.stop_server, server)
        return server

    def stop_server(self, server):
        if not getattr(server, "stopped", False):
            server.stopped = True
            server.stop()

    def wait_jobs(self, server, n, deadline_s=60):
        wait_until(lambda: len(server.jobs()) >= n, deadline_s, "%d printed jobs" % n)
        return server.jobs()

    def wait_log(self, server, text, count=1, deadline_s=60):
        self.assertTrue(server.folder.wait_for_log(text, count, deadline_s),
                        "no %d× %r in the log:\n%s" % (count, text,
                                                       "\n".join(server.folder.log_lines()[-30:])))

    def assertAlive(self, server):
        self.assertIsNone(server.folder.proc.poll(), "the server has ended")


class BeanstalkdTest(QueueCase):
    def setUp(self):
        self.bs = Beanstalkd().start()
        self.addCleanup(self.bs.stop)

    def entry(self, tube=""):
        return {"type": "beanstalkd", "endpoint": self.bs.endpoint, "tube": tube}

    def test_messages_print_raw_on_their_printers_and_bad_ones_are_dropped(self):
        server = self.start_server(config(self.entry()))
        self.bs.put("default", '{"label": "%s", "printer": "Second"}' % b64(ZPL))
        self.wait_jobs(server, 1)
        self.bs.put("default", b64(ZPL + b"2"))
        self.wait_jobs(server, 2)
        self.bs.put("default", "not a label!!")
        self.wait_log(server, "Got message from queue but was not JSON or base64: "
                              "illegal base64 data at input byte 3")
        jobs = server.jobs()
        self.assertEqual([(j.args, j.data) for j in jobs],
                         [(["-P", "Second", "-o", "raw"], ZPL),
                          (["-P", "zebra", "-o", "raw"], ZPL + b"2")])
        stats = self.bs.stats()
        self.assertEqual(stats["cmd-delete"], 3)  # the bad one too: taken at most once
        self.assertEqual(stats["current-jobs-ready"] + stats["current-jobs-reserved"], 0)
        messages = server.folder.log_messages()
        self.assertIn("Received message: not a label!!", messages)
        self.assertIn("Processing message from queue", messages)

    def test_an_empty_tube_means_default_and_a_named_one_never_takes_from_it(self):
        self.bs.put("default", b64(b"^XA^FDdefault^FS^XZ"))
        named = self.start_server(config(self.entry("labels")))
        self.bs.put("labels", b64(b"^XA^FDlabels^FS^XZ"))
        jobs = self.wait_jobs(named, 1)
        self.assertEqual(jobs[0].data, b"^XA^FDlabels^FS^XZ")
        # An idle poll ends after the server's 5 seconds with its line; default is untouched.
        self.wait_log(named, "reserve-with-timeout: timeout", deadline_s=30)
        self.assertEqual(self.bs.stats("default")["current-jobs-ready"], 1)
        self.assertEqual(len(named.jobs()), 1)
        self.stop_server(named)

        plain = self.start_server(config(self.entry("")))
        jobs = self.wait_jobs(plain, 1)
        self.assertEqual(jobs[0].data, b"^XA^FDdefault^FS^XZ")

    def test_a_server_that_goes_away_costs_one_line_per_poll_and_printing_resumes(self):
        server = self.start_server(config(self.entry("labels")))
        self.wait_log(server, "checking queue")
        before = len(server.folder.log_messages())
        self.bs.stop()
        refused = "connect %s: connection refused" % self.bs.endpoint
        self.wait_log(server, refused, count=3, deadline_s=30)
        tail = server.folder.log_messages()[before:]
        # Each poll: at most one failure line, then "checking queue".
        failures = [m for m in tail if m != "checking queue"]
        self.assertTrue(all(f == refused or f.startswith("reserve-with-timeout: ")
                            for f in failures), failures)
        for a, b in zip(tail, tail[1:]):
            self.assertFalse(a != "checking queue" and b != "checking queue",
                             "two failures in one poll: %r, %r" % (a, b))
        self.assertAlive(server)

        self.bs.start()
        self.bs.put("labels", b64(ZPL))
        jobs = self.wait_jobs(server, 1, deadline_s=30)
        self.assertEqual(jobs[0].data, ZPL)
        self.assertAlive(server)

    def test_two_loops_on_one_tube_never_print_a_job_twice(self):
        server = self.start_server(config(self.entry("shared"), self.entry("shared")))
        labels = [b"^XA^FDjob %d^FS^XZ" % i for i in range(24)]
        for label in labels:
            self.bs.put("shared", b64(label))
        self.wait_jobs(server, len(labels), deadline_s=90)
        self.wait_log(server, "reserve-with-timeout: timeout", count=2, deadline_s=30)
        printed = [j.data for j in server.jobs()]
        self.assertEqual(sorted(printed), sorted(labels))

    def test_a_bad_tube_name_fails_every_poll_before_anything_is_sent(self):
        long_name = "t" * 200
        server = self.start_server(config(self.entry(long_name), self.entry("with blank")))
        self.wait_log(server, "tube name longer than 199 bytes: " + long_name, count=2)
        self.wait_log(server, "tube name with a character other than letters, digits and "
                              "-+/;.$_(): with blank", count=2)
        stats = self.bs.stats()
        self.assertGreaterEqual(stats["total-connections"], 4)
        self.assertEqual(stats["cmd-watch"], 0)
        self.assertEqual(stats["cmd-reserve-with-timeout"], 0)

    def test_the_readme_example_prints(self):
        with open(README) as f:
            text = f.read()
        section = text[text.index("### Try it with a local beanstalkd"):]
        blocks = re.findall(r"```(\w+)\n(.*?)```", section, re.S)
        cfg = next(b for lang, b in blocks if lang == "json" and '"beanstalkd"' in b)
        put = next(b for lang, b in blocks if lang == "bash" and "put()" in b)
        port = str(self.bs.port)
        server = self.start_server(config(*json.loads(cfg.replace("11300", port))["queues"]))
        out = subprocess.run(["bash", "-c", put.replace("11300", port)], capture_output=True,
                             timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn(b"INSERTED", out.stdout)
        jobs = self.wait_jobs(server, 1)
        self.assertEqual(jobs[0].data, ZPL)


class ConnectionCounter:
    """A TCP listener on 127.0.0.1 that only counts who connects."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.done = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done:
            try:
                c, _ = self.sock.accept()
                self.count += 1
                c.close()
            except OSError:
                pass

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()


class SQSTest(QueueCase):
    def setUp(self):
        self.sqs = Fauxqs().start()
        self.addCleanup(self.sqs.stop)

    def entry(self, url, **extra):
        e = {"type": "sqs", "region": Fauxqs.REGION, "url": url, "key": KEY, "secret": SECRET}
        e.update(extra)
        return e

    def assertNoSecrets(self, server):
        log = server.folder.read("log.log")
        self.assertNotIn(SECRET, log)
        self.assertNotIn(KEY, log)

    def test_a_message_is_received_deleted_and_printed_and_the_emulator_may_restart(self):
        url = self.sqs.create_queue("print-q")
        self.sqs.send(url, '{"label": "%s", "printer": "Second"}' % b64(ZPL))
        server = self.start_server(config(self.entry(url)), env=clean_env())
        jobs = self.wait_jobs(server, 1)
        self.assertEqual((jobs[0].args, jobs[0].data), (["-P", "Second", "-o", "raw"], ZPL))
        self.assertEqual(self.sqs.messages("print-q"), {"ready": [], "delayed": [], "inflight": []})
        self.wait_log(server, "Getting label from queue at: " + url, count=2)

        # An empty queue answers after its 20-second wait: no failure, just the next poll.
        polls = server.folder.count_log("Getting label from queue at: ")
        self.wait_log(server, "Getting label from queue at: ", count=polls + 1, deadline_s=40)
        self.assertEqual(server.folder.count_log("Error receiving message"), 0)

        self.sqs.stop()
        self.wait_log(server, "Error receiving message from print queue :: ", count=2)
        self.sqs.start()
        self.assertEqual(self.sqs.create_queue("print-q"), url)
        self.sqs.send(url, b64(ZPL + b"again"))
        jobs = self.wait_jobs(server, 2, deadline_s=40)
        self.assertEqual((jobs[1].args, jobs[1].data), (["-P", "zebra", "-o", "raw"], ZPL + b"again"))
        self.assertAlive(server)
        self.assertNoSecrets(server)

    def test_without_credentials_every_poll_reports_each_source_and_sends_nothing(self):
        counter = ConnectionCounter()
        self.addCleanup(counter.close)
        home = tempfile.mkdtemp(prefix="tb-home-")
        url = "http://127.0.0.1:%d/000000000000/print-q" % counter.port
        server = self.start_server(config(self.entry(url, secret="")),
                                   env=clean_env(HOME=home, AWS_SHARED_CREDENTIALS_FILE="/dev/null",
                                                 AWS_CONFIG_FILE="/dev/null"))
        line = ("Error receiving message from print queue :: no AWS credentials found: "
                "queue entry: a key but no secret; environment: AWS_ACCESS_KEY_ID and "
                "AWS_SECRET_ACCESS_KEY not set; shared credentials file /dev/null: "
                "no profile \"default\"")
        self.wait_log(server, line, count=2)
        self.assertEqual(counter.count, 0)
        self.assertNoSecrets(server)
        os.rmdir(home)


if __name__ == "__main__":
    unittest.main()
