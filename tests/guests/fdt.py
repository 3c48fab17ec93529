"""A flattened device tree read as the kernel reads it, and a node or property taken out of it the
way libfdt's fdt_nop_node and fdt_nop_property do: its tokens overwritten with FDT_NOP, so that no
offset moves."""

import struct

MAGIC = 0xD00DFEED
BEGIN_NODE, END_NODE, PROP, NOP, END = 1, 2, 3, 4, 9


class Malformed(ValueError):
    pass


def _header(blob):
    if len(blob) < 40 or struct.unpack_from(">I", blob, 0)[0] != MAGIC:
        raise Malformed("not a flattened device tree")
    _, total, structure, strings, _, _, _, _, strings_size, structure_size = struct.unpack_from(
        ">10I", blob, 0)
    if total > len(blob) or structure + structure_size > total or strings + strings_size > total:
        raise Malformed("the header's blocks reach past the blob")
    return structure, structure + structure_size, strings


def _align(offset):
    return (offset + 3) & ~3


def walk(blob):
    """Yields ("node", path, start, end) once a node's END_NODE is read, where [start, end) are
    its tokens, and ("prop", path, name, value, start, end) for each property, in the blob's
    order."""
    offset, stop, strings = _header(blob)
    path, starts = [], []
    while offset < stop:
        token, = struct.unpack_from(">I", blob, offset)
        start, offset = offset, offset + 4
        if token == BEGIN_NODE:
            end = blob.index(b"\0", offset)
            path.append(blob[offset:end].decode())
            starts.append(start)
            offset = _align(end + 1)
        elif token == END_NODE:
            if not path:
                raise Malformed(f"END_NODE without a node at {start}")
            yield "node", "/" + "/".join(path[1:]), starts.pop(), offset
            path.pop()
        elif token == PROP:
            length, name_offset = struct.unpack_from(">II", blob, offset)
            offset += 8
            name = blob[strings + name_offset:blob.index(b"\0", strings + name_offset)].decode()
            value = bytes(blob[offset:offset + length])
            offset = _align(offset + length)
            yield "prop", "/" + "/".join(path[1:]), name, value, start, offset
        elif token == NOP:
            continue
        elif token == END:
            return
        else:
            raise Malformed(f"unknown token {token} at {start}")
    raise Malformed("the structure block has no END")


def without_node(blob, path):
    """The blob with the node at path (and all beneath it) taken out, or with PATH:NAME the node's
    property NAME (a status "disabled" taken out leaves the node enabled); KeyError if it has
    none."""
    node, _, name = path.partition(":")
    for kind, where, *rest in walk(blob):
        if where != node or kind != ("prop" if name else "node") or (name and rest[0] != name):
            continue
        start, end = rest[-2:]
        edited = bytearray(blob)
        edited[start:end] = struct.pack(">I", NOP) * ((end - start) // 4)
        return bytes(edited)
    raise KeyError(path)


def properties(blob, path):
    """The node's properties, name to raw value."""
    return {rest[0]: rest[1] for kind, where, *rest in walk(blob)
            if kind == "prop" and where == path}
