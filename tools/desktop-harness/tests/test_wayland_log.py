"""The program's protocol log read for its window: the geometry it committed and where it was
told the pointer is, on logs as WAYLAND_DEBUG=client writes them."""

import unittest

from desktop_harness.wayland_log import drawn_geometry, drawn_size, pointer_places

# A toolkit window's start, cut to the lines that matter and a few that must not: a second
# surface (a tooltip's) that commits its own geometry, and events between the requests.
START = """\
[ 100.001]  -> wl_compositor@4.create_surface(new id wl_surface@29)
[ 100.002]  -> xdg_wm_base@9.get_xdg_surface(new id xdg_surface@30, wl_surface@29)
[ 100.003]  -> xdg_surface@30.get_toplevel(new id xdg_toplevel@31)
[ 100.004]  -> wl_surface@29.commit()
[ 100.005] xdg_toplevel@31.configure(0, 0, array[0])
[ 100.006] xdg_surface@30.configure(4)
[ 100.007]  -> xdg_surface@30.ack_configure(4)
[ 100.008]  -> xdg_surface@30.set_window_geometry(0, 0, 320, 519)
[ 100.009]  -> wl_surface@29.commit()
[ 100.010]  -> wl_compositor@4.create_surface(new id wl_surface@40)
[ 100.011]  -> xdg_wm_base@9.get_xdg_surface(new id xdg_surface@41, wl_surface@40)
[ 100.012]  -> xdg_surface@41.set_window_geometry(4, 4, 60, 20)
[ 100.013]  -> wl_surface@40.commit()
"""


class DrawnGeometry(unittest.TestCase):
    def test_before_and_after_the_first_commit(self):
        cases = [
            ("nothing logged", "", None),
            ("a toplevel that committed no geometry", START.split("[ 100.008]")[0], None),
            ("the first geometry, committed", START, (0, 0, 320, 519)),
            # Set but not yet committed: the window still shows the old size.
            ("a geometry set, not committed", START +
             "[ 101.000]  -> xdg_surface@30.set_window_geometry(0, 0, 150, 300)\n",
             (0, 0, 320, 519)),
            ("the next geometry, committed", START +
             "[ 101.000]  -> xdg_surface@30.set_window_geometry(0, 0, 150, 300)\n"
             "[ 101.001] wl_callback@50.done(123)\n"
             "[ 101.002]  -> wl_surface@29.commit()\n", (0, 0, 150, 300)),
            # The program's own output between the protocol's lines is no request.
            ("with the program's own lines", "LogMemo\n" + START + "3 0\n", (0, 0, 320, 519)),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                self.assertEqual(drawn_geometry(log), expected)
        self.assertEqual(drawn_size(START), (320, 519))
        self.assertIsNone(drawn_size(""))

    def test_client_side_shadows_offset_the_window_in_its_surface(self):
        log = START.replace("set_window_geometry(0, 0, 320, 519)",
                            "set_window_geometry(26, 23, 320, 519)")
        self.assertEqual(drawn_geometry(log), (26, 23, 320, 519))


class PointerPlaces(unittest.TestCase):
    def test_enter_motion_and_leave_on_the_window_and_elsewhere(self):
        log = START + """\
[ 102.000] wl_pointer@19.enter(15, wl_surface@29, 101.00000000, 197.00000000)
[ 102.001] wl_pointer@19.frame()
[ 102.002]  -> wl_pointer@19.set_cursor(15, wl_surface@24, 4, 4)
[ 102.003] wl_pointer@19.motion(5000, 159.00000000, 237.00000000)
[ 102.004] wl_pointer@19.leave(16, wl_surface@29)
[ 102.005] wl_pointer@19.enter(17, wl_surface@40, 3.00000000, 4.00000000)
[ 102.006] wl_pointer@19.motion(5001, 5.00000000, 4.00000000)
[ 102.007] wl_pointer@19.leave(18, wl_surface@40)
[ 102.008] wl_pointer@19.enter(19, wl_surface@29, 160.50000000, 237.00000000)
"""
        self.assertEqual(pointer_places(log), [(101.0, 197.0), (159.0, 237.0), None, None, None,
                                               (160.5, 237.0)])

    def test_from_a_point_on_the_pointer_stays_where_it_entered_before(self):
        entered = START + "[ 102.000] wl_pointer@19.enter(15, wl_surface@29, 1.0, 2.0)\n"
        log = entered + "[ 102.001] wl_pointer@19.motion(5000, 3.00000000, 2.00000000)\n"
        self.assertEqual(pointer_places(log, len(entered)), [(3.0, 2.0)])
        elsewhere = START + "[ 102.000] wl_pointer@19.enter(15, wl_surface@40, 1.0, 2.0)\n"
        log = elsewhere + "[ 102.001] wl_pointer@19.motion(5000, 3.00000000, 2.00000000)\n"
        self.assertEqual(pointer_places(log, len(elsewhere)), [])
        self.assertEqual(pointer_places(START, len(START)), [])


if __name__ == "__main__":
    unittest.main()
