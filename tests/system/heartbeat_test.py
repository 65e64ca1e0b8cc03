"""The heartbeat of the real binary against a central service on loopback: the record it posts,
the labels of the replies printed once and in order (fake lpr), HTTPS with a test CA, the time
limit, the URL that ends the process, and the shutdown beat."""

import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

from central_service import HANG, CentralService, TestCA
from server_process import ServerFolder
from web_client import FAKE_LPR, FAKE_LPSTAT, RunningServer, b64, free_port, pdf

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
ZPL = b"^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n"
ZPL2 = b"^XA^FDsecond^FS^XZ\n"
ZPL3 = b"^XA^FDthird^FS^XZ\n"
RAW = ["-P", "zebra", "-o", "raw"]
DOC = ["-P", "zebra"]
DECODE_ERROR = "Found labels in heartbeat, but unable to base64 decode:  "
JSON_ERROR = "Unable to unmarshal heartbeat body from remote:  "


def labels(*items):
    return json.dumps({"labels": [b64(x) if isinstance(x, bytes) else x for x in items]}).encode()


NO_LABELS = (200, b'{"labels":[]}')


def config(url, **extra):
    c = {"host": "127.0.0.1", "port": str(free_port()), "printer": "zebra",
         "open_browser": False, "heart_beat_url": url, "heart_beat_interval": 1}
    c.update(extra)
    return c


class Fixture(unittest.TestCase):
    def central(self, script, **tls):
        c = CentralService(script, **tls)
        self.addCleanup(c.close)
        return c

    def server(self, cfg, env=None):
        s = RunningServer(cfg, env=env)
        self.addCleanup(s.stop)
        return s

    def wait_for_jobs(self, server, count, deadline_s=30):
        end = time.monotonic() + deadline_s
        while len(server.jobs()) < count and time.monotonic() < end:
            time.sleep(0.05)
        return server.jobs()


