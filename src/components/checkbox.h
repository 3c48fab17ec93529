// A two-state check box with its caption to the right.
#pragma once

#include <string>

#include "components/control.h"
#include "components/object.h"

class TCheckBox final : public TControl {
 public:
  TCheckBox(TControlOwner& owner, std::string name);

  // The state shown by the widget at this moment: true while ticked.
  bool Checked() const;
  // Raises OnChange when the state differs, as a change by the user would.
  void SetChecked(bool checked);
  const std::string& Caption() const { return fCaption; }

  // Raised once for every change of state, with the new state already in place.
  TNotifyEvent OnChange;

  void Load(TDefinitionGroup& group) override;

 private:
  friend struct TCheckBoxSignals;
  // The box sizes itself to its caption; its designed size is kept but not requested.
  void ApplySize() override {}
  std::string fCaption;
};
