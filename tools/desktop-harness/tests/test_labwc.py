"""The labwc desktop's parts that need no compositor: the resize steps and their key bindings,
and the list of windows read from wayland-windows' lines."""

import re
import unittest

from desktop_harness.labwc import RESIZE_STEPS, WindowList, resize_bindings, resize_presses


class Resizing(unittest.TestCase):
    def test_presses_add_up_to_the_change_largest_first(self):
        for width, height in [(-170, -219), (450, 400), (0, 0), (1, -1), (1023, -1023)]:
            with self.subTest(change=(width, height)):
                presses = resize_presses(width, height)
                self.assertEqual((sum(change[0] for _, change in presses),
                                  sum(change[1] for _, change in presses)), (width, height))
                steps = [abs(sum(change)) for _, change in presses]
                widths = [step for step, (_, change) in zip(steps, presses) if change[0]]
                self.assertEqual(widths, sorted(widths, reverse=True))
                self.assertEqual(len(set(combo for combo, _ in presses)), len(presses))

    def test_a_change_beyond_the_steps_is_refused(self):
        with self.assertRaises(ValueError):
            resize_presses(2 * RESIZE_STEPS[-1], 0)

    def test_every_press_has_its_binding_with_the_same_change(self):
        """A key the harness presses that the configuration binds to another step, or to none,
        resizes wrongly or not at all."""
        spelled = {"super": "W", "alt": "A", "ctrl": "C", "shift": "S"}
        bound = {}
        for key, edge, amount in re.findall(
                r'<keybind key="([^"]+)"><action name="ResizeRelative" (right|bottom)="(-?\d+)"/>',
                resize_bindings()):
            self.assertNotIn(key, bound)
            bound[key] = (int(amount), 0) if edge == "right" else (0, int(amount))
        self.assertEqual(len(bound), 4 * len(RESIZE_STEPS))
        for step in RESIZE_STEPS:
            for change in ((step, 0), (-step, 0), (0, step), (0, -step)):
                [(combo, made)] = resize_presses(*change)
                *modifiers, key = combo.split("+")
                self.assertEqual(bound["-".join(spelled[m] for m in modifiers) + "-" + key],
                                 made)
                self.assertEqual(made, change)


class Windows(unittest.TestCase):
    def test_changes_count_at_done_and_a_close_removes(self):
        windows = WindowList()
        for moment, line in enumerate(["window 1", "app_id 1 Corvane", "title 1 Corvanef1",
                                       "state 1 activated"]):
            self.assertIsNone(windows.apply(line + "\n", moment))
        self.assertEqual(windows.windows, {})
        windows.apply("done 1", 10)
        self.assertEqual(windows.windows, {1: {"title": "Corvanef1", "app_id": "Corvane",
                                               "states": ("activated",)}})
        self.assertEqual(windows.focused(), 1)
        windows.apply("window 2", 11)
        windows.apply("title 2 another window with spaces", 11)
        windows.apply("state 2 activated maximized", 12)
        windows.apply("state 1 -", 12)
        windows.apply("done 1", 13)
        windows.apply("done 2", 13)
        self.assertEqual(windows.windows[2]["title"], "another window with spaces")
        self.assertEqual(windows.focused(), 2)
        windows.apply("state 1 activated", 14)
        windows.apply("done 1", 15)
        # Each time a window became the active one, not each time it was told it is.
        windows.apply("state 1 activated", 16)
        windows.apply("done 1", 17)
        self.assertEqual(windows.activations, [(10, 1), (13, 2), (15, 1)])
        windows.apply("closed 2", 18)
        self.assertEqual(list(windows.windows), [1])

    def test_answers_are_handed_back(self):
        windows = WindowList()
        for line in ("ready", "ok", "error: there is no window 9"):
            self.assertEqual(windows.apply(line + "\n", 0), line)
        self.assertEqual(windows.windows, {})


if __name__ == "__main__":
    unittest.main()
