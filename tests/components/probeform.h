// A form for the layer's own tests: counts its events and fails on request.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "components/checkbox.h"
#include "components/form.h"
#include "components/memo.h"

class TProbeForm : public TForm {
 public:
  const char* ClassName() const override { return "TProbeForm"; }

  TMemo* Memo = nullptr;
  TCheckBox* Box = nullptr;

  int Activations = 0;
  int Changes = 0;
  int Closes = 0;
  // Every event raised, of any kind, where a test can still read it once the form is freed.
  std::shared_ptr<int> Events = std::make_shared<int>(0);
  bool StateSeenByChange = false;
  bool FailNextChange = false;
  bool FailNextClose = false;
  TCloseAction ActionReceived = TCloseAction::caNone;
  std::optional<TCloseAction> ActionToLeave;  // none: leave the action as received

  void FormActivate(TObject*) {
    ++*Events;
    ++Activations;
  }
  void BoxChange(TObject*) {
    ++*Events;
    ++Changes;
    StateSeenByChange = Box->Checked();
    if (FailNextChange) {
      FailNextChange = false;
      throw std::runtime_error("Probe failure");
    }
  }
  void FormClose(TObject*, TCloseAction& CloseAction) {
    ++*Events;
    ++Closes;
    ActionReceived = CloseAction;
    if (FailNextClose) {
      FailNextClose = false;
      throw std::runtime_error("Release failed.");
    }
    if (ActionToLeave) CloseAction = *ActionToLeave;
  }

 protected:
  TPublished Published() override {
    return {.Fields = {PublishedField("Memo", Memo), PublishedField("Box", Box)},
            .Methods = {PublishedMethod("FormActivate", this, &TProbeForm::FormActivate),
                        PublishedMethod("BoxChange", this, &TProbeForm::BoxChange),
                        PublishedMethod("FormClose", this, &TProbeForm::FormClose)}};
  }
};

// Stands in for the application as a form's owner: keeps what the form hands it.
class TProbeOwner final : public TFormOwner {
 public:
  void HandleException(std::exception_ptr exception) noexcept override {
    Exceptions.push_back(exception);
  }
  void FormClosed(TForm& form) override { Closed.push_back(&form); }

  std::vector<std::exception_ptr> Exceptions;
  std::vector<TForm*> Closed;
};
