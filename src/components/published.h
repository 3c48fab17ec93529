// What a form class publishes so that its window definition can name it: the fields that receive
// the components built from the definition, and the methods that the definition binds to events.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "components/object.h"

using TEventHandler = std::variant<TNotifyEvent, TCloseEvent>;

struct TPublished {
  // Each field's setter takes the component built for that name, or throws if its class differs.
  std::map<std::string, std::function<void(TComponent&)>, std::less<>> Fields;
  std::map<std::string, TEventHandler, std::less<>> Methods;
};

// Raised when a window definition and the class it builds do not agree.
class EComponentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Component>
std::pair<const std::string, std::function<void(TComponent&)>> PublishedField(std::string name,
                                                                              Component*& field) {
  return {name, [name, &field](TComponent& built) {
            field = dynamic_cast<Component*>(&built);
            if (field == nullptr) {
              throw EComponentError("Component \"" + name + "\" has the wrong class");
            }
          }};
}

template <class Form>
std::pair<const std::string, TEventHandler> PublishedMethod(std::string name, Form* form,
                                                            void (Form::*method)(TObject*)) {
  return {std::move(name),
          TNotifyEvent([form, method](TObject* Sender) { (form->*method)(Sender); })};
}

template <class Form>
std::pair<const std::string, TEventHandler> PublishedMethod(std::string name, Form* form,
                                                            void (Form::*method)(TObject*,
                                                                                 TCloseAction&)) {
  return {std::move(name), TCloseEvent([form, method](TObject* Sender, TCloseAction& CloseAction) {
            (form->*method)(Sender, CloseAction);
          })};
}
