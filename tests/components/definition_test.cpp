// Building forms from window definitions: every name resolves, or the build fails naming it.
#include "components/definition.h"

#include <gtest/gtest.h>

#include "components/probeform.h"

namespace {

// Feeds faulty window definitions to the form loader and checks that the error names the fault.
// Each table case goes through TProbeForm::Load and must end in an EComponentError whose message
// contains the case's own fragment; a separate test does the same for a resource name that does
// not exist. Where the fault lies in the [P] section, these two good component sections follow it,
// so that a single fault is left to report. Cases with a faulty component append a section or
// write out their own.
constexpr const char* GOOD_COMPONENTS = R"(
[Memo]
Class=TMemo
[Box]
Class=TCheckBox
OnChange=BoxChange
)";

struct TBadDefinition {
  const char* Name;
  std::string Text;
  const char* Complaint;  // the message must contain this
};

class BadDefinitionTest : public testing::TestWithParam<TBadDefinition> {};

TEST_P(BadDefinitionTest, FailsLoudlyNamingTheCulprit) {
  // Declared before the form and so destroyed after it: a loaded form hands its exceptions and
  // closes to this owner.
  TProbeOwner owner;
  TProbeForm form;
  try {
    form.Load(owner, TWindowDefinition::FromText(GetParam().Text));
    FAIL() << "the definition was accepted";
  } catch (const EComponentError& error) {
    // A substring is enough, so the rest of the wording may change as long as the culprit is still
    // named.
    EXPECT_NE(std::string(error.what()).find(GetParam().Complaint), std::string::npos)
        << error.what();
  }
}

// The lambda at the end turns Name into the test's name, so names must be unique and made of
// letters, digits or underscores. In HandlerOfTheWrongKind the method is published, but
// FormActivate takes the sender alone while OnClose also passes the action.
INSTANTIATE_TEST_SUITE_P(
    Definitions, BadDefinitionTest,
    testing::Values(
        TBadDefinition{
            "MissingHandler",
            std::string("[P]\nClass=TProbeForm\nOnActivate=FormShow\n") + GOOD_COMPONENTS,
            "\"FormShow\""},
        TBadDefinition{
            "HandlerOfTheWrongKind",
            std::string("[P]\nClass=TProbeForm\nOnClose=FormActivate\n") + GOOD_COMPONENTS,
            "\"FormActivate\" does not take (Sender, CloseAction)"},
        TBadDefinition{"UnknownProperty",
                       std::string("[P]\nClass=TProbeForm\nColour=red\n") + GOOD_COMPONENTS,
                       "P.Colour"},
        TBadDefinition{"UnknownClass", "[P]\nClass=TProbeForm\n[Memo]\nClass=TListBox\n",
                       "\"TListBox\""},
        TBadDefinition{
            "ComponentNotPublished",
            std::string("[P]\nClass=TProbeForm\n") + GOOD_COMPONENTS + "[Extra]\nClass=TMemo\n",
            "no field \"Extra\""},
        TBadDefinition{"PublishedFieldMissing", "[P]\nClass=TProbeForm\n[Memo]\nClass=TMemo\n",
                       "no component \"Box\""},
        TBadDefinition{"FieldOfAnotherClass",
                       "[P]\nClass=TProbeForm\n[Memo]\nClass=TCheckBox\n[Box]\nClass=TCheckBox\n",
                       "\"Memo\" has the wrong class"},
        TBadDefinition{"AnotherFormsDefinition",
                       std::string("[P]\nClass=TOtherForm\n") + GOOD_COMPONENTS, "\"TOtherForm\""},
        TBadDefinition{"NotANumber",
                       std::string("[P]\nClass=TProbeForm\nLeft=far\n") + GOOD_COMPONENTS,
                       "P.Left"},
        TBadDefinition{"TextNotReadable",
                       std::string("[P]\nClass=TProbeForm\nCaption=\xff\n") + GOOD_COMPONENTS,
                       "P.Caption"},
        TBadDefinition{"LinesNotReadable",
                       "[P]\nClass=TProbeForm\n[Memo]\nClass=TMemo\nLines=a;b\\q\n"
                       "[Box]\nClass=TCheckBox\n",
                       "Memo.Lines"},
        TBadDefinition{"UnknownScrollBars",
                       "[P]\nClass=TProbeForm\n[Memo]\nClass=TMemo\nScrollBars=ssSome\n"
                       "[Box]\nClass=TCheckBox\n",
                       "\"ssSome\""}),
    [](const auto& info) { return info.param.Name; });

// The lookup itself must throw, before there is any form to load.
TEST(DefinitionTest, MissingResourceIsNamed) {
  try {
    TWindowDefinition::FromResource("TNOSUCHFORM");
    FAIL() << "a missing definition was accepted";
  } catch (const EComponentError& error) {
    EXPECT_NE(std::string(error.what()).find("TNOSUCHFORM"), std::string::npos);
  }
}

}  // namespace
