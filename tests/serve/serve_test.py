#!/usr/bin/env python3
"""Drives a real `orvane serve` on 127.0.0.1, as its clients do.

Its answers are compared byte for byte with what `orvane group` writes for
the same lines, and, across reference swaps, with the module's own answers
for both folders (module_oracle). Reference folders are built with the
helpers of the command-line tests (tests/cli/cli_test.py).
"""

import argparse
import http.client
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import cli_test  # noqa: E402
from cli_test import CliTestCase, plain_reference, random_requests, request  # noqa: E402

ARGS = None


def example_lines(*names):
    data = b""
    for name in names:
        with open(os.path.join(ARGS.examples, name), "rb") as f:
            data += f.read()
    return data


def grouped(folder, data, *extra):
    """What `orvane group` writes for the lines of `data`."""
    process = subprocess.run([ARGS.orvane, "group", "--reference", folder, "--quiet"] + list(extra),
                             input=data, capture_output=True, timeout=120)
    return process.stdout


class Server:
    """One `orvane serve` on a free port, its stderr gathered line by line."""

    def __init__(self, folder, *extra, threads="4"):
        self.process = subprocess.Popen(
            [ARGS.orvane, "serve", "--reference", folder, "--listen", "127.0.0.1:0",
             "--threads", threads] + list(extra),
            stderr=subprocess.PIPE)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        listening = self.wait_for("listening on 127.0.0.1:")
        self.port = int(listening.split("127.0.0.1:")[1].split()[0])

    def _read(self):
        for raw in self.process.stderr:
            with self.changed:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)
            self.changed.notify_all()

    def wait_for(self, text, start=0, timeout=60):
        """The first stderr line from `start` on holding `text`."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.lines[start:]:
                    if line is None:
                        raise AssertionError("the server ended: " + "\n".join(l for l in self.lines if l))
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line with %r in: %s" % (text, "\n".join(self.lines)))
                self.changed.wait(left)

    def log(self):
        with self.changed:
            return [line for line in self.lines if line is not None]

    def ready(self):
        self.wait_for("serving sha256:")
        return self

    def connection(self, timeout=60):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def ask(self, method, path, body=None, headers=None, connection=None):
        """(status, headers, body) of one request."""
        own = connection is None
        connection = connection or self.connection()
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            if own:
                connection.close()

    def group(self, body, ndjson=False, headers=None, connection=None):
        kind = "application/x-ndjson" if ndjson else "application/json"
        return self.ask("POST", "/v1/group", body, dict({"Content-Type": kind}, **(headers or {})), connection)

    def stream(self, pieces, length=None, connection=None):
        """(status, body) of an NDJSON request whose body is sent, from
        another thread, while the answers are read, as a streaming client
        must: the server reads no further than it can answer. Chunked
        unless the `length` is given."""
        connection = connection or self.connection()
        connection.putrequest("POST", "/v1/group")
        connection.putheader("Content-Type", "application/x-ndjson")
        if length is None:
            connection.putheader("Transfer-Encoding", "chunked")
        else:
            connection.putheader("Content-Length", str(length))
        connection.endheaders()

        def send():
            for piece in pieces:
                connection.send(b"%x\r\n%s\r\n" % (len(piece), piece) if length is None else piece)
            if length is None:
                connection.send(b"0\r\n\r\n")

        sender = threading.Thread(target=send)
        sender.start()
        response = connection.getresponse()
        body = response.read()
        sender.join()
        return response.status, body

    def raw(self, data, timeout=10):
        """What the server sends back on a connection that sends `data`."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # a server refusing the connection may answer and close before it is all sent
            return receive_all(s)

    def stop(self, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout)
        self.reader.join(timeout)
        return code


def receive_all(s):
    received = b""
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        received += chunk
    return received


