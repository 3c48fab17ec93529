// The program's entry: the start-up sequence and nothing else.
#include "components/application.h"
#include "components/program.h"
#include "corvaneu1.h"

int main(int argc, char* argv[]) {
  return RunProgram(argc, argv, [] {
    Application.Initialize();
    Application.CreateForm(Corvanef1);
    Application.Run();
  });
}
