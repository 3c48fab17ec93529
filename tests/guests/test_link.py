"""What the board says over its link, read back from a transcript in pieces of every size, and
what the host asks in the form the board's init reads."""

import base64
import unittest

from guests import link

TRANSCRIPT = (b"ready 3.35\n"
              b"levels check-1\n"
              b"result 0\n" + base64.encodebytes(b"458\npinctrl-bcm2835\n") + b".\n.\n"
              b"result 1\n.\n" + base64.encodebytes(b"x" * 100) + b".\n"
              b"result timeout\n.\n.\n"
              b"bye\n")


class Reader(unittest.TestCase):
    def messages(self, pieces):
        reader = link.Reader()
        return [message for piece in pieces for message in reader.feed(piece)]

    def test_the_messages_whatever_the_pieces(self):
        expected = [link.Message("ready", "3.35"), link.Message("levels", "check-1"),
                    link.Message("result", "0", b"458\npinctrl-bcm2835\n", b""),
                    link.Message("result", "1", b"", b"x" * 100),
                    link.Message("result", "timeout"),
                    link.Message("bye")]
        for size in (1, 2, 7, 64, len(TRANSCRIPT)):
            with self.subTest(size=size):
                pieces = [TRANSCRIPT[at:at + size] for at in range(0, len(TRANSCRIPT), size)]
                self.assertEqual(self.messages(pieces), expected)

    def test_a_message_is_complete_only_with_its_payloads(self):
        reader = link.Reader()
        self.assertEqual(reader.feed(b"result 0\n.\n"), [])
        self.assertEqual(reader.feed(b"."), [])
        self.assertEqual(reader.feed(b"\nfailed insmod bcm2835\r\n"),
                         [link.Message("result", "0"), link.Message("failed", "insmod bcm2835")])

    def test_what_the_board_never_says_is_garbled_but_for_noise_before_its_first_message(self):
        for data in (b"ready 1\nhello\n", b"result 0\n!!!!\n.\n"):
            with self.subTest(data=data), self.assertRaises(link.Garbled):
                link.Reader().feed(data)
        # The mini UART's first byte on the raspi4b, before the board's first line.
        self.assertEqual(link.Reader().feed(b"\x9c\nfailed no SD card\n"),
                         [link.Message("failed", "no SD card")])


class Requests(unittest.TestCase):
    def test_a_run_request_carries_the_script_whole(self):
        script = "cd -- / || exit 125\nprintf %s 475 > /sys/class/gpio/export\n" + "é" * 80
        request = link.run_request(script, 120)
        head, *lines, end, tail = request.split(b"\n")
        self.assertEqual((head, end, tail), (b"run 120", b".", b""))
        self.assertTrue(all(len(line) <= 76 for line in lines))
        self.assertEqual(base64.b64decode(b"".join(lines)).decode(), script)


if __name__ == "__main__":
    unittest.main()
