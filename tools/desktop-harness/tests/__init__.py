"""Offline tests of the desktop harness's parts that need no desktop (ctest's harness.offline)."""
