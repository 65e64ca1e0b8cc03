"""The web front end of the real binary: routes, reply headers, every print path of "/", the
packing-slip endpoint, HTTPS with the first-run certificate, the fallback port, the connection
limits and the curl examples of the README. lpr is a fake that records each job."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from web_client import RunningServer, b64, free_port, pdf, png

ZPL = b"^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n"
FULL_CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "PUT, POST, GET, OPTIONS",
    "access-control-allow-headers":
        "Content-Type, Access-Control-Allow-Headers, Authorization, X-Requested-With, Accept",
}
DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def wait_for_port(port, deadline_s=30):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("nothing listens on port %d" % port)


def config(**extra):
    c = {"host": "127.0.0.1", "port": str(free_port()), "secure_port": str(free_port()),
         "printer": "zebra", "open_browser": False, "use_ssl": False}
    c.update(extra)
    return c


class WebTest(unittest.TestCase):
    """One server for the request-level cases; each test starts with no recorded jobs."""

    @classmethod
    def setUpClass(cls):
        cls.server = RunningServer(config())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.clear_jobs()
        self.s = self.server

    def assertCors(self, headers):
        for k, v in FULL_CORS.items():
            self.assertEqual(headers.get(k), v, k)

    def test_banner_names_version_and_address(self):
        self.assertRegex(self.s.stdout.decode(),
                         r"^Starting Tallowbird Print Server \d+\.\d+\.\d+ at:\n"
                         r"  http://127\.0\.0\.1:\d+\n  Ctrl \+ C to stop\n")

    def test_routing_table(self):
        cases = [
            # path, status, location, reached "/" (full CORS set)
            ("/static", 301, "/static/", False),
            ("/printer", 301, "/printer/", False),
            ("/a/../info", 301, "/info", False),
            ("/x//y/./z?q=1", 301, "/x/y/z?q=1", False),
            ("/nothing-here", 200, None, True),
            ("/printers/", 200, None, True),
            ("/favicon.ico", 200, None, True),
            ("/info", 200, None, False),
        ]
        for path, status, location, home in cases:
            with self.subTest(path=path):
                st, h, _ = self.s.request("GET", path)
                self.assertEqual(st, status)
                self.assertEqual(h.get("location"), location)
                self.assertEqual("access-control-allow-methods" in h, home)

    def test_info_is_json_open_to_other_sites(self):
        st, h, body = self.s.request("GET", "/info")
        self.assertEqual((st, h["content-type"], h["access-control-allow-origin"]),
                         (200, "application/json", "*"))
        self.assertRegex(body.decode(), r'^\{\n  "application": "Tallowbird Print Server",\n'
                                        r'  "build_date": "\d{8}\.\d{6}",\n'
                                        r'  "version": "\d+\.\d+\.\d+"\n\}$')

    def test_options_on_root_is_the_page_with_full_cors(self):
        st, h, _ = self.s.request("OPTIONS", "/")
        self.assertEqual(st, 200)
        self.assertCors(h)
        self.assertNotIn("access-control-allow-private-network", h)

    def test_private_network_preflight(self):
        ask = {"Origin": "https://shop.example", "Access-Control-Request-Method": "POST",
               "Access-Control-Request-Private-Network": "true"}
        for path in ("/", "/packlist", "/printers", "/info"):
            with self.subTest(path=path):
                st, h, _ = self.s.request("OPTIONS", path, headers=ask)
                self.assertIn(st, (200, 204))
                self.assertCors(h)
                self.assertEqual(h.get("access-control-allow-private-network"), "true")
        st, h, _ = self.s.request("OPTIONS", "/config", headers=ask)
        self.assertNotIn("access-control-allow-private-network", h)
        self.assertEqual(self.s.jobs(), [])

    def test_base64_label_prints_raw_and_counts(self):
        before = self.s.labels_printed()
        st, h, body = self.s.post_form({"label": b64(ZPL)})
        self.assertEqual((st, body), (200, b""))
        self.assertCors(h)
        jobs = self.s.jobs()
        self.assertEqual([j.args for j in jobs], [["-P", "zebra", "-o", "raw"]])
        self.assertEqual(jobs[0].data, ZPL)
        self.assertEqual(self.s.labels_printed(), before + 1)
        self.assertEqual(jobs[0].sockets, 0, "lpr must not inherit the server's sockets")

    def test_values_print_in_field_order_on_the_chosen_printer(self):
        from urllib.parse import urlencode
        body = urlencode([("label", b64("C")), ("label[]", b64("A")), ("label[]", b64("B")),
                          ("printer", "Other")])
        self.s.request("POST", "/", body, {"Content-Type": "application/x-www-form-urlencoded"})
        jobs = self.s.jobs()
        self.assertEqual([j.data for j in jobs], [b"A", b"B", b"C"])
        self.assertEqual({j.args[1] for j in jobs}, {"Other"})
        self.s.clear_jobs()
        self.s.post_form({"label": b64("D")})
        self.assertEqual(self.s.jobs()[0].args[1], "zebra")

    def test_pdf_upload_is_a_document_job(self):
        data = pdf()
        st, _, _ = self.s.post_multipart([], [("file", "invoice.pdf", data)])
        self.assertEqual(st, 200)
        jobs = self.s.jobs()
        self.assertEqual([j.args for j in jobs], [["-P", "zebra"]])
        self.assertEqual(jobs[0].data, data)

    def test_png_upload_becomes_a_placed_zpl_graphic(self):
        cases = [
            ([], b"^FO350,575"),  # 100 x 50 centred on 800 x 1200 dots (4 x 6 in at 200 dpi)
            ([("label_width", "4"), ("label_height", "6"), ("dpi", "300")], b"^FO550,875"),
            ([("starting_point_x", "10"), ("starting_point_y", "20")], b"^FO10,20"),
            ([("starting_point_x", "10")], b"^FO350,575"),
        ]
        for fields, origin in cases:
            with self.subTest(fields=fields):
                self.s.clear_jobs()
                self.s.post_multipart(fields, [("file", "label.png", png(100, 50))])
                jobs = self.s.jobs()
                self.assertEqual(len(jobs), 1)
                self.assertEqual(jobs[0].args, ["-P", "zebra", "-o", "raw"])
                self.assertTrue(jobs[0].data.startswith(b"^XA\n" + origin + b"\n^GFA,"),
                                jobs[0].data[:40])
                self.assertTrue(jobs[0].data.endswith(b"^FS\n^XZ\n"))

    def test_invalid_base64_beside_valid_values(self):
        st, h, body = self.s.post_form([("label[]", b64(ZPL)), ("label", "not base64!"),
                                        ("label", "QUJD="), ("redirect_url", "/")])
        self.assertEqual(st, 500)
        self.assertEqual(body, b"Label was not valid base64\n" * 2)
        self.assertEqual(h["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertNotIn("location", h)
        self.assertEqual([j.data for j in self.s.jobs()], [ZPL])

    def test_empty_values_print_nothing(self):
        st, _, body = self.s.post_multipart([("label", ""), ("file", "")])
        self.assertEqual((st, body), (200, b""))
        st, h, _ = self.s.post_multipart([("label", ""), ("redirect_url", "/done")])
        self.assertEqual((st, h.get("location")), (302, "/done"))
        self.assertEqual(self.s.jobs(), [])

    def test_redirect_after_printing(self):
        st, h, _ = self.s.post_form({"label": b64(ZPL), "redirect_url": "/"})
        self.assertEqual((st, h.get("location")), (302, "/"))
        self.assertEqual(len(self.s.jobs()), 1)

    def test_packlist(self):
        before = self.s.labels_printed()
        order = b'{"order_number":"1001","items":[{"Sku":"A-1","Desc":"Widget","Price":2,"Qty":1}]}'
        st, h, body = self.s.request("POST", "/packlist", order,
                                     {"Content-Type": "application/json"})
        self.assertEqual((st, body), (200, b'{"Status":"OK","Message":""}'))
        self.assertEqual((h["content-type"], h["access-control-allow-origin"]),
                         ("application/json", "*"))
        jobs = self.s.jobs()
        self.assertEqual(len(jobs), 1)
        self.assertEqual(jobs[0].args, ["-P", "zebra", "-o", "raw"])
        self.assertIn(b"1001", jobs[0].data)
        self.assertEqual(self.s.labels_printed(), before + 1)

    def test_packlist_error_prints_nothing(self):
        before = self.s.labels_printed()
        st, _, body = self.s.request("GET", "/packlist")
        self.assertEqual((st, body), (200, b'{"Status":"Error","Message":"EOF"}'))
        st, _, body = self.s.request("POST", "/packlist", b'{"order_number": 5}')
        self.assertTrue(body.startswith(b'{"Status":"Error","Message":"'), body)
        self.assertEqual(self.s.jobs(), [])
        self.assertEqual(self.s.labels_printed(), before)

    def test_packlist_reads_the_first_json_value_only(self):
        st, _, body = self.s.request("POST", "/packlist",
                                     b'{"printer":"First"}{"printer":"Second"}')
        self.assertEqual(body, b'{"Status":"OK","Message":""}')
        self.assertEqual([j.args[1] for j in self.s.jobs()], ["First"])

    def test_oversized_body_is_refused_before_it_is_read(self):
        with socket.create_connection(("127.0.0.1", self.s.port()), timeout=30) as c:
            c.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      b"Content-Length: 209715200\r\n\r\n")
            reply = c.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply)

    def test_oversized_headers_are_refused(self):
        with socket.create_connection(("127.0.0.1", self.s.port()), timeout=30) as c:
            c.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (80 << 10) + b"\r\n\r\n")
            reply = c.recv(4096)
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply)

    def test_idle_keep_alive_connections_do_not_hold_up_others(self):
        idle = [socket.create_connection(("127.0.0.1", self.s.port())) for _ in range(50)]
        try:
            # Half of them mid-request: headers begun, never finished.
            for c in idle[:25]:
                c.sendall(b"GET /info HTTP/1.1\r\nHost: x\r\n")
            st, _, _ = self.s.request("GET", "/info")
            self.assertEqual(st, 200)
        finally:
            for c in idle:
                c.close()

    def test_keep_alive_serves_several_requests_on_one_connection(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.s.port(), timeout=30)
        try:
            for _ in range(3):
                conn.request("GET", "/info")
                r = conn.getresponse()
                r.read()
                self.assertEqual(r.status, 200)
        finally:
            conn.close()

    def test_curl_examples_of_the_web_developer_guide(self):
        with open(DOCS) as f:
            text = f.read()
        examples = re.findall(r"```sh\n(curl .*?)```\n\n```http\n(.*?)```", text, re.S)
        self.assertGreaterEqual(len(examples), 6)
        work = tempfile.mkdtemp(prefix="tb-docs-")
        try:
            with open(os.path.join(work, "label.png"), "wb") as f:
                f.write(png(100, 50))
            with open(os.path.join(work, "invoice.pdf"), "wb") as f:
                f.write(pdf())
            for command, reply in examples:
                with self.subTest(command=command.splitlines()[0]):
                    command = command.replace("http://localhost:8080",
                                              "http://127.0.0.1:%d" % self.s.port())
                    out = subprocess.run(["bash", "-c", command], cwd=work, capture_output=True,
                                         timeout=60)
                    lines = [l.strip() for l in out.stdout.decode().splitlines()]
                    for want in reply.strip().splitlines():
                        self.assertIn(want.strip(), lines, out.stdout.decode())
        finally:
            shutil.rmtree(work)


class ServerStartTest(unittest.TestCase):
    def test_https_with_the_first_run_certificate(self):
        c = config(use_ssl=True)
        s = RunningServer(c)
        try:
            self.assertEqual(s.url, "https://127.0.0.1:%s" % c["secure_port"])
            # The HTTPS server starts on its own thread, beside the banner.
            wait_for_port(int(c["secure_port"]))
            st, h, body = s.request("GET", "/info", port=int(c["secure_port"]), tls=True)
            self.assertEqual(st, 200)
            self.assertIn(b"Tallowbird Print Server", body)
            st, _, _ = s.request("POST", "/", b"label=" + b64(ZPL).encode().replace(b"=", b"%3D"),
                                 {"Content-Type": "application/x-www-form-urlencoded"},
                                 port=int(c["secure_port"]), tls=True)
            self.assertEqual(st, 200)
            self.assertEqual([j.data for j in s.jobs()], [ZPL])
            # The plain server runs beside it.
            self.assertEqual(s.request("GET", "/info", port=int(c["port"]))[0], 200)
        finally:
            s.stop()

    def test_tls_offers_only_forward_secret_aead_suites_on_tls12_and_13(self):
        c = config(use_ssl=True)
        s = RunningServer(c)
        try:
            wait_for_port(int(c["secure_port"]))
            # The client's own floor is lowered so that only the server can refuse.
            cases = [
                # s_client options, handshake succeeds
                (["-tls1_3"], True),
                (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"], True),
                (["-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"], True),
                (["-tls1_2", "-cipher", "DHE-RSA-AES256-GCM-SHA384"], True),
                (["-tls1_1", "-cipher", "ALL:@SECLEVEL=0"], False),
                (["-tls1", "-cipher", "ALL:@SECLEVEL=0"], False),
                (["-tls1_2", "-cipher", "AES128-GCM-SHA256:@SECLEVEL=0"], False),  # RSA key exchange
                (["-tls1_2", "-cipher", "AES256-SHA:@SECLEVEL=0"], False),
                (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:@SECLEVEL=0"], False),  # CBC-SHA1
                (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA256:@SECLEVEL=0"], False),  # CBC
                (["-tls1_2", "-cipher", "DES-CBC3-SHA:@SECLEVEL=0"], False),
            ]
            for options, ok in cases:
                out = subprocess.run(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%s" % c["secure_port"],
                     "-servername", "localhost", *options],
                    input=b"", capture_output=True, timeout=30)
                text = out.stdout.decode(errors="replace")
                negotiated = re.search(r"Cipher is (\S+)", text)
                got = out.returncode == 0 and negotiated is not None \
                    and negotiated.group(1) != "(NONE)"
                self.assertEqual(got, ok, (options, text, out.stderr.decode(errors="replace")))
        finally:
            s.stop()

    def test_https_port_taken_leaves_the_plain_server_running(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        c = config(use_ssl=True, secure_port=str(taken.getsockname()[1]))
        s = RunningServer(c)
        try:
            self.assertTrue(s.folder.wait_for_log("ListenAndServe:"), s.folder.log_lines())
            self.assertEqual(s.request("GET", "/info", port=int(c["port"]))[0], 200)
            s.read_available_stdout()
            self.assertIn("Server unable to bind to port %s\n" % c["secure_port"],
                          s.stdout.decode())
            self.assertIn("https://127.0.0.1:%s" % c["secure_port"], s.url)
        finally:
            taken.close()
            s.stop()

    def test_fallback_port_when_the_configured_one_is_taken(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        c = config(port=str(taken.getsockname()[1]))
        s = RunningServer(c)
        try:
            self.assertNotEqual(s.port(), taken.getsockname()[1])
            self.assertIn("Unable to bind to configured port, using random port",
                          s.folder.log_messages())
            self.assertEqual(s.request("GET", "/info")[0], 200)
        finally:
            taken.close()
            s.stop()


if __name__ == "__main__":
    unittest.main()
