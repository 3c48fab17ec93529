// Reading window definitions with GLib's key file parser.
#include "components/definition.h"

#include <gio/gio.h>
#include <glib.h>

#include "components/published.h"

namespace {

// Takes over the error: the message is copied before the error is freed. Only the local pointer is
// cleared, so the caller's must not be used again.
std::string TakeError(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

}  // namespace

void TWindowDefinition::FreeKeyFile::operator()(_GKeyFile* file) const {
  g_key_file_free(file);
}

TWindowDefinition TWindowDefinition::FromResource(std::string_view resourceName) {
  std::string path = "/forms/" + std::string(resourceName);
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    throw EComponentError("Window definition \"" + std::string(resourceName) +
                          "\" not found: " + TakeError(error));
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The copy lets the bytes be released before parsing, which may throw.
  std::string text(data, size);
  g_bytes_unref(bytes);
  return FromText(text);
}

TWindowDefinition TWindowDefinition::FromText(std::string_view text) {
  // The definition owns the key file before parsing starts, so a throw below still frees it.
  TWindowDefinition definition(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(definition.fFile.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                 &error)) {
    throw EComponentError("Window definition cannot be read: " + TakeError(error));
  }
  return definition;
}

std::vector<std::string> TWindowDefinition::Groups() const {
  gsize count = 0;
  gchar** names = g_key_file_get_groups(fFile.get(), &count);
  std::vector<std::string> groups(names, names + count);
  g_strfreev(names);
  return groups;
}

// The key file is borrowed, so the definition must outlive the group.
TDefinitionGroup::TDefinitionGroup(const TWindowDefinition& definition, std::string name)
    : fFile(definition.fFile.get()), fName(std::move(name)) {}

// The key is recorded even when it is absent: asking is what marks a property as known to
// RequireAllRead.
bool TDefinitionGroup::Has(const char* key) {
  fRead.insert(key);
  return g_key_file_has_key(fFile, fName.c_str(), key, nullptr);
}

std::optional<int> TDefinitionGroup::Integer(const char* key) {
  // Only a missing key gives nullopt and so the caller's default; a present but malformed one,
  // such as Width=abc, throws.
  if (!Has(key)) return std::nullopt;
  GError* error = nullptr;
  int value = g_key_file_get_integer(fFile, fName.c_str(), key, &error);
  // The error pointer decides, since 0 is also a valid value.
  if (error != nullptr) {
    throw EComponentError("Property " + fName + "." + key + ": " + TakeError(error));
  }
  return value;
}

// GLib resolves escapes here, so \n in the definition becomes a line break.
std::optional<std::string> TDefinitionGroup::String(const char* key) {
  if (!Has(key)) return std::nullopt;
  GError* error = nullptr;
  gchar* value = g_key_file_get_string(fFile, fName.c_str(), key, &error);
  if (error != nullptr) {
    g_free(value);
    throw EComponentError("Property " + fName + "." + key + ": " + TakeError(error));
  }
  std::string result = value;
  g_free(value);
  return result;
}

// Items are separated by semicolons: "a;b;" gives two, as a trailing separator adds none.
std::optional<std::vector<std::string>> TDefinitionGroup::StringList(const char* key) {
  if (!Has(key)) return std::nullopt;
  gsize count = 0;
  GError* error = nullptr;
  gchar** values = g_key_file_get_string_list(fFile, fName.c_str(), key, &count, &error);
  if (error != nullptr) {
    g_strfreev(values);
    throw EComponentError("Property " + fName + "." + key + ": " + TakeError(error));
  }
  std::vector<std::string> result(values, values + count);
  g_strfreev(values);
  return result;
}

// Meaningful only once the component has loaded, since keys count as read when asked for. If just
// Left and Top were asked for, a key Colour throws. The name is copied out of the list, and the
// list freed, before the throw.
void TDefinitionGroup::RequireAllRead() const {
  gsize count = 0;
  gchar** keys = g_key_file_get_keys(fFile, fName.c_str(), &count, nullptr);
  std::string unknown;
  for (gsize i = 0; i < count && unknown.empty(); ++i) {
    if (!fRead.contains(std::string_view(keys[i]))) unknown = keys[i];
  }
  g_strfreev(keys);
  if (!unknown.empty()) {
    throw EComponentError("Unknown property " + fName + "." + unknown);
  }
}
