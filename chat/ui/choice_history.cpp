/*
 * Stores the chooser's history as numbered string values in a user-scope QSettings store reached
 * through RegKeyPath. RegKeyPath opens the store and its nested groups and reports registry-style
 * result codes in last_error. Loading orders values by their leading number, oldest first. Saving
 * removes any value holding the same path, writes it under the next number and trims old numbers.
 * Load and save each open the key path afresh and close it, flushing with sync, before returning.
 */
#include "chat/ui/choice_history.h"

#include <QSettings>
#include <climits>
#include <map>
#include <sstream>

namespace {

constexpr size_t kKeptEntries = 10;

QString latin1(const std::string& text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

RegKeyPath::RegKeyPath() = default;

RegKeyPath::~RegKeyPath() {
    CloseAll();
}

bool RegKeyPath::Open(const std::vector<std::string>& components) {
    CloseAll();
    // The hive, the organisation and the application make the store.
    if (components.size() < 3 || components[1].empty() || components[2].empty()) {
        last_error = REG_FILE_NOT_FOUND;
        return false;
    }
    // The first component is not used for the store; it is only kept in keys_.
    settings_ = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            latin1(components[1]), latin1(components[2]));
    // The user's own file only: values in the organisation's file or the
    // system's could never be deleted here.
    settings_->setFallbacksEnabled(false);
    if (!settings_->isWritable()) {
        last_error = REG_ACCESS_DENIED;
        settings_.reset();
        return false;
    }
    keys_.assign(components.begin(), components.begin() + 3);
    // Every component after the third is entered as a nested group, so later reads and writes
    // apply inside the innermost one.
    for (size_t i = 3; i < components.size(); ++i) {
        // An empty or slashed name would address another group than the one named.
        if (components[i].empty() || components[i].find('/') != std::string::npos ||
            components[i].find('\\') != std::string::npos) {
            last_error = REG_FILE_NOT_FOUND;
            return false;
        }
        settings_->beginGroup(latin1(components[i]));
        keys_.push_back(components[i]);
    }
    last_error = REG_SUCCESS;
    return true;
}

void RegKeyPath::CloseAll() {
    if (settings_) {
        settings_->sync();
        settings_.reset();
    }
    keys_.clear();
}

std::vector<std::string> RegKeyPath::ValueNames() {
    std::vector<std::string> names;
    if (!settings_)
        return names;
    for (const QString& key : settings_->childKeys()) {
        // Subgroups are not child keys, and values of other types are skipped.
        if (!key.isEmpty() && settings_->value(key).typeId() == QMetaType::QString)
            names.push_back(key.toLatin1().toStdString());
    }
    last_error = REG_SUCCESS;
    return names;
}

std::string RegKeyPath::GetString(const std::string& name) {
    if (!settings_)
        return {};
    QVariant value = settings_->value(latin1(name));
    last_error = value.isValid() ? REG_SUCCESS : REG_FILE_NOT_FOUND;
    if (value.typeId() != QMetaType::QString)
        return {};
    std::string text = value.toString().toLatin1().toStdString();
    // With no zero, find gives npos and the whole text is kept.
    return text.substr(0, text.find('\0'));
}

bool RegKeyPath::SetString(const std::string& name, const std::string& text) {
    if (!settings_) {
        last_error = REG_FILE_NOT_FOUND;
        return false;
    }
    settings_->setValue(latin1(name), latin1(text));
    last_error = REG_SUCCESS;
    return true;
}

long RegKeyPath::DeleteValue(const std::string& name) {
    if (!settings_ || !settings_->contains(latin1(name)))
        return last_error = REG_FILE_NOT_FOUND;
    settings_->remove(latin1(name));
    return last_error = REG_SUCCESS;
}

ChoiceHistory load_choice_history(const std::vector<std::string>& registry_path) {
    ChoiceHistory history;
    RegKeyPath key;
    if (!key.Open(registry_path))
        return history;
    // The map orders entries by number and keeps the last text read for a number seen twice.
    std::map<int, std::string> by_number;
    for (const std::string& name : key.ValueNames())
        by_number[leading_number(name)] = key.GetString(name);
    for (const auto& [number, text] : by_number) {
        ChoicePath path = parse_choice_path(text);
        // Texts that parse to an empty path are dropped.
        if (!path.empty())
            history.push_back(std::move(path));
    }
    key.CloseAll();
    return history;
}

bool save_choice_history(const ChoicePath& path, const std::vector<std::string>& registry_path) {
    RegKeyPath key;
    if (!key.Open(registry_path))
        return false;
    std::vector<std::string> names = key.ValueNames();
    const std::string text = choice_path_text(path);
    // Every value with the same text is removed, so saving a stored path moves it to the newest
    // number instead of duplicating it.
    for (auto it = names.begin(); it != names.end();) {
        if (key.GetString(*it) == text) {
            key.DeleteValue(*it);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    int max = 0;
    for (const std::string& name : names)
        max = std::max(max, leading_number(name));
    if (max == INT_MAX)
        max = INT_MAX - 1;  // the newest number cannot grow: it is written over
    // The returned flag is this write's result alone.
    const bool written = key.SetString(std::to_string(max + 1), text);
    names.push_back(std::to_string(max + 1));
    // With values 1 to 10 and a new path, 11 is written, names reach eleven, and every number up
    // to 10 - 9 = 1 is deleted, leaving ten.
    if (names.size() > kKeptEntries) {
        for (const std::string& name : names)
            if (leading_number(name) <= max - 9)
                key.DeleteValue(name);
    }
    key.CloseAll();
    return written;
}

// A function-local static, built once on first call and shared by every caller.
const std::vector<std::string>& protocol_registry_path() {
    static const std::vector<std::string> path{"Software", "Veloran", "Development Kit",
                                               "ProtocolDialogue"};
    return path;
}
