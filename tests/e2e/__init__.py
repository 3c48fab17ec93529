"""The end-to-end suite: its table (scenarios), its runner (e2e) and the comparison of two runs
(compare), on the desktop harness; run through tools/desktop-harness/run (run e2e.e2e ...)."""
