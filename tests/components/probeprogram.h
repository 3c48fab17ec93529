// The probe program: a program on the component layer for the tests of its start. Once the
// toolkit is up it writes these messages to the diagnostic log, as a start whose icon images
// fail to load does, and then shows the probe form until the form is closed.
#pragma once

constexpr const char* PROBE_START_MESSAGES[] = {
    "Probe: the first message of the start, written before the window shows",
    "Probe: the second message"};
