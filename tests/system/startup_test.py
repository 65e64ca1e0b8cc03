"""The start-up sequence of the real binary: first-run files, log lines, exits."""

import os
import stat
import subprocess
import unittest

from server_process import ServerFolder

FIRST_RUN_CONFIG = (
    '{\n'
    '    "host": "localhost",\n'
    '    "port": "8080",\n'
    '    "secure_port": "8081",\n'
    '    "printer": "my_printer9000",\n'
    '    "open_browser": true,\n'
    '    "use_ssl": false\n'
    '}'
)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def openssl(*args, stdin=None):
    return subprocess.run(["openssl", *args], input=stdin, capture_output=True, check=True).stdout


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.folder = ServerFolder()
        # The first-run config would open a browser; tests never want that.
        self.env = dict(os.environ, BROWSER="true", DISPLAY="")

    def tearDown(self):
        self.folder.cleanup()

    def start_until_running(self):
        starts = self.folder.count_log("Starting Tallowbird Print Server")
        self.folder.start(env=self.env)
        self.assertTrue(self.folder.wait_for_log("/config.json", count=starts + 1),
                        self.folder.log_lines())

    def test_first_start_writes_files_and_logs_in_order(self):
        self.start_until_running()
        f = self.folder
        self.assertEqual(f.read("config.json"), FIRST_RUN_CONFIG)
        self.assertEqual(os.path.getsize(f.file("config.json")), 155)
        self.assertEqual(mode(f.file("config.json")), 0o644)
        self.assertEqual(mode(f.file("cert.pem")), 0o644)
        self.assertEqual(mode(f.file("key.pem")), 0o600)

        messages = f.log_messages()
        self.assertRegex(messages[0], r"^Starting Tallowbird Print Server \(v\d+\.\d+\.\d+\)$")
        self.assertRegex(messages[1], r"^Build Date: \d{8}\.\d{6}$")
        self.assertEqual(messages[2], "Running from dir: " + os.path.realpath(f.path))
        self.assertEqual(messages[3], os.path.realpath(f.path) + "/config.json")
        self.assertRegex(f.log_lines()[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d startup\.cpp:\d+: ")
        self.assertIsNone(f.proc.poll(), "the server must keep running after start-up")

    def test_first_run_key_and_certificate_belong_together(self):
        self.start_until_running()
        key = self.folder.read("key.pem", "rb")
        cert = self.folder.read("cert.pem", "rb")
        self.assertTrue(key.startswith(b"-----BEGIN RSA PRIVATE KEY-----"))
        text = openssl("x509", "-noout", "-text", stdin=cert).decode()
        self.assertIn("Version: 3", text)
        self.assertIn("Public-Key: (2048 bit)", text)
        self.assertIn("DNS:localhost", text)
        self.assertIn("IP Address:127.0.0.1", text)
        self.assertIn("IP Address:0:0:0:0:0:0:0:1", text)
        self.assertEqual(openssl("x509", "-noout", "-pubkey", stdin=cert),
                         openssl("pkey", "-pubout", stdin=key))
        # About sixteen years.
        end = openssl("x509", "-noout", "-checkend", str(15 * 365 * 86400), stdin=cert)
        self.assertIn(b"will not expire", end)

    def test_each_installation_gets_its_own_key(self):
        self.start_until_running()
        other = ServerFolder()
        try:
            other.start(env=self.env)
            self.assertTrue(other.wait_for_log("config.json"))
            self.assertNotEqual(self.folder.read("key.pem"), other.read("key.pem"))
        finally:
            other.cleanup()

    def test_existing_files_are_left_alone(self):
        f = self.folder
        f.write("config.json", '{"printer": "edited"}')
        f.write("cert.pem", "not a certificate")
        f.write("key.pem", "not a key")
        self.start_until_running()
        self.assertEqual(f.read("config.json"), '{"printer": "edited"}')
        self.assertEqual(f.read("cert.pem"), "not a certificate")
        self.assertEqual(f.read("key.pem"), "not a key")

    def test_only_the_missing_config_is_written_again(self):
        self.start_until_running()
        self.folder.stop()
        cert, key = self.folder.read("cert.pem"), self.folder.read("key.pem")
        os.remove(self.folder.file("config.json"))
        self.start_until_running()
        self.assertEqual(self.folder.read("config.json"), FIRST_RUN_CONFIG)
        self.assertEqual((self.folder.read("cert.pem"), self.folder.read("key.pem")), (cert, key))

    def test_a_lost_certificate_is_reissued_for_the_kept_key(self):
        self.start_until_running()
        self.folder.stop()
        key = self.folder.read("key.pem", "rb")
        os.remove(self.folder.file("cert.pem"))
        self.start_until_running()
        self.assertEqual(self.folder.read("key.pem", "rb"), key)
        self.assertEqual(openssl("x509", "-noout", "-pubkey", stdin=self.folder.read("cert.pem", "rb")),
                         openssl("pkey", "-pubout", stdin=key))

    def test_unusable_config_ends_start_up_with_status_1(self):
        cases = [
            ("[1]", "Unable to parse config.json"),
            ('{"port": 8080}', "Unable to parse config.json"),
            ("", "Unable to parse config.json"),
        ]
        for text, line in cases:
            with self.subTest(config=text):
                f = ServerFolder()
                try:
                    f.write("config.json", text)
                    status, out, err = f.run_to_end(env=self.env)
                    self.assertEqual((status, out, err), (1, line + "\n", ""))
                    messages = f.log_messages()
                    i = messages.index(line)
                    self.assertGreater(len(messages), i + 1, "the parser's error follows")
                finally:
                    f.cleanup()

    def test_unreadable_config_ends_start_up_with_status_1(self):
        os.mkdir(self.folder.file("config.json"))  # unreadable even for root
        status, out, err = self.folder.run_to_end(env=self.env)
        self.assertEqual((status, out, err), (1, "Unable to open config.json\n", ""))
        messages = self.folder.log_messages()
        self.assertIn("Unable to open config.json", messages)
        self.assertIn("is a directory", messages[messages.index("Unable to open config.json") + 1].lower())

    def test_a_first_run_file_that_cannot_be_written_ends_with_status_2(self):
        # A dangling link cannot be stat'ed and cannot be created through, not even by root.
        os.symlink("/nonexistent-tb-folder/config.json", self.folder.file("config.json"))
        status, out, err = self.folder.run_to_end(env=self.env)
        self.assertEqual(status, 2)
        self.assertEqual(out, "Server stopped\n")
        self.assertIn("config.json", err)
        self.assertFalse(os.path.exists(self.folder.file("cert.pem")))

    def test_start_through_a_symlink_uses_the_real_folder(self):
        other = ServerFolder()
        try:
            os.remove(other.binary)
            link = os.path.join(other.path, "link-to-server")
            os.symlink(self.folder.binary, link)
            self.folder.start(binary=link, env=self.env)
            self.assertTrue(self.folder.wait_for_log("config.json"))
            self.assertTrue(os.path.exists(self.folder.file("config.json")))
            self.assertFalse(os.path.exists(other.file("config.json")))
        finally:
            other.cleanup()

    def test_missing_host_is_detected_and_logged(self):
        self.folder.write("config.json", '{"port": "0", "heart_beat_url": "http://127.0.0.1:9/"}')
        self.folder.start(env=self.env)
        self.assertTrue(self.folder.wait_for_log("No host provided using: "), self.folder.log_lines())
        line = next(m for m in self.folder.log_messages() if m.startswith("No host provided using: "))
        self.assertRegex(line, r'^No host provided using: "\d+\.\d+\.\d+\.\d+"$')
        self.assertTrue(self.folder.wait_for_log(
            "Starting heart beat routine since it is specified in config"))


if __name__ == "__main__":
    unittest.main()
