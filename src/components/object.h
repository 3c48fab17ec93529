// The base types every component of the layer shares, and the event signatures handlers take.
#pragma once

#include <functional>
#include <string>
#include <utility>

class TObject {
 public:
  virtual ~TObject() = default;
};

// What happens to a window once its close request has been granted.
enum class TCloseAction { caNone, caHide, caFree, caMinimize };

using TNotifyEvent = std::function<void(TObject* Sender)>;
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& CloseAction)>;

class TComponent : public TObject {
 public:
  explicit TComponent(std::string name) : fName(std::move(name)) {}
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  const std::string& Name() const { return fName; }

 protected:
  void SetName(std::string name) { fName = std::move(name); }

 private:
  std::string fName;
};