class ServeTestCase(CliTestCase):
    def serve(self, folder, *extra, threads="4"):
        server = Server(folder, *extra, threads=threads).ready()
        self.addCleanup(self.finish, server)
        return server

    def finish(self, server):
        ended = server.process.poll()
        if ended is None:
            server.process.kill()
            server.process.wait(30)
        server.reader.join(30)
        server.process.stderr.close()
        # A server that ended by itself, other than by SIGTERM's 0, says why.
        if ended not in (None, 0):
            sys.stderr.write("the server ended with %d:\n%s\n" % (
                ended, "\n".join(l for l in server.log() if not l.startswith("orvane serve: "))))

    def assertHealthy(self, server):
        status, _, body = server.ask("GET", "/v1/health")
        self.assertEqual(status, 200, body)


class ServeAnswersTest(ServeTestCase):
    def test_examples_and_generated_spells_are_answered_as_group_answers_them(self):
        small = self.reference()
        cases = [(ARGS.sample, example_lines("apc.jsonl", "nac.jsonl", "errors.jsonl")),
                 (small, random_requests(400, seed=11))]
        for folder, data in cases:
            server = self.serve(folder)
            expected = grouped(folder, data)
            self.assertEqual(len(expected.splitlines()), len(data.splitlines()))
            with self.subTest(folder=folder, route="ndjson"):
                status, headers, body = server.group(data, ndjson=True)
                self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
                self.assertEqual(body, expected)
            with self.subTest(folder=folder, route="single"):
                connection = server.connection()
                for number, (line, answer) in enumerate(zip(data.splitlines(), expected.splitlines(True))):
                    status, _, body = server.group(line, connection=connection)
                    self.assertEqual((number, status, body), (number, 200, answer))
                connection.close()
            self.assertEqual(server.stop(), 0)

    def test_lines_of_any_shape_are_read_as_group_reads_them(self):
        examples = example_lines("apc.jsonl").splitlines()
        odd = [
            b"\xef\xbb\xbf" + examples[0],      # an editor's byte order mark
            b"",                                 # an empty line
            examples[1] + b"\r",                 # a carriage return
            b'{"Group":"APC","Spell":{"Id":"N\x00UL"}}',
            b"not json at all",
            b'{"Group":"APC"}',
            b"[" * 200000 + b"]" * 200000,       # deeply nested
            b'{"a":' * 100000 + b"1" + b"}" * 100000,
            b"\xff\xfe garbage \x80",
            examples[2],                         # last, without a line end
        ]
        data = b"\n".join(odd)
        server = self.serve(ARGS.sample)
        expected = grouped(ARGS.sample, data)
        status, _, body = server.group(data, ndjson=True)
        self.assertEqual((status, body), (200, expected))
        for number, line in enumerate(odd):
            with self.subTest(line=number):
                status, _, body = server.group(line)
                self.assertEqual((status, body), (200, grouped(ARGS.sample, line + b"\n")))
        # A body without a Content-Type is taken as one JSON request.
        status, _, body = server.ask("POST", "/v1/group", examples[0])
        self.assertEqual((status, body), (200, grouped(ARGS.sample, examples[0])))
        self.assertHealthy(server)

    def test_ndjson_arrives_in_pieces_of_any_size_and_its_memory_stays_bounded(self):
        data = random_requests(3000, seed=3)
        folder = self.reference()
        expected = grouped(folder, data)
        server = self.serve(folder, "--max-body-bytes", "4096")
        rng = random.Random(5)

        def pieces():
            at = 0
            while at < len(data):
                size = rng.choice([1, 7, 100, 5000, 70000])
                yield data[at:at + size]
                at += size

        connection = server.connection()
        self.assertEqual(server.stream(pieces(), connection=connection), (200, expected))
        # A line longer than --max-body-bytes is answered {} in its place;
        # the body as a whole may be as long as it likes.
        lines = data.splitlines()[:50]
        lines[20] = request("APC", {"Id": "long", "Episodes": [], "Pad": "x" * 10000}).encode()
        status, _, body = server.group(b"\n".join(lines) + b"\n", ndjson=True, connection=connection)
        answers = body.splitlines()
        self.assertEqual(status, 200)
        self.assertEqual(answers[20], b"{}")
        self.assertEqual(answers[:20] + answers[21:], expected.splitlines()[:20] + expected.splitlines()[21:50])
        # Many megabytes through one stream, with the server's memory flat:
        # its peak does not follow the body's length.
        def peak():
            with open("/proc/%d/status" % server.process.pid) as f:
                return [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]

        before = peak()
        self.assertEqual(server.stream([data] * 12, len(data) * 12, connection), (200, expected * 12))
        if not cli_test.under_sanitizer():  # whose quarantine keeps what is freed
            self.assertLess(peak() - before, 48 * 1024, "kB more at the peak for %d bytes" % (11 * len(data)))
            self.assertLess(peak(), 200 * 1024)

    def test_schema_health_and_metrics_describe_what_is_served(self):
        server = self.serve(ARGS.sample)
        schema = subprocess.run([ARGS.orvane, "schema", "--reference", ARGS.sample],
                                capture_output=True, timeout=60).stdout
        status, headers, body = server.ask("GET", "/v1/schema")
        self.assertEqual((status, headers["Content-Type"], body), (200, "application/json", schema))
        status, _, body = server.ask("GET", "/v1/health")
        health = json.loads(body)
        self.assertEqual((status, health["status"], health["modes"]), (200, "ok", ["APC", "NAC"]))
        self.assertRegex(health["reference"], r"^sha256:[0-9a-f]{64}$")
        self.assertIn("serving %s from" % health["reference"], "\n".join(server.log()))
        data = example_lines("apc.jsonl")
        server.group(data, ndjson=True)
        server.group(data.splitlines()[0])
        server.ask("GET", "/nowhere")
        # A request is counted, and leaves the in-flight gauge, once its
        # answer is sent, which the client may see first: ask until the three
        # are counted and only this ask (not an earlier one) is in flight.
        deadline = time.monotonic() + 10
        while True:
            status, headers, body = server.ask("GET", "/metrics")
            metrics = {}
            for line in body.decode().splitlines():
                if line and not line.startswith("#"):
                    name, value = line.rsplit(" ", 1)
                    metrics[name] = float(value)
            counted = (metrics.get('orvane_requests_total{path="/v1/group",status="200"}', 0) +
                       metrics.get('orvane_requests_total{path="other",status="404"}', 0))
            settled = counted >= 3 and metrics.get("orvane_requests_in_flight") == 1
            if settled or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        episodes = sum(len(json.loads(a).get("Episodes", [])) for a in grouped(ARGS.sample, data).splitlines())
        self.assertEqual(metrics['orvane_requests_total{path="/v1/group",status="200"}'], 2)
        self.assertEqual(metrics['orvane_requests_total{path="other",status="404"}'], 1)
        self.assertEqual(metrics["orvane_spells_grouped_total"], len(data.splitlines()) + 1)
        self.assertEqual(metrics["orvane_episodes_grouped_total"],
                         episodes + len(json.loads(grouped(ARGS.sample, data.splitlines()[0]))["Episodes"]))
        self.assertEqual(metrics["orvane_requests_in_flight"], 1)
        self.assertEqual(metrics['orvane_reference_info{fingerprint="%s"}' % health["reference"]], 1)
        self.assertEqual(metrics['orvane_request_duration_seconds_bucket{le="+Inf"}'],
                         metrics["orvane_request_duration_seconds_count"])

    def test_one_log_line_per_request_and_json_for_machines(self):
        server = self.serve(ARGS.sample, "--log-format", "json")
        start = len(server.log())
        line = example_lines("apc.jsonl").splitlines()[0]
        _, _, body = server.group(line)
        server.ask("GET", "/v1/%0a%22forged")
        server.stop()
        entries = [json.loads(l) for l in server.log()[start:]]
        requests = [e for e in entries if "method" in e]
        self.assertEqual(len(requests), 2)
        # A request's line is written once its answer is sent, so the two may
        # come in either order.
        grouping = [r for r in requests if r["method"] == "POST"]
        other = [r for r in requests if r["method"] != "POST"]
        self.assertEqual(len(grouping), 1, requests)
        self.assertEqual({k: grouping[0][k] for k in ("method", "path", "status", "bytes")},
                         {"method": "POST", "path": "/v1/group", "status": 200, "bytes": len(body)})
        self.assertIsInstance(grouping[0]["microseconds"], int)
        self.assertEqual(other[0]["status"], 404)
        self.assertNotIn("\n", other[0]["path"])


