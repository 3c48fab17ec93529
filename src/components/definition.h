// Window definitions: key files built into the program as resources, one group per window or
// component, one key per property. A property that no component reads is an error, so that a
// misspelt name in a definition fails when the window is built instead of being ignored.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct _GKeyFile;

class TWindowDefinition {
 public:
  // Loads the definition stored under `resourceName`; throws EComponentError if there is none.
  static TWindowDefinition FromResource(std::string_view resourceName);
  // Parses a definition from text, for definitions that do not come from a resource.
  static TWindowDefinition FromText(std::string_view text);

  // Group names in the order they stand in the definition: the window first, then its children.
  std::vector<std::string> Groups() const;

 private:
  friend class TDefinitionGroup;
  struct FreeKeyFile {
    void operator()(_GKeyFile* file) const;
  };
  explicit TWindowDefinition(_GKeyFile* file) : fFile(file) {}
  std::unique_ptr<_GKeyFile, FreeKeyFile> fFile;
};

// The properties of one window or component, read by name.
class TDefinitionGroup {
 public:
  TDefinitionGroup(const TWindowDefinition& definition, std::string name);

  const std::string& Name() const { return fName; }
  std::optional<int> Integer(const char* key);
  std::optional<std::string> String(const char* key);
  std::optional<std::vector<std::string>> StringList(const char* key);

  // Throws EComponentError naming the first property that nothing has read.
  void RequireAllRead() const;

 private:
  bool Has(const char* key);
  _GKeyFile* fFile;
  std::string fName;
  std::set<std::string, std::less<>> fRead;
};
