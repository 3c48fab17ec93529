// The application object and its exception handling.
#include "components/application.h"

#include <execinfo.h>
#include <gtk/gtk.h>

#include <cctype>

#include "components/debuglog.h"
#include "components/definition.h"
#include "components/windowicon.h"

TApplication Application;

namespace {

// Sizes of the icon group's images that a window is given: the small and the large icon.
constexpr int WINDOW_ICON_SIZES[] = {16, 128};
constexpr const char* ICON_GROUP = "/icons/MAINICON/";

std::string MessageOf(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown exception";
  }
}

std::string BackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string trace = "  Stack trace:";
  for (int i = 0; symbols != nullptr && i < count; ++i) {
    trace += "\n  ";
    trace += symbols[i];
  }
  free(symbols);
  return trace;
}

std::string ResourceName(const char* className) {
  std::string name = className;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

TApplication::TApplication() = default;

TApplication::~TApplication() {
  FreeComponents();
}

void TApplication::FreeImage::operator()(GdkPixbuf* image) const {
  g_object_unref(image);
}

void TApplication::Initialize() {
  for (int size : WINDOW_ICON_SIZES) {
    const std::string path = std::string(ICON_GROUP) + std::to_string(size);
    GError* error = nullptr;
    // These sizes are built in as uncompressed pixels, which the toolkit takes as they lie,
    // with no decoding and no copy.
    if (GdkPixbuf* image = gdk_pixbuf_new_from_resource(path.c_str(), &error)) {
      fIcon.emplace_back(image);
    } else {
      DebugLog().Write("TApplication.Initialize: icon " + path + ": " +
                       (error != nullptr ? error->message : "not an image"));
      g_clear_error(&error);
    }
  }
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  TForm& added = *form;
  fForms.push_back(std::move(form));
  if (fMainForm == nullptr) fMainForm = &added;
  added.Load(*this, TWindowDefinition::FromResource(ResourceName(added.ClassName())));
  ApplyIcon(added.Widget());
}

void TApplication::Run() {
  if (fMainForm == nullptr) throw EComponentError("The application has no main form");
  fMainForm->FocusFirstControl();
  fMainForm->Show();
  while (!fTerminated) g_main_context_iteration(nullptr, TRUE);
}

void TApplication::Terminate() {
  fTerminated = true;
  g_main_context_wakeup(nullptr);
}

void TApplication::FormClosed(TForm& form) {
  if (&form == fMainForm) Terminate();
}

void TApplication::HandleException(std::exception_ptr exception) noexcept {
  if (ShowException(exception) == TErrorChoice::Kill) Terminate();
}

TErrorChoice TApplication::ShowException(std::exception_ptr exception) noexcept {
  try {
    const std::string message = MessageOf(exception);
    DebugLog().Write("TApplication.HandleException " + message + "\n" + BackTrace());
    return AskAfterError(fTitle, message, fMainForm != nullptr ? fMainForm->Widget() : nullptr);
  } catch (...) {
    // Not even the report could be made: going on would be a guess.
    return TErrorChoice::Kill;
  }
}

void TApplication::FreeComponents() {
  fMainForm = nullptr;
  // Newest first, as each form may refer to those created before it.
  while (!fForms.empty()) fForms.pop_back();
}

void TApplication::ApplyIcon(GtkWidget* window) const {
  std::vector<GdkPixbuf*> images;
  for (const auto& image : fIcon) images.push_back(image.get());
  SetWindowIcon(window, images);
}
