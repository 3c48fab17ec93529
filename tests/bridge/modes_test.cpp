// The file modes a mount shows users other than root, with and without the udev-like delay: the
// kernel checks them before the board sees the call, so only a mount can show them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "steps.h"

namespace {

const std::string GROUP = std::to_string(GPIO_TEST_GROUP);

void ExpectRun(const std::vector<std::string>& options, const std::string& table) {
  TTemporaryFolder dir;
  ExpectOutcomes(RunSteps(dir, options, table));
  ExpectNothingLeft(dir);
}

TEST(Modes, BareKernelLetsOnlyRootWrite) {
  ExpectRun({"--exported", "17=high"}, R"(
mode export -> 0200 0:0
mode unexport -> 0200 0:0
mode gpio17/value -> 0644 0:0
mode gpio17/direction -> 0644 0:0
as 65534:65534 write export "18" -> open -1 EACCES
as 65534:65534 write unexport "17" -> open -1 EACCES
as 65534:65534 write gpio17/value "0" -> open -1 EACCES
as 65534:65534 read gpio17/value -> "1\n" "" 0
write gpio17/value "0" -> 1 0
as 65534:65534 read gpio17/value -> "0\n" "" 0
)");
}

TEST(Modes, UdevDelayOpensTheLineToTheGpioGroupLater) {
  // As nobody, and as nobody in the rule's group.
  const std::string nobody = "as 65534:65534 ";
  const std::string member = "as 65534:65534:" + GROUP + " ";
  ExpectRun({"--udev-delay", "400", "--gpio-group", GROUP, "--exported", "18"},
            "mode export -> 0220 0:" + GROUP + "\n" +                 //
                "mode gpio18/value -> 0660 0:" + GROUP + "\n" +       //
                nobody + "write export \"17\" -> open -1 EACCES\n" +  //
                member + "write export \"17\" -> 2 0\n" +
                // In the gap before the rule has run.
                "mode gpio17/direction -> 0644 0:0\n" +                          //
                member + "write gpio17/direction \"out\" -> open -1 EACCES\n" +  //
                "sleep 600\n" +                                                  //
                "mode gpio17/direction -> 0660 0:" + GROUP + "\n" +              //
                "mode gpio17/value -> 0660 0:" + GROUP + "\n" +                  //
                "mode gpio17/active_low -> 0660 0:" + GROUP + "\n" +             //
                member + "write gpio17/direction \"out\" -> 3 0\n" +             //
                member + "write gpio17/value \"1\" -> 1 0\n" +                   //
                nobody + "read gpio17/value -> open -1 EACCES\n" +
                // A new export starts the gap again.
                member + "write unexport \"17\" -> 2 0\n" +  //
                member + "write export \"17\" -> 2 0\n" +    //
                member + "write gpio17/direction \"out\" -> open -1 EACCES\n");
}

}  // namespace