class HeartbeatTest(Fixture):
    def test_a_beat_posts_the_record_with_its_headers(self):
        central = self.central(lambda n, req: NO_LABELS)
        cfg = config(central.url("/beat?site=1"),
                     heart_beat_params={"shop": "42", "Region": "eu", "api_key": "k"})
        s = self.server(cfg)
        first, second = central.wait_for(2)
        version = re.search(r"\(v([0-9.]+)\)", s.folder.log_messages()[0]).group(1)

        self.assertEqual((first.method, first.path), ("POST", "/beat?site=1"))
        self.assertEqual(first.headers["user-agent"], "Tallowbird-PrintServer/1.1")
        self.assertEqual(first.headers["content-type"], "application/json")
        self.assertEqual(first.headers["accept"], "application/json")
        self.assertEqual(first.body.decode(),
                         '{"printer":{"printer":"zebra","available_printers":["zebra"],'
                         '"port":"%s","online":"1","ip":"127.0.0.1","version":"%s",'
                         '"params":{"Region":"eu","api_key":"k","shop":"42"}}}'
                         % (cfg["port"], version))
        self.assertEqual(second.body, first.body)
        self.assertEqual(s.folder.count_log("Starting heart beat routine since it is specified in config"), 1)

    def test_no_params_and_no_printers_are_null(self):
        central = self.central(lambda n, req: NO_LABELS)
        tools = tempfile.mkdtemp(prefix="tb-no-printers-")
        self.addCleanup(lambda: shutil.rmtree(tools, ignore_errors=True))
        with open(os.path.join(tools, "lpstat"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "lpstat"), stat.S_IRWXU)
        # No fake lpr: no label is printed here, and this lpstat lists no printers.
        s = RunningServer(config(central.url()), lpr=False,
                          env={"PATH": tools + ":" + os.environ["PATH"]})
        self.addCleanup(s.stop)
        body = json.loads(central.wait_for(1)[0].body)
        self.assertIsNone(body["printer"]["available_printers"])
        self.assertIsNone(body["printer"]["params"])

    def test_replies_print_their_labels_once_in_order(self):
        document = pdf()
        replies = [
            (200, labels(ZPL, document)),
            (200, labels("not base64!", ZPL2)),
            NO_LABELS,
            (200, b""),
            (200, b"<html>not json</html>"),
            (500, labels(ZPL3)),  # an error status is read like any other reply
        ]
        central = self.central(lambda n, req: replies[n] if n < len(replies) else NO_LABELS)
        s = self.server(config(central.url()))
        central.wait_for(len(replies) + 2)

        jobs = s.jobs()
        self.assertEqual([(j.args, j.data) for j in jobs],
                         [(RAW, ZPL), (DOC, document), (RAW, ZPL2), (RAW, ZPL3)])
        messages = s.folder.log_messages()
        self.assertEqual([m for m in messages if m.startswith(DECODE_ERROR)],
                         [DECODE_ERROR + "illegal base64 data at input byte 3"])
        self.assertEqual(len([m for m in messages if m.startswith(JSON_ERROR)]), 1)
        self.assertEqual(s.folder.count_log("Detected PDF, sending to printer without raw option"), 1)

    def test_redirects_are_followed_as_a_browser_does(self):
        def script(n, req):
            if req.path == "/beat":
                return 307, b"", {"Location": "/again"}  # the post is repeated
            if req.path == "/again":
                return 302, b"", {"Location": "/labels"}  # and turns into a GET
            return 200, labels(ZPL) if n < 3 else b'{"labels":[]}'
        central = self.central(script)
        s = self.server(config(central.url("/beat")))
        beat, again, get = central.wait_for(3)
        self.assertEqual([(r.method, r.path) for r in (beat, again, get)],
                         [("POST", "/beat"), ("POST", "/again"), ("GET", "/labels")])
        self.assertEqual(again.body, beat.body)
        self.assertEqual([(j.args, j.data) for j in self.wait_for_jobs(s, 1)], [(RAW, ZPL)])

    def test_a_reply_over_the_size_limit_is_a_failed_send(self):
        huge = labels(ZPL) + b" " * (64 << 20)
        central = self.central(lambda n, req: (200, huge) if n == 0 else (200, labels(ZPL2)))
        s = self.server(config(central.url()))
        central.wait_for(2)
        self.assertEqual([j.data for j in self.wait_for_jobs(s, 1)], [ZPL2])
        self.assertIn("Error sending heart beat json: http: reply larger than 67108864 bytes",
                      s.folder.log_messages())

    def test_interval_0_sends_nothing(self):
        central = self.central(lambda n, req: NO_LABELS)
        cfg = config(central.url())
        del cfg["heart_beat_interval"]
        s = self.server(cfg)
        self.assertTrue(s.folder.wait_for_log("Interval was set to 0, skipping heart beat"))
        time.sleep(1.5)  # a loop that went on would have sent its first beat by now
        self.assertEqual(central.requests, [])
        self.assertEqual(s.folder.count_log("Interval was set to 0, skipping heart beat"), 1)
        self.assertEqual(s.folder.count_log("start of heart beat"), 0)

    def test_a_negative_interval_warns_once_and_beats_without_pause(self):
        central = self.central(lambda n, req: NO_LABELS)
        s = self.server(config(central.url(), heart_beat_interval=-1))
        central.wait_for(5, deadline_s=10)
        self.assertEqual(s.folder.count_log("Heart beat interval -1 is negative"), 1)

    def test_an_unparsable_url_ends_the_process_with_status_1(self):
        tools = tempfile.mkdtemp(prefix="tb-fake-tools-")
        self.addCleanup(lambda: shutil.rmtree(tools, ignore_errors=True))
        for name, text in (("lpr", FAKE_LPR), ("lpstat", FAKE_LPSTAT)):
            with open(os.path.join(tools, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tools, name), stat.S_IRWXU)
        folder = ServerFolder()
        self.addCleanup(folder.cleanup)
        folder.write("config.json", json.dumps(config("http://127.0.0.1:99999/beat")))
        env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"], TB_FAKE_LPR_DIR=tools)
        status, out, _ = folder.run_to_end(env=env)
        self.assertEqual(status, 1)
        self.assertNotIn("Server stopped", out)
        self.assertIn("heart_beat_url cannot be parsed: "
                      "Port number was not a decimal number between 0 and 65535",
                      folder.log_messages())

    def test_the_servers_own_test_receiver_as_central_url(self):
        port = free_port()
        s = self.server(config("http://127.0.0.1:%d/heartbeat" % port, port=str(port)))
        status, _, _ = s.request("POST", "/heartbeat", b"{}")
        if status == 501:
            self.skipTest("/heartbeat is not built yet in this branch")
        jobs = self.wait_for_jobs(s, 1)
        self.assertEqual((jobs[0].args, jobs[0].data), (RAW, b"~WC"))
        self.assertIn(DECODE_ERROR + "illegal base64 data at input byte 0", s.folder.log_messages())

    def test_the_shutdown_beat_says_offline_and_the_process_exits_0(self):
        central = self.central(lambda n, req: NO_LABELS)
        s = self.server(config(central.url(), heart_beat_interval=3600))
        central.wait_for(1)
        status, _, body = s.request("GET", "/shutdown")
        if status == 501:
            self.skipTest("/shutdown is not built yet in this branch")
        self.assertEqual((status, body), (200, b"Goodbye. :)"))
        last = json.loads(central.wait_for(2)[-1].body)
        self.assertEqual(last["printer"]["online"], "0")
        self.assertEqual(s.folder.proc.wait(timeout=30), 0)

    def test_the_readme_central_service_prints_its_label_once(self):
        with open(DOCS) as f:
            text = f.read()
        code = re.search(r"## Heartbeat.*?```python\n(.*?)```", text, re.S).group(1)
        port = free_port()
        work = tempfile.mkdtemp(prefix="tb-central-")
        self.addCleanup(lambda: shutil.rmtree(work, ignore_errors=True))
        with open(os.path.join(work, "central.py"), "w") as f:
            f.write(code.replace("9000", str(port)))
        central = subprocess.Popen(["/usr/bin/python3", "central.py"], cwd=work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (central.kill(), central.wait()))
        s = self.server(config("http://127.0.0.1:%d/beat" % port))
        self.assertTrue(s.folder.wait_for_log("end of heart beat", count=3))
        self.assertEqual([(j.args, j.data) for j in s.jobs()],
                         [(RAW, b"^XA^FO50,50^ADN,36,20^FDHello from central^FS^XZ")])


