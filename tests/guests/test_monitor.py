"""qemu's monitor: the xp answer read, and a QMP session (a stored transcript of Debian 12's qemu)
answered over a socket pair."""

import os
import socket
import threading
import unittest

from guests import monitor

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata")
GPLEV0 = 0x3F200034


class ParseXp(unittest.TestCase):
    def test_the_word_at_the_address_asked_for(self):
        for answer, word in (("000000003f200034: 0x00020000\r\n", 0x20000),
                             ("000000003f200034: 0x00000000\r\n", 0),
                             ("3f200034: 0xffffffff", 0xFFFFFFFF)):
            with self.subTest(answer=answer):
                self.assertEqual(monitor.parse_xp(answer, GPLEV0), word)

    def test_anything_else_is_refused(self):
        for answer in ("000000003f200034: Cannot access memory\r\n",
                       "000000003f200038: 0x00020000\r\n", "", "unknown command: 'xp'\r\n",
                       "000000003f200034: 0x00020000 0x00000000\r\n"):
            with self.subTest(answer=answer), self.assertRaises(monitor.MonitorError):
                monitor.parse_xp(answer, GPLEV0)

    def test_line_17s_level(self):
        self.assertEqual([monitor.line_level(word, 17) for word in (0x20000, 0x1FFFF, 0xFFFDFFFF)],
                         [1, 0, 0])

    def test_line_17s_pin_a_level_only_where_it_is_an_output(self):
        # GPFSEL1's bits 21 to 23 are line 17's function: 000 input, 001 output, else another.
        for select, levels, state in ((0, 0x20000, "input"), (0, 0, "input"),
                                      (1 << 21, 0x20000, "output, high"),
                                      (1 << 21, 0xFFFDFFFF, "output, low"),
                                      (0x3FFFFFFF & ~(7 << 21) | 1 << 21, 0, "output, low"),
                                      (0x3FFFFFFF & ~(7 << 21), 0x20000, "input"),
                                      (4 << 21, 0x20000, "alternate function 0"),
                                      (2 << 21, 0, "alternate function 5")):
            with self.subTest(select=hex(select), levels=hex(levels)):
                reading = monitor.Reading(17, select, levels)
                self.assertEqual(reading.state, state)
                self.assertIn(f"line 17 {state}", str(reading))
        self.assertEqual(monitor.pin_state(1 << 6, 1 << 2, 2), "output, high")


class Session(unittest.TestCase):
    def setUp(self):
        self.host, self.qemu = socket.socketpair()
        self.received = []
        with open(os.path.join(DATA, "qmp-raspi3b.jsonl"), "rb") as file:
            lines = file.read().splitlines(keepends=True)

        def serve():
            # The greeting, then the answers in turn, one for each request (an event first).
            self.qemu.sendall(lines[0])
            answers = iter(lines[1:])
            try:
                for request in self.qemu.makefile("rb"):
                    self.received.append(request)
                    answer = next(answers)
                    if b'"event"' in answer:
                        self.qemu.sendall(answer)
                        answer = next(answers)
                    self.qemu.sendall(answer)
            except OSError:
                pass  # the test closed its end
        self.server = threading.Thread(target=serve, daemon=True)
        self.server.start()

    def tearDown(self):
        self.host.close()
        self.qemu.close()

    def test_words_and_errors_in_the_order_qemu_gives_them(self):
        session = monitor.Monitor(self.host, 5)
        self.assertEqual(session.read_word(GPLEV0), 0x20000)
        with self.assertRaisesRegex(monitor.MonitorError, "Cannot access memory"):
            session.read_word(GPLEV0)
        with self.assertRaisesRegex(monitor.MonitorError, "no-such has not been found"):
            session.execute("no-such")
        self.assertEqual(self.received[0], b'{"execute": "qmp_capabilities"}\n')
        self.assertIn(b'"command-line": "xp /1wx 0x3f200034"', self.received[1])

    def test_a_silent_or_closed_monitor_is_an_error(self):
        session = monitor.Monitor(self.host, 0.2)
        self.qemu.shutdown(socket.SHUT_WR)
        with self.assertRaisesRegex(monitor.MonitorError, "closed"):
            session.read_word(GPLEV0)


if __name__ == "__main__":
    unittest.main()
