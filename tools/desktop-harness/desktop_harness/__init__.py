"""The desktop harness: runs the built program as a person would, on a desktop of its own and a
GPIO board, for the scripted demo and the end-to-end suite. Run its commands through the
launcher beside this folder (run MODULE ARGUMENT...), which puts it on the path."""

import os

# The project's tree, which holds the program's build and the scripts the harness starts.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))))
# The launcher: how the harness starts a module of its own in another process.
LAUNCHER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run")
