// Named parameter sets kept in an ini section.
#include "parameter_sets.h"

#include "ini_file.h"
#include "text.h"
#include "date_time.h"
#include "diag_log.h"

// Linear search by exact key. Callers must pass a name that is already lower-cased, because setStr
// and setInt store keys only in that form. The pointer stays valid until that entry is removed or
// the list is cleared: the value lives behind a unique_ptr, so the vector growing does not move
// it.
o_cfgObj* o_CfgObjList::findItem(const std::string& lowerName) {
    for (auto& item : items_)
        if (item.first == lowerName) return item.second.get();
    return nullptr;
}

// Lower-cases the name before searching, so "Port" and "port" reach the same entry. lastMissing is
// overwritten by every call, so it only describes the most recent lookup.
const o_cfgObj* o_CfgObjList::find(std::string_view name) {
    const o_cfgObj* obj = findItem(lowerCase1251(name));
    lastMissing = obj == nullptr;
    return obj;
}

// Example: a stored integer 42 gives 42. A stored string "42" is parsed to 42. A string "4x", or a
// value of kindExpandStr, gives false, because only kindStr is parsed.
bool o_CfgObjList::getInt(std::string_view name, int32_t& value) {
    const o_cfgObj* obj = find(name);
    if (!obj) return false;
    if (obj->kind == o_cfgObj::kindInt) {
        value = obj->num;
        return true;
    }
    int32_t parsed = 0;
    if (obj->kind == o_cfgObj::kindStr && parseInt32(obj->str, parsed)) {
        value = parsed;
        return true;
    }
    // The name exists but holds no usable integer. It is flagged as missing, so callers treat it
    // the same as an absent name.
    lastMissing = true;
    return false;
}

bool o_CfgObjList::getStr(std::string_view name, std::string& value) {
    const o_cfgObj* obj = find(name);
    if (!obj) return false;
    // Never fails once the name is found. A value of another kind gives a diagnostic text carrying
    // its kind code, for example "? тип с кодом 2".
    if (obj->kind == o_cfgObj::kindStr)
        value = obj->str;
    else if (obj->kind == o_cfgObj::kindInt)
        value = std::to_string(obj->num);
    else
        value = "? тип с кодом " + std::to_string(obj->kind);
    return true;
}

// An existing name keeps its place in items_, and a new name is appended. save therefore writes
// names in the order of their first insertion. num is reset so that no integer is left over from
// an earlier kind.
void o_CfgObjList::setStr(std::string_view name, std::string_view value, uint8_t kind) {
    std::string key = lowerCase1251(name);
    o_cfgObj* obj = findItem(key);
    if (!obj) {
        // The key stored here is the lower-cased form, which keeps every key of items_ in the form
        // findItem expects.
        items_.emplace_back(key, std::make_unique<o_cfgObj>());
        obj = items_.back().second.get();
    }
    obj->kind = kind;
    obj->str = std::string(value);
    obj->num = 0;
}

// Mirror of setStr. str is cleared, so getStr on this name returns the decimal of num and no
// earlier text.
void o_CfgObjList::setInt(std::string_view name, int32_t value) {
    std::string key = lowerCase1251(name);
    o_cfgObj* obj = findItem(key);
    if (!obj) {
        items_.emplace_back(key, std::make_unique<o_cfgObj>());
        obj = items_.back().second.get();
    }
    obj->kind = o_cfgObj::kindInt;
    obj->str.clear();
    obj->num = value;
}

// Erases only the first match. setStr and setInt never create a second entry for one key, so one
// match is all there can be.
bool o_CfgObjList::remove(std::string_view name) {
    std::string key = lowerCase1251(name);
    for (auto it = items_.begin(); it != items_.end(); ++it)
        if (it->first == key) {
            items_.erase(it);
            return true;
        }
    return false;
}

// ---------------------------------------------------------------------------------------------

o_cfg::o_cfg(std::string iniPath_, std::string keyName_)
    : keyName(std::move(keyName_)), iniPath(std::move(iniPath_)) {
    // Runs in the body, after every member (useIni, the four lists, keyName and iniPath) has been
    // initialised, so load sees the final path and section name.
    load();
}

// Resolved on each call, so setIniPath("") switches back to the program's ini file.
std::string o_cfg::effectiveIniPath() const { return iniPath.empty() ? programIniPath() : iniPath; }