class ServeErrorsTest(ServeTestCase):
    def test_each_error_has_its_status_and_a_message(self):
        server = self.serve(ARGS.sample, "--max-body-bytes", "1000")
        line = example_lines("apc.jsonl").splitlines()[0]
        cases = [
            ("unknown path", "GET", "/v2/group", None, {}, 404, {}),
            ("wrong method", "GET", "/v1/group", None, {}, 405, {"Allow": "POST"}),
            ("wrong method", "POST", "/v1/health", b"", {}, 405, {"Allow": "GET"}),
            ("media type", "POST", "/v1/group", line, {"Content-Type": "text/csv"}, 415, {}),
            ("too long", "POST", "/v1/group", b" " * 1001, {"Content-Type": "application/json"}, 413, {}),
            ("no folder", "POST", "/v1/reference", b'{"dir":"x"}', {"Content-Type": "application/json"}, 400, {}),
            ("not json", "POST", "/v1/reference", b'{"folder":', {}, 400, {}),
            ("nested", "POST", "/v1/reference", b"[" * 65536, {}, 400, {}),
            ("nested", "POST", "/v1/reference", b'{"folder":' * 6000, {}, 400, {}),
            ("no text", "POST", "/v1/reference", b'{"folder":["x"]}', {}, 400, {}),
        ]
        for name, method, path, body, headers, status, want in cases:
            with self.subTest(name, path=path):
                got, answer_headers, answer = server.ask(method, path, body, headers)
                self.assertEqual(got, status, answer)
                self.assertTrue(json.loads(answer)["error"])
                for key, value in want.items():
                    self.assertEqual(answer_headers.get(key), value)
        # A body sent in chunks is cut off at the limit just the same.
        connection = server.connection()
        connection.request("POST", "/v1/group", body=iter([b" " * 600, b" " * 600]), encode_chunked=True,
                           headers={"Content-Type": "application/json", "Transfer-Encoding": "chunked"})
        self.assertEqual(connection.getresponse().status, 413)
        self.assertHealthy(server)

    def test_too_large_a_body_is_answered_before_it_is_sent(self):
        server = self.serve(ARGS.sample, "--max-body-bytes", "1000")
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"POST /v1/group HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 10000000000\r\nExpect: 100-continue\r\n\r\n")
            answer = s.recv(65536)
            self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
            self.assertNotIn(b"100 Continue", answer)
        # Asked to wait for a Continue, a client within the limit gets one.
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
            s.sendall(b"POST /v1/group HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 2\r\nExpect: 100-continue\r\n\r\n")
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 100 Continue"))
            s.sendall(b"{}")
            self.assertIn(b"\r\n\r\n{}\n", receive_all(s))

    def test_reference_folders_that_cannot_be_served_are_refused_and_the_old_serves_on(self):
        server = self.serve(ARGS.sample)
        _, _, before = server.ask("GET", "/v1/health")
        missing = os.path.join(self.temp.path, "absent")
        damaged = self.reference(Lists=b"ProcHier,P1,5\nProcHier,P2\n,,,,,,,,,,\n")
        unpreparable = self.reference(RuleDefs=None)
        for name, folder, said in [("missing", missing, "does not exist"),
                                   ("damaged", damaged, ""),
                                   ("unpreparable", unpreparable, "could not be prepared")]:
            with self.subTest(name):
                status, _, body = server.ask("POST", "/v1/reference", json.dumps({"folder": folder}).encode(),
                                             {"Content-Type": "application/json"})
                answer = json.loads(body)
                self.assertEqual(status, 422, body)
                self.assertIn("goes on being served", answer["error"])
                self.assertTrue(answer["messages"], body)
                self.assertIn(said, " ".join(answer["messages"]))
                self.assertEqual(server.ask("GET", "/v1/health")[2], before)
        line = example_lines("apc.jsonl").splitlines()[0]
        self.assertEqual(server.group(line)[2], grouped(ARGS.sample, line))

    def test_until_a_folder_is_prepared_requests_are_told_to_retry(self):
        # A list of a million codes takes the service a second or more
        # to prepare and check; it is listening meanwhile.
        lists = plain_reference()["Lists.csv"] + b"".join(
            b"BigList,C%07d,%d\n" % (i, i % 50) for i in range(1000000))
        folder = self.reference(Lists=lists)
        server = Server(folder)
        self.addCleanup(self.finish, server)
        line = example_lines("apc.jsonl").splitlines()[0]
        status, headers, answer = server.ask("GET", "/v1/health")
        self.assertEqual((status, headers.get("Retry-After"), answer), (503, "1", b'{"status":"unavailable"}\n'))
        for method, path, body in [("GET", "/v1/schema", None), ("POST", "/v1/group", line),
                                   ("POST", "/v1/group", b"")]:
            with self.subTest(path):
                status, headers, answer = server.ask(method, path, body, {"Content-Type": "application/x-ndjson"
                                                                          if body == b"" else "application/json"})
                self.assertEqual((status, headers.get("Retry-After")), (503, "1"), answer)
        status, _, metrics = server.ask("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertNotIn(b"orvane_reference_info{", metrics)
        self.assertFalse(any("serving sha256" in l for l in server.log()), "prepared too soon to tell")
        server.ready()
        self.assertEqual(server.group(line), (200, {"Server": "orvane", "Content-Type": "application/json",
                                                    "Content-Length": str(len(grouped(folder, line)))},
                                              grouped(folder, line)))

    def test_a_folder_that_cannot_be_served_at_start_ends_the_command(self):
        process = subprocess.run([ARGS.orvane, "serve", "--reference", os.path.join(self.temp.path, "absent"),
                                  "--listen", "127.0.0.1:0"], capture_output=True, timeout=60)
        self.assertEqual(process.returncode, 1, process.stderr)
        self.assertIn(b"does not exist", process.stderr)
        # And an address that cannot be bound.
        server = self.serve(ARGS.sample)
        process = subprocess.run([ARGS.orvane, "serve", "--reference", ARGS.sample,
                                  "--listen", "127.0.0.1:%d" % server.port], capture_output=True, timeout=60)
        self.assertEqual(process.returncode, 1, process.stderr)
        self.assertIn(b"cannot listen on", process.stderr)
        for address in ("nowhere", "127.0.0.1:99999", "127.0.0.1:", ":8319", "127.0.0.1:80x", "no.such.host.invalid:8319"):
            with self.subTest(address):
                process = subprocess.run([ARGS.orvane, "serve", "--reference", ARGS.sample, "--listen", address],
                                         capture_output=True, timeout=60)
                self.assertEqual(process.returncode, 1, process.stderr)
                self.assertIn(b"listen", process.stderr)

    def test_a_token_guards_every_path_but_health_and_is_never_logged(self):
        token = "s3cret-Token_0123456789"
        path = self.temp.file("token", token.encode() + b"\n")
        server = self.serve(ARGS.sample, "--token-file", path)
        line = example_lines("apc.jsonl").splitlines()[0]
        for name, headers in [("none", {}), ("wrong", {"Authorization": "Bearer " + token[:-1]}),
                              ("longer", {"Authorization": "Bearer " + token + "x"}),
                              ("other scheme", {"Authorization": "Basic " + token})]:
            with self.subTest(name):
                for method, route, body in [("POST", "/v1/group", line), ("GET", "/v1/schema", None),
                                            ("GET", "/metrics", None), ("POST", "/v1/reference", b"{}")]:
                    status, answer_headers, _ = server.ask(method, route, body, headers)
                    self.assertEqual((route, status), (route, 401))
                    self.assertEqual(answer_headers.get("WWW-Authenticate"), "Bearer")
        self.assertHealthy(server)
        status, _, body = server.group(line, headers={"Authorization": "bearer " + token})
        self.assertEqual((status, body), (200, grouped(ARGS.sample, line)))
        server.stop()
        self.assertNotIn(token, "\n".join(server.log()))
        for content, said in [(b"", "holds no token"), (b"two words\n", "visible ASCII")]:
            bad = self.temp.file("bad", content)
            process = subprocess.run([ARGS.orvane, "serve", "--reference", ARGS.sample, "--token-file", bad],
                                     capture_output=True, timeout=60)
            self.assertEqual(process.returncode, 2)
            self.assertIn(said, process.stderr.decode())

    def test_connections_and_queued_requests_beyond_the_bounds_are_told_to_retry(self):
        server = self.serve(ARGS.sample, "--max-connections", "2", "--max-queued", "1", threads="1")
        held = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(2)]
        time.sleep(0.3)
        answer = server.raw(b"GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
        self.assertIn(b"Retry-After: 1", answer)
        for s in held:
            s.close()
        time.sleep(0.3)
        self.assertHealthy(server)
        # One thread, grouping a large spell, and a queue of one.
        episode = {"PROCODET": "RQ7", "Age": "67", "SEX": "2", "CLASSPAT": "1", "ADMIMETH": "11",
                   "MAINSPEF": "105", "TRETSPEF": "105", "Diagnosis": ["M4A2"], "Procedure": ["C41.2"]}
        big = request("APC", {"Id": "S1", "Episodes": [dict(episode, Id="E%d" % i) for i in range(30000)]}).encode()
        small = example_lines("apc.jsonl").splitlines()[0]
        expected = {big: grouped(ARGS.sample, big), small: grouped(ARGS.sample, small)}
        server = self.serve(ARGS.sample, "--max-queued", "1", threads="1")

        def posted(body):
            return (b"POST /v1/group HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)) + body

        # Every client connected first, so that the requests that come while
        # the thread groups the large spell are all read before any waits.
        clients = [socket.create_connection(("127.0.0.1", server.port), timeout=30) for _ in range(8)]
        time.sleep(0.3)
        clients[0].sendall(posted(big))
        time.sleep(0.1)
        for client in clients[1:]:
            client.sendall(posted(small))
        statuses = []
        for number, client in enumerate(clients):
            answer = receive_all(client)
            client.close()
            head, _, body = answer.partition(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            statuses.append(status)
            if status == 200:
                self.assertEqual(body, expected[big if number == 0 else small])
            else:
                self.assertEqual(status, 503)
                self.assertIn(b"\r\nRetry-After: 1\r\n", head + b"\r\n")
        self.assertEqual(statuses[0], 200)
        self.assertIn(503, statuses)
        self.assertIn(200, statuses[1:])


class ServeHostileClientsTest(ServeTestCase):
    def test_garbage_truncated_and_oversized_requests_never_stop_the_server(self):
        server = self.serve(ARGS.sample, "--timeout", "2")
        rng = random.Random(9)
        line = example_lines("apc.jsonl").splitlines()[0]
        request_bytes = (b"POST /v1/group HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n" % len(line)) + line
        cases = {
            "garbage": bytes(rng.randrange(256) for _ in range(5000)),
            "not http": b"hello server\r\n\r\n",
            "bad version": b"GET /v1/health HTTP/9.9\r\n\r\n",
            "huge header": b"GET /v1/health HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n",
            "many headers": b"GET /v1/health HTTP/1.1\r\n" + b"X-A: b\r\n" * 5000 + b"\r\n",
            "bad length": b"POST /v1/group HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
            "bad chunk": b"POST /v1/group HTTP/1.1\r\nContent-Type: application/x-ndjson\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
        }
        for cut in (10, 40, len(request_bytes) - 5):
            cases["truncated at %d" % cut] = request_bytes[:cut]
        for name, data in cases.items():
            with self.subTest(name):
                answer = server.raw(data)
                if answer:
                    status = int(answer.split(b" ", 2)[1])
                    self.assertIn(status, (400, 408, 413, 431), answer[:200])
                self.assertHealthy(server)
        self.assertTrue(server.raw(b"GET /v1/health HTTP/1.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n")
                        .startswith(b"HTTP/1.1 431 "))
        self.assertTrue(server.raw(b"hello\r\n\r\n").startswith(b"HTTP/1.1 400 "))
        # Pipelined requests are answered in order on one connection.
        answer = server.raw(request_bytes * 3)
        self.assertEqual(answer.count(grouped(ARGS.sample, line)), 3)

    def test_slow_and_silent_clients_time_out_while_others_are_answered(self):
        server = self.serve(ARGS.sample, "--timeout", "1")
        line = example_lines("apc.jsonl").splitlines()[0]
        started = time.monotonic()
        slow = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        silent = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        # Half a body, never the rest.
        stalled = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        stalled.sendall(b"POST /v1/group HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{")
        closed = False
        for byte in b"GET /v1/health HTTP/1.1\r\nX-Slow: " + b"s" * 40:
            try:
                slow.send(bytes([byte]))
            except OSError:
                closed = True
                break
            self.assertEqual(server.group(line)[0], 200)
            time.sleep(0.1)
            if time.monotonic() - started > 6:
                break
        for s in (slow, silent, stalled):
            s.settimeout(5)
            try:
                self.assertEqual(s.recv(100), b"")
            except ConnectionResetError:
                pass
            s.close()
        self.assertLess(time.monotonic() - started, 8)
        self.assertHealthy(server)
        self.assertIn(" 408 ", "\n".join(server.log()))
        # A client that stops reading its answers is let go as well.
        many = random_requests(20000, seed=2)
        deaf = socket.create_connection(("127.0.0.1", server.port), timeout=20)
        deaf.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        deaf.sendall(b"POST /v1/group HTTP/1.1\r\nContent-Type: application/x-ndjson\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(many))
        try:
            deaf.sendall(many)
        except OSError:
            pass
        time.sleep(4)
        self.assertHealthy(server)
        deaf.close()

    def test_half_closed_client_still_gets_its_answer(self):
        server = self.serve(ARGS.sample)
        line = example_lines("apc.jsonl").splitlines()[0]
        answer = server.raw(b"POST /v1/group HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n" % len(line) + line)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "))
        self.assertTrue(answer.endswith(grouped(ARGS.sample, line)))


def changed_reference(case):
    """The small set with its programmes of care swapped, one output code
    renamed and SEX 2 no longer valid: most spells are answered otherwise."""
    plain = plain_reference()
    return case.reference(
        ServiceLineToNPoC=b"SL1,NP2\nSL2,NP1\n",
        ServiceLineToOutputCode=plain["ServiceLineToOutputCode.csv"].replace(b"SL2,OUT2", b"SL2,OUT9"),
        ValidationLists=plain["ValidationLists.csv"].replace(b"SEX,2\n", b""),
    )


class ServeSwapTest(ServeTestCase):
    def test_a_swap_under_load_groups_each_request_wholly_with_one_folder(self):
        old, new = self.reference(), changed_reference(self)
        data = random_requests(200, seed=31)
        lines = data.splitlines()
        answers = {old: self.oracle(old, data).splitlines(True), new: self.oracle(new, data).splitlines(True)}
        differ = sum(a != b for a, b in zip(answers[old], answers[new]))
        self.assertGreater(differ, 50)
        server = self.serve(old, threads="4")
        fingerprint = {}
        for folder in (old, new):
            body = json.dumps({"folder": folder}).encode()
            status, _, answer = server.ask("POST", "/v1/reference", body, {"Content-Type": "application/json"})
            self.assertEqual(status, 200, answer)
            fingerprint[folder] = json.loads(answer)["reference"]
        self.assertNotEqual(fingerprint[old], fingerprint[new])
        failures, seen = [], {old: 0, new: 0}
        stop = threading.Event()
        lock = threading.Lock()

        def single(seed):
            rng = random.Random(seed)
            connection = server.connection()
            while not stop.is_set():
                i = rng.randrange(len(lines))
                status, _, body = server.group(lines[i], connection=connection)
                with lock:
                    if status != 200 or body not in (answers[old][i], answers[new][i]):
                        failures.append(("single", i, status, body[:200]))
                    for folder in (old, new):
                        if answers[old][i] != answers[new][i] and body == answers[folder][i]:
                            seen[folder] += 1

        def streams(seed):
            rng = random.Random(seed)
            connection = server.connection()
            while not stop.is_set():
                start = rng.randrange(len(lines) - 60)
                part = lines[start:start + 60]
                status, _, body = server.group(b"\n".join(part) + b"\n", ndjson=True, connection=connection)
                whole = {folder: b"".join(answers[folder][start:start + 60]) for folder in (old, new)}
                with lock:
                    if status != 200 or body not in whole.values():
                        failures.append(("ndjson", start, status, body[:200]))

        clients = [threading.Thread(target=single, args=(i,)) for i in range(6)]
        clients += [threading.Thread(target=streams, args=(100 + i,)) for i in range(3)]
        for client in clients:
            client.start()
        swaps = []
        try:
            for turn in range(12):
                folder = old if turn % 2 else new
                if turn == 5:
                    folder = os.path.join(self.temp.path, "absent")
                body = json.dumps({"folder": folder}).encode()
                status, _, answer = server.ask("POST", "/v1/reference", body, {"Content-Type": "application/json"})
                swaps.append(status)
                if turn == 7:
                    server.process.send_signal(signal.SIGHUP)
                time.sleep(0.15)
        finally:
            stop.set()
            for client in clients:
                client.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(swaps, [200] * 5 + [422] + [200] * 6)
        self.assertGreater(seen[old], 0)
        self.assertGreater(seen[new], 0)
        # Twelve copies were prepared; those no request holds are closed.
        maps = open("/proc/%d/maps" % server.process.pid).read()
        self.assertLessEqual(maps.count("orvane-module-"), 2 * 6)
        status, _, body = server.ask("GET", "/v1/health")
        self.assertEqual(json.loads(body)["reference"], fingerprint[old])
        self.assertEqual(server.stop(), 0)

    def test_old_copies_of_the_module_are_closed(self):
        old, new = self.reference(), changed_reference(self)
        server = self.serve(old, threads="2")
        for turn in range(6):
            body = json.dumps({"folder": new if turn % 2 == 0 else old}).encode()
            self.assertEqual(server.ask("POST", "/v1/reference", body, {"Content-Type": "application/json"})[0], 200)
        mapped = set()
        with open("/proc/%d/maps" % server.process.pid) as f:
            for entry in f:
                if "ProcessorOrvane_1819_x64" in entry:
                    mapped.add(entry.split()[-1].split(" (")[0])
        # The module named by --plugin, which is never prepared, and the
        # copy being served.
        self.assertEqual(len(mapped), 2, mapped)


class ServeShutdownTest(ServeTestCase):
    def test_sigterm_finishes_every_request_in_flight_and_exits_0(self):
        folder = self.reference()
        data = random_requests(600, seed=13)
        expected = grouped(folder, data)
        line = data.splitlines()[7]
        server = Server(folder, threads="2").ready()
        self.addCleanup(self.finish, server)

        def begun(kind, body):
            """A request whose header and half its body have been sent."""
            connection = server.connection()
            connection.putrequest("POST", "/v1/group")
            connection.putheader("Content-Type", kind)
            connection.putheader("Content-Length", str(len(body)))
            connection.endheaders()
            connection.send(body[:len(body) // 2])
            return connection, body

        # Streams and single requests whose bodies are still arriving when
        # SIGTERM comes, and a connection waiting for its next request.
        begun_requests = [begun("application/x-ndjson", data) for _ in range(3)]
        begun_requests += [begun("application/json", line) for _ in range(4)]
        idle = server.connection()
        self.assertEqual(server.ask("GET", "/v1/health", connection=idle)[0], 200)
        time.sleep(0.2)
        server.process.send_signal(signal.SIGTERM)
        server.wait_for("stopping")
        # The waiting connection is closed; nothing new is taken.
        self.assertEqual(idle.sock.recv(100), b"")
        for connection, body in begun_requests:
            connection.send(body[len(body) // 2:])
        for connection, body in begun_requests:
            response = connection.getresponse()
            answer = expected if body is data else expected.splitlines(True)[7]
            self.assertEqual((response.status, response.read()), (200, answer))
            self.assertEqual(response.getheader("Connection"), "close")
        self.assertEqual(server.process.wait(30), 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", server.port), timeout=5)
        self.assertIn("stopped", server.log()[-1])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("orvane", "oracle", "data", "examples", "sample", "key"):
        parser.add_argument("--" + name, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.sample = ARGS.sample.rstrip("/") + "/"
    cli_test.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
