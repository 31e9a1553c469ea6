#pragma once
// The chooser's history of accepted paths, kept as numbered string values
// ("1", "2", ...; higher is newer) under a key path. The key path's first
// component is the hive ("Software"), the next two the organisation and the
// application of a QSettings store, the rest its group:
//   Software/Veloran/Development Kit/ProtocolDialogue
//   -> $XDG_CONFIG_HOME/Veloran/Development Kit.conf, [ProtocolDialogue]
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "transports/config/choice_path.h"

class QSettings;

using ChoiceHistory = std::vector<ChoicePath>;  // oldest first

// Result codes of the registry calls this stands in for.
constexpr long REG_SUCCESS = 0;
constexpr long REG_FILE_NOT_FOUND = 2;
constexpr long REG_ACCESS_DENIED = 5;

class RegKeyPath {
  public:
    RegKeyPath();
    ~RegKeyPath();
    RegKeyPath(const RegKeyPath&) = delete;
    RegKeyPath& operator=(const RegKeyPath&) = delete;

    // Opens (creating) every component; false when one cannot be.
    bool Open(const std::vector<std::string>& components);
    // Writes what was changed and closes every key.
    void CloseAll();
    // The non-empty names of the innermost key's string values.
    std::vector<std::string> ValueNames();
    // The value's text up to its first zero; empty for a missing or non-string value.
    std::string GetString(const std::string& name);
    bool SetString(const std::string& name, const std::string& text);
    long DeleteValue(const std::string& name);

    long last_error = REG_SUCCESS;

  private:
    // The keys opened, outermost first: the store, then each group.
    std::deque<std::string> keys_;
    std::unique_ptr<QSettings> settings_;
};

ChoiceHistory load_choice_history(const std::vector<std::string>& registry_path);
// Writes the path as the newest entry (moving it there when it was stored
// before) and keeps the newest ten; false when nothing was written.
bool save_choice_history(const ChoicePath& path, const std::vector<std::string>& registry_path);

// The key path of the protocol chooser's history.
const std::vector<std::string>& protocol_registry_path();