// defaultUsed is only ever set here, never cleared. After one fallback it stays true until the
// caller resets it.
std::string o_cfg::getStr(const std::string& name) {
    std::string value;
    bool found = values.getStr(name, value);
    lastMissing = !found;
    if (!found) {
        defaultUsed = true;
        if (!defaults.getStr(name, value)) value.clear();
    }
    return value;
}

// Example: stored 500 with maximum 100 and minimum 10 gives 100. If the maximum is 5 and the
// minimum 10, the cap gives 5 and then the raise gives 10, because the minimum is applied last.
// Limits are read through getInt too, so a limit stored as the text "100" also applies.
int32_t o_cfg::getInt(const std::string& name) {
    int32_t value = 0;
    bool found = values.getInt(name, value);
    lastMissing = !found;
    if (!found) {
        defaultUsed = true;
        if (!defaults.getInt(name, value)) value = 0;
    }
    int32_t limit = 0;
    if (maximums.getInt(name, limit) && limit < value) value = limit;
    if (minimums.getInt(name, limit) && limit > value) value = limit;
    return value;
}

void o_cfg::setIniPath(const std::string& path) { iniPath = path; }

// Only an integer of the same value counts as unchanged. A string "7" replaced by setInt(name, 7)
// is rewritten as an integer and marks the set modified.
void o_cfg::setInt(const std::string& name, int32_t value) {
    const o_cfgObj* obj = values.find(name);
    if (obj && obj->kind == o_cfgObj::kindInt && obj->num == value) return;
    values.setInt(name, value);
    modified = true;
}

void o_cfg::setStr(const std::string& name, const std::string& value) {
    const o_cfgObj* obj = values.find(name);
    if (obj && obj->kind == o_cfgObj::kindStr && obj->str == value) return;
    values.setStr(name, value);
    modified = true;
}

// modified is cleared first, even when loading fails. values is cleared only after the section is
// known to exist, so an unreadable file or a missing section leaves the current values as they
// were.
bool o_cfg::load() {
    modified = false;
    if (!useIni) return false;
    IniFile ini(effectiveIniPath());
    std::string error;
    if (!ini.load(&error)) {
        logLine({}, error, 5);
        return false;
    }
    if (!ini.hasSection(keyName)) return false;
    values.clear();
    // Keys and texts come from two separate calls. The loop stops at the shorter of the two, so an
    // extra key or text is ignored.
    std::vector<std::string> keys = ini.sectionKeys(keyName);
    std::vector<std::string> texts = ini.sectionValues(keyName);
    for (size_t i = 0; i < keys.size() && i < texts.size(); ++i) {
        int32_t number = 0;
        // A text that parses as int32 is stored as an integer and any other text as a string.
        // Loading and then saving therefore writes integers back through std::to_string.
        if (parseInt32(texts[i], number))
            values.setInt(keys[i], number);
        else
            values.setStr(keys[i], texts[i]);
    }
    return true;
}

// The existing file is loaded first, so sections other than keyName survive. If loading fails,
// nothing is written.
bool o_cfg::save(std::string* errorText) {
    if (!useIni) return false;
    IniFile ini(effectiveIniPath());
    std::string error;
    bool ok = ini.load(&error);
    // The stamp goes first; when it cannot be written, nothing of the set is written either
    // (the file is only replaced as a whole below).
    if (ok && !ini.writeValue(kCfgAuthorSection, kCfgStampKey, timeText("R", nowDateTime())))
        ok = false, error = "ошибка записи параметров в " + ini.path();
    if (ok) {
        // The section is erased before rewriting, so a name removed from values also disappears
        // from the file.
        ini.eraseSection(keyName);
        for (size_t i = 0; i < values.size(); ++i) {
            const o_cfgObj& obj = values.value(i);
            // Values of kindExpandStr are never written to the file.
            if (obj.kind == o_cfgObj::kindExpandStr) continue;
            std::string text = obj.kind == o_cfgObj::kindInt ? std::to_string(obj.num) : obj.str;
            if (!ini.writeValue(keyName, values.name(i), text)) {
                ok = false;
                error = "ошибка записи параметра " + values.name(i) + " в " + ini.path();
                break;
            }
        }
    }
    // The file is saved only when the stamp and every value were written. modified is cleared only
    // on success, so a failed save leaves the set marked as changed.
    if (ok) ok = ini.save(&error);
    if (!ok) {
        logLine({}, error, 5);
        if (errorText) *errorText = error;
        return false;
    }
    modified = false;
    return true;
}
