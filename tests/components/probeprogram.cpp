// The probe program's entry, the start-up sequence of a program on the layer.
#include "components/probeprogram.h"

#include "components/application.h"
#include "components/debuglog.h"
#include "components/probeform.h"
#include "components/program.h"

namespace {

TProbeForm* ProbeForm = nullptr;

}  // namespace

int main(int argc, char* argv[]) {
  return RunProgram(argc, argv, [] {
    for (const char* message : PROBE_START_MESSAGES) DebugLog().Write(message);
    Application.CreateForm(ProbeForm);
    Application.Run();
  });
}
