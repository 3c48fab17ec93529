"""The card's size: a power of two, as qemu requires, that holds the root with room to spare."""

import unittest

from guests import card

MIB = 2**20


class CardSize(unittest.TestCase):
    def test_powers_of_two_with_room(self):
        # The arm64 guest root of today: 654 MB in 19165 entries.
        for content, entries, size in ((654 * 10**6, 19165, 1024 * MIB), (0, 0, 256 * MIB),
                                       (900 * MIB, 30000, 2048 * MIB)):
            with self.subTest(content=content):
                self.assertEqual(card.card_size(content, entries), size)
        for content in range(0, 3000 * MIB, 97 * MIB):
            size = card.card_size(content, 20000)
            self.assertEqual(size & (size - 1), 0)
            self.assertGreaterEqual(size, content * 5 // 4)


if __name__ == "__main__":
    unittest.main()
