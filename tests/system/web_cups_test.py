"""End to end through a real CUPS (run under with_cups.sh): labels posted to "/" reach the
socket printer as the exact raw bytes or the rendered ZPL, and a PDF on the driver queue arrives
converted by the print system."""

import os
import time
import unittest

from web_client import RunningServer, b64, free_port, pdf, png

ZPL = b"^XA^FO50,50^ADN,36,20^FDHello^FS^XZ\n"


def wait_for_job(folder, n, deadline_s=60):
    path = os.path.join(folder, "job-%d.bin" % n)
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if os.path.exists(path):
            with open(path, "rb") as f:
                return f.read()
        time.sleep(0.1)
    raise AssertionError("no %s; cupsd log: %s" % (path, os.environ.get("TB_CUPS_DIR")))


@unittest.skipUnless(os.environ.get("CUPS_SERVER"), "runs under tests/system/with_cups.sh")
class CupsEndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw_sink = os.environ["TB_CUPS_RAW_SINK"]
        cls.doc_sink = os.environ["TB_CUPS_DOC_SINK"]
        cls.server = RunningServer({"host": "127.0.0.1", "port": str(free_port()),
                                    "printer": os.environ["TB_CUPS_RAW_QUEUE"],
                                    "open_browser": False}, lpr=False)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_labels_reach_the_raw_printer(self):
        # One test: the sink numbers jobs in arrival order.
        st, _, _ = self.server.post_form({"label": b64(ZPL)})
        self.assertEqual(st, 200)
        self.assertEqual(wait_for_job(self.raw_sink, 1), ZPL)

        st, _, _ = self.server.post_multipart([], [("file", "label.png", png(100, 50))])
        self.assertEqual(st, 200)
        job = wait_for_job(self.raw_sink, 2)
        self.assertTrue(job.startswith(b"^XA\n^FO350,575\n^GFA,"), job[:40])
        self.assertTrue(job.endswith(b"^FS\n^XZ\n"))
        # Exactly the label the server rendered and logged.
        self.assertIn(job.decode().rstrip("\n"), "\n".join(self.server.folder.log_lines()))

    def test_pdf_is_converted_on_the_driver_queue(self):
        st, _, _ = self.server.post_multipart([("printer", os.environ["TB_CUPS_DOC_QUEUE"])],
                                              [("file", "invoice.pdf", pdf())])
        self.assertEqual(st, 200)
        job = wait_for_job(self.doc_sink, 1, deadline_s=120)
        self.assertTrue(job.startswith(b"~DGR:CUPS.GRF,"), job[:40])


if __name__ == "__main__":
    unittest.main()
