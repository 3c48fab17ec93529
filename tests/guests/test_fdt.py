"""The device tree edit, on a tree built here: the node and everything beneath it gone, or one
property of a node, nothing else moved."""

import struct
import unittest

from guests import fdt


def build(nodes):
    """A blob from [(name, {prop: value}, [children])] under an unnamed root."""
    strings, structure = b"", b""

    def pad(data):
        return data + b"\0" * (-len(data) % 4)

    def node(name, props, children):
        nonlocal strings
        out = struct.pack(">I", fdt.BEGIN_NODE) + pad(name.encode() + b"\0")
        for prop, value in props.items():
            if prop.encode() + b"\0" not in strings:
                strings += prop.encode() + b"\0"
            offset = strings.index(prop.encode() + b"\0")
            out += struct.pack(">III", fdt.PROP, len(value), offset) + pad(value)
        for child in children:
            out += node(*child)
        return out + struct.pack(">I", fdt.END_NODE)

    structure = node("", {}, nodes) + struct.pack(">I", fdt.END)
    structure_at = 40 + 16  # the header, then an empty memory reservation map
    strings_at = structure_at + len(structure)
    header = struct.pack(">10I", fdt.MAGIC, strings_at + len(strings), structure_at, strings_at,
                         40, 17, 16, 0, len(strings), len(structure))
    return header + b"\0" * 16 + structure + strings


TREE = [("soc", {"compatible": b"simple-bus\0"}, [
    ("serial@7e201000", {"status": b"okay\0"}, [
        ("bluetooth", {"compatible": b"brcm,bcm43438-bt\0"}, [("deeper", {"x": b"1"}, [])])]),
    ("serial@7e215040", {"status": b"okay\0"}, []),
])]


class WithoutNode(unittest.TestCase):
    def test_the_node_and_its_children_go_and_the_rest_stays_where_it_was(self):
        blob = build(TREE)
        edited = fdt.without_node(blob, "/soc/serial@7e201000/bluetooth")
        self.assertEqual(len(edited), len(blob))
        nodes = [where for kind, where, *_ in fdt.walk(edited) if kind == "node"]
        self.assertEqual(nodes, ["/soc/serial@7e201000", "/soc/serial@7e215040", "/soc", "/"])
        self.assertEqual(fdt.properties(edited, "/soc/serial@7e201000"), {"status": b"okay\0"})
        self.assertEqual(fdt.properties(edited, "/soc/serial@7e201000/bluetooth"), {})

    def test_a_property_goes_alone_and_its_node_keeps_the_others(self):
        blob = build([("soc", {}, [("serial@7e215040", {"compatible": b"brcm,aux\0",
                                                         "status": b"disabled\0"}, [])])])
        edited = fdt.without_node(blob, "/soc/serial@7e215040:status")
        self.assertEqual(len(edited), len(blob))
        self.assertEqual(fdt.properties(edited, "/soc/serial@7e215040"),
                         {"compatible": b"brcm,aux\0"})

    def test_a_path_the_tree_lacks_is_refused(self):
        for path in ("/soc/serial@7e201000/wifi", "/soc/bluetooth", "bluetooth",
                     "/soc/serial@7e215040:disabled", "/soc:status"):
            with self.subTest(path=path), self.assertRaises(KeyError):
                fdt.without_node(build(TREE), path)

    def test_what_is_no_device_tree_is_refused(self):
        blob = build(TREE)
        # Empty, zeros, cut short, and an unknown token where the root node should begin.
        for damaged in (b"", b"\0" * 64, blob[:60], blob[:56] + struct.pack(">I", 7) + blob[60:]):
            with self.subTest(damaged=damaged[:24]), self.assertRaises(fdt.Malformed):
                fdt.without_node(damaged, "/soc")


if __name__ == "__main__":
    unittest.main()
