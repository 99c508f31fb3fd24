// The call request list of local programs.
#include "call_requests.h"

#include <algorithm>

#include "common/diag_log.h"
#include "common/text.h"
#include "model/transport_objects.h"

// Linear scan with both sides lower-cased in 1251. Returns the index of the first matching target,
// or -1 when there is none.
int o_trobPipeWait::find(const std::string& name) const {
    const std::string key = lowerCase1251(name);
    for (size_t i = 0; i < items_.size(); ++i)
        if (lowerCase1251(items_[i].target) == key) return static_cast<int>(i);
    return -1;
}

// Joins all targets with ", " for the log lines of requestDone and moveRequest.
std::string o_trobPipeWait::names() const {
    std::string all;
    for (const auto& e : items_) all += (all.empty() ? "" : ", ") + e.target;
    return all;
}

// Order of checks: a recently failed entry refuses the request, an expired refusal is reset, and
// an unknown name is refused. The entry is then created at the front or found, the client is added
// once, and the entry is brought to the front, so the newest request is served first.
bool o_trobPipeWait::addRequest(const std::string& client, const std::string& name, std::string& errorText) {
    const MonoTime now = monoNow();
    int i = find(name);
    // kRefuseSeconds * kOneSecond turns 300 s into MonoTime units. The refusal holds while at most
    // that much time has passed since the entry's last attempt.
    if (i >= 0 && items_[size_t(i)].failed && now - items_[size_t(i)].lastAttempt <= kRefuseSeconds * kOneSecond) {
        errorText = "не удается установить соединение с \"" + name + "\"";
        return false;
    }
    if (i >= 0 && items_[size_t(i)].failed) {
        // The refusal is over: the new request is served, its attempts counted afresh.
        items_[size_t(i)].failed = false;
        items_[size_t(i)].attempts = 0;
    }
    if (i < 0) {
        // A name must exist in the object list (case-insensitive) to get a new entry. With no list
        // yet, every new name is refused.
        if (!objects_ || objects_->indexOfNameCI(name) < 0) {
            errorText = "не найден узел с названием \"" + name + "\"";
            return false;
        }
        o_trobPipeWaitEl el;
        el.created = now;
        el.target = name;
        items_.insert(items_.begin(), std::move(el));
        i = 0;
    }
    o_trobPipeWaitEl& el = items_[size_t(i)];
    if (std::find(el.clients.begin(), el.clients.end(), client) == el.clients.end()) el.clients.push_back(client);
    // Brings entry i to the front and shifts the entries before it back by one. For example, with
    // entries A B C D and i = 3, the list becomes D A B C.
    if (i > 0) std::rotate(items_.begin(), items_.begin() + i, items_.begin() + i + 1);
    return true;
}

// Walks the entries in list order. It skips failed ones, ones whose object is gone, and, on a
// non-TCP channel, ones whose object may not use the port. The returned value is an index in the
// object list, not in the request list.
int o_trobPipeWait::nextRequest(int32_t chNo, bool tcp) {
    for (auto& el : items_) {
        if (el.failed) continue;
        int index = objects_ ? objects_->indexOfNameCI(el.target) : -1;
        o_TrobLocal* object = index >= 0 ? objects_->at(index) : nullptr;
        if (!object || (!tcp && !object->portAllowed(chNo))) continue;
        ++el.attempts;
        el.lastAttempt = monoNow();
        // Attempts 1 to 10 leave the entry active. On the 11th call attempts becomes 11, the entry
        // is marked failed, and this call still returns its index; later calls skip it.
        if (el.attempts > kMaxAttempts) el.failed = true;
        return index;
    }
    return -1;
}

// Removes the whole entry whatever clients it holds. An unknown name is only logged.
void o_trobPipeWait::requestDone(const std::string& name) {
    int i = find(name);
    if (i < 0) {
        logLine({}, "запрос на вызов \"" + name + "\" выполнен, но не найден в списке запросов: " + names(), 5);
        return;
    }
    items_.erase(items_.begin() + i);
    logLine({}, "запрос на вызов " + name + " выполнен, осталось запросов: " + std::to_string(items_.size()), 6);
}

// Removes this client from the entry, and removes the entry once no client is left.
void o_trobPipeWait::dropClient(const std::string& client, const std::string& name) {
    int i = find(name);
    if (i < 0) return;
    auto& clients = items_[size_t(i)].clients;
    clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
    if (clients.empty()) items_.erase(items_.begin() + i);
}

// With fewer than two entries nothing changes, so a lone request stays active. Otherwise the entry
// moves to the end, marked failed with its attempt counted, and addRequest refuses its name for
// kRefuseSeconds.
void o_trobPipeWait::requestFailed(const std::string& name) {
    if (items_.size() < 2) return;
    int i = find(name);
    if (i < 0) return;
    o_trobPipeWaitEl el = std::move(items_[size_t(i)]);
    items_.erase(items_.begin() + i);
    ++el.attempts;
    el.lastAttempt = monoNow();
    el.failed = true;
    items_.push_back(std::move(el));
}

// Moves the entry to the front or to the back and keeps its state. With fewer than two entries
// there is nothing to reorder.
void o_trobPipeWait::moveRequest(const std::string& name, bool toFront) {
    if (items_.size() < 2) return;
    int i = find(name);
    if (i < 0) {
        logLine({}, "запрос на вызов " + name + " не найден в списке запросов: " + names(), 5);
        return;
    }
    o_trobPipeWaitEl el = std::move(items_[size_t(i)]);
    items_.erase(items_.begin() + i);
    if (toFront)
        items_.insert(items_.begin(), std::move(el));
    else
        items_.push_back(std::move(el));
}