class HeartbeatTlsTest(Fixture):
    @classmethod
    def setUpClass(cls):
        cls.ca = TestCA()
        cls.good = cls.ca.issue("central", "IP:127.0.0.1")
        cls.misnamed = cls.ca.issue("elsewhere", "DNS:elsewhere.test")

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def beat_through(self, cert, trust_ca):
        central = self.central(lambda n, req: (200, labels(ZPL)) if n == 0 else NO_LABELS,
                               tls_cert=cert[0], tls_key=cert[1])
        env = {"TB_HEARTBEAT_CA_FILE": self.ca.cert} if trust_ca else {}
        return central, self.server(config(central.url()), env=env)

    def test_a_central_service_signed_by_the_trusted_ca_works(self):
        central, s = self.beat_through(self.good, trust_ca=True)
        central.wait_for(1)
        self.assertEqual([(j.args, j.data) for j in self.wait_for_jobs(s, 1)], [(RAW, ZPL)])

    def test_an_untrusted_or_misnamed_certificate_is_refused(self):
        for name, cert, trust, why in (
                ("unknown CA", self.good, False, "SSL certificate problem"),
                ("wrong name", self.misnamed, True, "127.0.0.1")):
            with self.subTest(name):
                central, s = self.beat_through(cert, trust)
                self.assertTrue(s.folder.wait_for_log("Error sending heart beat json: ", count=2))
                refused = [m for m in s.folder.log_messages()
                           if m.startswith("Error sending heart beat json: ")]
                self.assertIn(why, refused[0])
                self.assertEqual(central.requests, [])
                self.assertEqual(s.jobs(), [])


class HeartbeatTimeLimitTest(Fixture):
    def test_a_central_service_that_never_answers_costs_one_beat(self):
        central = self.central(lambda n, req: HANG if n == 0 else (200, labels(ZPL)))
        s = self.server(config(central.url()))
        central.wait_for(2, deadline_s=60)
        timed_out = [m for m in s.folder.log_messages()
                     if m.startswith("Error sending heart beat json: ")]
        self.assertEqual(len(timed_out), 1)
        self.assertIn("timed out after 30", timed_out[0])
        self.assertEqual([j.data for j in self.wait_for_jobs(s, 1)], [ZPL])


if __name__ == "__main__":
    unittest.main()
