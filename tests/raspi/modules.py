"""The modules an initramfs loads, chosen from the kernel's own modules.dep and modules.builtin:
each wanted module and what it needs, each after what it needs."""

import gzip
import lzma
import os
import re
import subprocess


class Missing(Exception):
    pass


def module_name(path):
    """A module's name as the kernel spells it: kernel/fs/9p/9pnet-virtio.ko.xz is 9pnet_virtio."""
    return re.sub(r"\.ko(\.[a-z]+)?$", "", os.path.basename(path)).replace("-", "_")


def load_order(modules_dep, modules_builtin, wanted):
    """[(name, path in modules.dep)] for the wanted modules and their dependencies, in an order
    insmod can follow; a module built into the kernel needs no file and is left out. Missing
    names a module that is neither."""
    files, needs = {}, {}
    for line in modules_dep.splitlines():
        module, colon, dependencies = line.partition(":")
        if colon:
            name = module_name(module)
            files[name] = module.strip()
            needs[name] = [module_name(dependency) for dependency in dependencies.split()]
    built_in = {module_name(line) for line in modules_builtin.split()}
    order, done = [], set()

    def visit(name):
        if name in done:
            return
        done.add(name)
        if name not in files:
            if name not in built_in:
                raise Missing(f"module {name} is neither in the kernel's package nor built in")
            return
        for dependency in needs[name]:
            visit(dependency)
        order.append((name, files[name]))

    for name in wanted:
        visit(name.replace("-", "_"))
    return order


def read_module(path):
    """The module's ELF object, uncompressed as insmod needs it."""
    with open(path, "rb") as file:
        data = file.read()
    if path.endswith(".xz"):
        return lzma.decompress(data)
    if path.endswith(".gz"):
        return gzip.decompress(data)
    if path.endswith(".zst"):
        return subprocess.run(["zstd", "-qdc"], input=data, stdout=subprocess.PIPE, check=True,
                              timeout=120).stdout
    return data
