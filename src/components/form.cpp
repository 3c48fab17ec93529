// Building a window from its definition, and the window's own events.
#include "components/form.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <set>

#include "components/definition.h"

// The toolkit's signals of the window, turned into the form's events.
struct TFormSignals {
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* form = static_cast<TForm*>(data);
    form->Dispatch([form] { form->Close(); });
    // The close is carried out (or abandoned) above; the toolkit must not destroy the window.
    return TRUE;
  }

  static gboolean OnFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    auto* form = static_cast<TForm*>(data);
    form->Dispatch([form] { form->Activate(); });
    return FALSE;
  }
};

TForm::TForm() : TComponent({}) {}

TForm::~TForm() {
  if (fWindow != nullptr) {
    Unbind();
    gtk_widget_destroy(fWindow);
  }
}

void TForm::Load(TFormOwner& owner, const TWindowDefinition& definition) {
  fOwner = &owner;
  fPublished = Published();
  const std::vector<std::string> groups = definition.Groups();
  if (groups.empty()) {
    throw EComponentError(std::string("The window definition of ") + ClassName() + " is empty");
  }

  TDefinitionGroup windowGroup(definition, groups.front());
  LoadWindow(windowGroup);
  windowGroup.RequireAllRead();

  std::set<std::string, std::less<>> filled;
  for (auto name = groups.begin() + 1; name != groups.end(); ++name) {
    TDefinitionGroup group(definition, *name);
    LoadControl(group);
    group.RequireAllRead();
    filled.insert(*name);
  }
  for (const auto& [name, setter] : fPublished.Fields) {
    if (!filled.contains(name)) {
      throw EComponentError("The window definition of " + std::string(ClassName()) +
                            " has no component \"" + name + "\"");
    }
  }
  SetTabOrder();
  gtk_widget_realize(fWindow);
}

void TForm::LoadWindow(TDefinitionGroup& group) {
  const std::string className = group.String("Class").value_or("");
  if (className != ClassName()) {
    throw EComponentError("The window definition of " + std::string(ClassName()) +
                          " describes class \"" + className + "\"");
  }
  SetName(group.Name());
  fLeft = group.Integer("Left").value_or(0);
  fTop = group.Integer("Top").value_or(0);
  fWidth = group.Integer("Width").value_or(0);
  fHeight = group.Integer("Height").value_or(0);
  fClientWidth = group.Integer("ClientWidth").value_or(fWidth);
  fClientHeight = group.Integer("ClientHeight").value_or(fHeight);
  fCaption = group.String("Caption").value_or(Name());
  fLCLVersion = group.String("LCLVersion").value_or("");
  if (auto handler = group.String("OnActivate")) OnActivate = NotifyHandler(*handler);
  if (auto handler = group.String("OnClose")) OnClose = CloseHandler(*handler);

  fWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fWindow), fCaption.c_str());
  gtk_window_set_default_size(GTK_WINDOW(fWindow), fClientWidth, fClientHeight);
  // The designed place is asked for as it stands: no centring, and the window manager decides.
  gtk_window_move(GTK_WINDOW(fWindow), fLeft, fTop);

  // A layout, unlike a fixed container, asks for no minimum size: the window can be made smaller
  // than its controls, which are then clipped, and never moved or stretched.
  fClientArea = gtk_layout_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(fWindow), fClientArea);
  gtk_widget_show(fClientArea);

  g_signal_connect(fWindow, "delete-event", G_CALLBACK(TFormSignals::OnDeleteEvent), this);
  g_signal_connect(fWindow, "focus-in-event", G_CALLBACK(TFormSignals::OnFocusIn), this);
}

void TForm::LoadControl(TDefinitionGroup& group) {
  std::unique_ptr<TControl> control =
      CreateControl(group.String("Class").value_or(""), *this, group.Name());
  control->Load(group);
  auto field = fPublished.Fields.find(group.Name());
  if (field == fPublished.Fields.end()) {
    throw EComponentError(std::string(ClassName()) + " publishes no field \"" + group.Name() +
                          "\"");
  }
  field->second(*control);
  gtk_layout_put(GTK_LAYOUT(fClientArea), control->Widget(), control->Left(), control->Top());
  gtk_widget_show_all(control->Widget());
  fControls.push_back(std::move(control));
}

std::vector<TControl*> TForm::InTabOrder() const {
  std::vector<TControl*> order;
  for (const auto& control : fControls) order.push_back(control.get());
  std::stable_sort(order.begin(), order.end(),
                   [](TControl* a, TControl* b) { return a->TabOrder() < b->TabOrder(); });
  return order;
}

void TForm::SetTabOrder() {
  GList* chain = nullptr;
  for (TControl* control : InTabOrder()) chain = g_list_append(chain, control->Widget());
  // The focus chain is the toolkit's only way to give an explicit tab order in this version.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_container_set_focus_chain(GTK_CONTAINER(fClientArea), chain);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_list_free(chain);
}

void TForm::FocusFirstControl() {
  for (TControl* control : InTabOrder()) {
    if (gtk_widget_get_can_focus(control->FocusWidget())) {
      gtk_widget_grab_focus(control->FocusWidget());
      return;
    }
  }
}

void TForm::Show() {
  gtk_widget_show(fWindow);
  fShown = true;
}

void TForm::Activate() {
  if (!fShown || fActivated) return;
  fActivated = true;
  if (OnActivate) OnActivate(this);
}

void TForm::Close() {
  // The default action of a main form, the only kind this program has: to be freed, which is
  // its owner's to do.
  TCloseAction action = TCloseAction::caFree;
  if (OnClose) OnClose(this, action);
  if (action != TCloseAction::caNone) fOwner->FormClosed(*this);
}

void TForm::Dispatch(const std::function<void()>& action) noexcept {
  try {
    action();
  } catch (...) {
    fOwner->HandleException(std::current_exception());
  }
}

template <class Handler>
Handler TForm::PublishedHandler(const std::string& name, const char* parameters) const {
  auto method = fPublished.Methods.find(name);
  if (method == fPublished.Methods.end()) {
    throw EComponentError(std::string(ClassName()) + " publishes no method \"" + name + "\"");
  }
  if (const auto* handler = std::get_if<Handler>(&method->second)) return *handler;
  throw EComponentError("Method \"" + name + "\" does not take " + parameters);
}

TNotifyEvent TForm::NotifyHandler(const std::string& name) const {
  return PublishedHandler<TNotifyEvent>(name, "(Sender)");
}

TCloseEvent TForm::CloseHandler(const std::string& name) const {
  return PublishedHandler<TCloseEvent>(name, "(Sender, CloseAction)");
}

void TForm::Unbind() {
  for (const auto& control : fControls) control->Unbind();
  g_signal_handlers_disconnect_by_data(fWindow, this);
}
