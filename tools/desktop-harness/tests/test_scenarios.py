"""The end-to-end table (tests/e2e/scenarios.py) as the harness reads it: every row
runs somewhere and only on sessions that exist, and the rows on a desktop run only the steps
that desktop can take."""

import unittest

from desktop_harness import harness
from desktop_harness.steps import Frame, Icons, Resize, Start
from e2e import scenarios


class Rows(unittest.TestCase):
    def test_names_and_sessions(self):
        names = [row.name for row in scenarios.SCENARIOS]
        self.assertEqual(len(names), len(set(names)))
        for row in scenarios.SCENARIOS:
            with self.subTest(row.name):
                self.assertTrue(row.sessions)
                self.assertLessEqual(set(row.sessions), set(harness.SESSION_KINDS))
                self.assertTrue(row.steps)
        self.assertEqual([row.name for row in scenarios.by_name(["typed-text", "normal-run"])],
                         ["normal-run", "typed-text"])
        with self.assertRaises(KeyError):
            scenarios.by_name(["no-such-row"])

    def test_each_desktop_gets_only_the_steps_it_can_take(self):
        for row in scenarios.SCENARIOS:
            kinds = {type(step) for step in row.steps}
            with self.subTest(row.name):
                # A compositor places every window itself; a Wayland window has no icons.
                if Frame in kinds:
                    self.assertEqual(row.sessions, ("x11",))
                if Icons in kinds:
                    self.assertNotIn("wayland", row.sessions)
                    self.assertNotIn("labwc", row.sessions)
                # labwc gives every new window the focus.
                if any(isinstance(step, Start) and not step.focused for step in row.steps):
                    self.assertNotIn("labwc", row.sessions)
        self.assertIn("labwc", scenarios.by_name(["window-size"])[0].sessions)
        self.assertTrue(any(isinstance(step, Resize)
                            for step in scenarios.by_name(["window-size"])[0].steps))


if __name__ == "__main__":
    unittest.main()
