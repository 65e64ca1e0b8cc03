"""The operator interface of the real binary over HTTP: the login rule on every protected route,
one-time flash messages, refusal of other sites' state changes, the configuration editor's hidden
secrets and its refusal of unusable text, static files, and the shutdown. lpr and lpstat are
fakes (web_client)."""

import base64
import http.client
import json
import os
import re
import socket
import stat
import unittest

from web_client import RunningServer, free_port

PROTECTED = [("GET", "/"), ("POST", "/"), ("GET", "/printers"), ("GET", "/printer/x"),
             ("GET", "/shutdown"), ("GET", "/config"), ("POST", "/config")]


def config(**extra):
    c = {"host": "127.0.0.1", "port": str(free_port()), "printer": "zebra",
         "open_browser": False, "use_ssl": False}
    c.update(extra)
    return c


def cookies_of(headers_list):
    """name -> (value, attributes) of each Set-Cookie."""
    out = {}
    for k, v in headers_list:
        if k.lower() == "set-cookie":
            name, rest = v.split("=", 1)
            value, _, attrs = rest.partition(";")
            out[name] = (value, attrs.strip())
    return out


class Client:
    """Keeps cookies like a browser, for one server."""

    def __init__(self, server):
        self.server = server
        self.jar = {}

    def request(self, method, path, body=None, headers=None):
        h = dict(headers or {})
        if self.jar:
            h["Cookie"] = "; ".join("%s=%s" % kv for kv in self.jar.items())
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port(), timeout=60)
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            data = r.read()
            for name, (value, attrs) in cookies_of(r.getheaders()).items():
                if "Max-Age=0" in attrs:
                    self.jar.pop(name, None)
                else:
                    self.jar[name] = value
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data, r.getheaders()
        finally:
            conn.close()

    def post_form(self, path, fields, headers=None):
        from urllib.parse import urlencode
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        h.update(headers or {})
        return self.request("POST", path, urlencode(fields), h)


class LoginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RunningServer(config(username="operator", password="pa ss"))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_every_protected_route_asks_for_the_login_first(self):
        c = Client(self.server)
        for method, path in PROTECTED:
            with self.subTest(route=method + " " + path):
                body = "label=" + base64.b64encode(b"X").decode() if method == "POST" else None
                st, h, _, _ = c.request(method, path, body,
                                        {"Content-Type": "application/x-www-form-urlencoded"})
                self.assertEqual((st, h.get("location")), (302, "/login"))
        self.assertEqual(self.server.jobs(), [])
        for path in ("/login", "/test", "/info", "/static/style.css", "/heartbeat"):
            with self.subTest(open=path):
                self.assertEqual(c.request("GET", path)[0], 200)

    def test_login_gives_this_client_alone_a_token(self):
        c = Client(self.server)
        st, _, body, _ = c.post_form("/login", {"username": "operator", "password": "wrong"})
        self.assertEqual((st, body, c.jar), (200, b"", {}))
        st, h, _, raw = c.post_form("/login", {"username": "operator", "password": "pa ss"})
        self.assertEqual((st, h["location"]), (302, "/"))
        value, attrs = cookies_of(raw)["login-token"]
        self.assertRegex(value, r"^[0-9a-f]{64}$")
        self.assertEqual(attrs, "Path=/; HttpOnly; SameSite=Lax")
        st, _, page, _ = c.request("GET", "/")
        self.assertEqual(st, 200)
        self.assertIn(b'class="printer_name">zebra<', page)
        self.assertEqual(c.request("GET", "/printers")[0], 200)
        other = Client(self.server)
        self.assertEqual(other.request("GET", "/")[0], 302)
        other.jar["login-token"] = "0" * 64
        self.assertEqual(other.request("GET", "/")[0], 302)


class OperatorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = RunningServer(config())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def setUp(self):
        self.server.clear_jobs()

    def test_printer_choice_flashes_once(self):
        c = Client(self.server)
        st, h, _, raw = c.request("GET", "/printer/Zebra+LP2844")
        self.assertEqual((st, h["location"]), (302, "/"))
        value, attrs = cookies_of(raw)["alert-success"]
        self.assertEqual(attrs, "Path=/")
        self.assertEqual(base64.urlsafe_b64decode(value),
                         b"Default printer is now set to <strong>Zebra LP2844</strong>")
        _, _, page, raw = c.request("GET", "/")
        self.assertIn(b"Default printer is now set to <strong>Zebra LP2844</strong>", page)
        self.assertIn("Max-Age=0", cookies_of(raw)["alert-success"][1])
        _, _, page, _ = c.request("GET", "/")
        self.assertNotIn(b"alert-success", page)
        self.assertIn("Set printer to: Zebra LP2844", self.server.folder.log_messages())
        c.request("GET", "/printer/zebra")

    def test_other_sites_cannot_change_state_but_same_site_can(self):
        c = Client(self.server)
        own = "http://127.0.0.1:%d" % self.server.port()
        for headers in ({"Origin": "https://shop.example"}, {"Sec-Fetch-Site": "cross-site"},
                        {"Referer": "http://localhost:%d/" % self.server.port()},
                        {"Origin": "null"}):
            with self.subTest(headers=headers):
                for method, path, body in (("GET", "/shutdown", None),
                                           ("GET", "/printer/Evil", None),
                                           ("POST", "/config", "config=%7B%7D")):
                    st, _, text, _ = c.request(method, path, body, dict(
                        headers, **{"Content-Type": "application/x-www-form-urlencoded"}))
                    self.assertEqual(st, 403, path)
                    self.assertIn(b"own pages", text)
                # Printing and reading stay open to other sites.
                st, _, _, _ = c.post_form("/", {"label": base64.b64encode(b"^XA^XZ").decode()},
                                          headers)
                self.assertEqual(st, 200)
                self.assertEqual(c.request("GET", "/printers", None, headers)[0], 200)
        self.assertEqual(len(self.server.jobs()), 4)
        self.assertIsNone(self.server.folder.proc.poll(), "still running")
        st, _, _, _ = c.request("GET", "/printer/Mine", None, {"Origin": own, "Sec-Fetch-Site": "same-origin"})
        self.assertEqual(st, 302)
        self.assertIn(b'"name":"zebra","default":false', c.request("GET", "/printers")[2])
        c.request("GET", "/printer/zebra", None, {"Referer": own + "/"})

    def test_editor_hides_secrets_and_refuses_unusable_text(self):
        c = Client(self.server)
        path = self.server.folder.file("config.json")
        with open(path) as f:
            original = f.read()
        stored = json.loads(original)
        stored.update(password="hunter2",
                      queues=[{"type": "sqs", "url": "http://127.0.0.1:1/q", "key": "AK",
                               "secret": "SK"}])
        text = json.dumps(stored, indent=4)
        with open(path, "w") as f:
            f.write(text)
        try:
            _, _, page, _ = c.request("GET", "/config")
            self.assertNotIn(b"hunter2", page)
            self.assertNotIn(b"SK", page)
            shown = re.search(rb'<textarea[^>]*>\n(.*?)</textarea>', page, re.S).group(1)
            import html
            shown = html.unescape(shown.decode())
            self.assertEqual(json.loads(shown)["password"], "(hidden: unchanged)")
            # Saved with one change: the secrets come back from the stored file.
            st, h, _, _ = c.post_form("/config", {"config": shown.replace('"zebra"', '"other"')})
            self.assertEqual((st, h["location"]), (302, "/config"))
            with open(path) as f:
                saved = json.load(f)
            self.assertEqual((saved["printer"], saved["password"], saved["queues"][0]["secret"]),
                             ("other", "hunter2", "SK"))
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
            _, _, page, _ = c.request("GET", "/config")
            self.assertIn(b"Changes will take effect the next time you restart the Tallowbird "
                          b"Print Server.", page)
            self.assertNotIn(b"alert-warning", c.request("GET", "/config")[2])

            def text():
                with open(path) as f:
                    return f.read()
            before = text()
            c.post_form("/config", {"config": '{"port": 8080}'})
            self.assertEqual(text(), before)
            _, _, page, _ = c.request("GET", "/config")
            self.assertIn(b"Not saved: the server could not start with this configuration", page)
        finally:
            with open(path, "w") as f:
                f.write(original)

    def test_static_files(self):
        c = Client(self.server)
        cases = [("/static/style.css", 200, "text/css; charset=utf-8"),
                 ("/static/bootstrap.min.css", 200, "text/css; charset=utf-8"),
                 ("/static/jquery.min.js", 200, "application/javascript"),
                 ("/static/logo1x.png", 200, "image/png"),
                 ("/static/nothing.css", 404, "text/plain; charset=utf-8")]
        for path, status, ctype in cases:
            with self.subTest(path=path):
                st, h, body, _ = c.request("GET", path)
                self.assertEqual((st, h.get("content-type")), (status, ctype))
        self.assertEqual(c.request("GET", "/static/nothing.css")[2], b"404 page not found\n")
        # A file on disk replaces the built-in one at the next request, and stops when removed.
        os.makedirs(self.server.folder.file("embed"), exist_ok=True)
        mine = self.server.folder.file("embed/style.css")
        with open(mine, "w") as f:
            f.write("body{color:red}")
        self.assertEqual(c.request("GET", "/static/style.css")[2], b"body{color:red}")
        os.remove(mine)
        self.assertNotEqual(c.request("GET", "/static/style.css")[2], b"body{color:red}")
        # Nothing outside the folder, however the path is written.
        os.symlink(self.server.folder.file("config.json"), self.server.folder.file("embed/c.txt"))
        try:
            for target in ("/static/../config.json", "/static/%2e%2e/config.json",
                           "/static/..%2fconfig.json", "/static/%2E%2E%2F%2E%2E%2Fetc/passwd",
                           "/static/c.txt"):
                with self.subTest(target=target):
                    with socket.create_connection(("127.0.0.1", self.server.port())) as s:
                        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                   % target).encode())
                        reply = b""
                        while chunk := s.recv(65536):
                            reply += chunk
                    self.assertNotIn(b'"printer"', reply)
                    self.assertNotIn(b"root:", reply)
                    self.assertFalse(reply.startswith(b"HTTP/1.1 200"), reply[:200])
        finally:
            os.remove(self.server.folder.file("embed/c.txt"))

    def test_heartbeat_receiver_and_home_page(self):
        c = Client(self.server)
        st, _, body, _ = c.request("POST", "/heartbeat", b'{"online":"1"}')
        self.assertEqual((st, body), (200, b'{"labels": ["foo", "fldD"]}'))
        _, h, page, _ = c.request("GET", "/")
        self.assertEqual(h["content-type"], "text/html; charset=utf-8")
        self.assertIn(("http://127.0.0.1:%d" % self.server.port()).encode(), page)
        self.assertRegex(page.decode(), r'src="https://tracking\.tallowbird\.example/trk\.gif\?'
                                        r'os=linux&amp;version=\d+\.\d+\.\d+"')


class ShutdownTest(unittest.TestCase):
    def test_goodbye_then_exit_status_zero(self):
        s = RunningServer(config())
        try:
            st, _, body = s.request("GET", "/shutdown")
            self.assertEqual((st, body), (200, b"Goodbye. :)"))
            self.assertEqual(s.folder.proc.wait(timeout=30), 0)
            self.assertIn("Initiating regular shutdown", s.folder.log_messages())
        finally:
            s.stop()

    def test_home_page_names_the_fallback_port(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        s = RunningServer(config(port=str(taken.getsockname()[1])))
        try:
            _, _, page = s.request("GET", "/")
            self.assertIn(("http://127.0.0.1:%d</a>" % s.port()).encode(), page)
        finally:
            taken.close()
            s.stop()


if __name__ == "__main__":
    unittest.main()
