// The demo site of the workstation tests and screenshots.
#include "demo_site.h"

#include "channel_config.h"
#include "channel_status.h"
#include "data_tree.h"
#include "event_journal.h"
#include "file_helpers.h"
#include "messages.h"
#include "transport_objects.h"

namespace {

// Saves one local object record. The order number is twice the ID, so the four demo objects get 2,
// 6, 10 and 14. IP or phone use is switched on only when that value is given. On failure it
// returns false with err filled by saveLocal.
bool addObject(int id, const std::string& name, const std::string& ip, const std::string& phone,
               std::string& err) {
    o_TrobLocal o;
    o.ID = id;
    o.orderNo = 2 * id;
    o.setName(name);
    o.recordKind = recKind::local;
    o.ipAddr = ip;
    o.phone = phone;
    o.ipAllowed = !ip.empty();
    o.phoneAllowed = !phone.empty();
    auto all = std::make_unique<o_tmCallEl>();
    // TDateTime counts days as whole units, as the minutes/1440.0 arithmetic below also does. So
    // 86399/86400 is 23:59:59, and the single call window covers the whole day.
    all->tmTill = 86399.0 / 86400.0;
    o.tmList.add(std::move(all));
    return o.saveLocal("", err);
}

// Fills the fields that every demo message shares. The receiver "*" is overwritten for incoming
// messages. regNo comes from nextRegNo, so the registration numbers follow the order of the calls.
o_msh message(const std::string& title, const std::string& from, const std::string& to,
              TDateTime sent) {
    o_msh m;
    m.setName(title);
    m.sourObj = from;
    m.destObj = to;
    m.sender = "Оператор";
    m.receiver = "*";
    m.msgText = "Текст: " + title;
    m.tmSend = sent;
    m.regNo = nextRegNo();
    return m;
}

// Creates the target folder first, so a write into a tree that does not exist yet does not fail.
bool write(o_msh& m, const std::string& dir, const std::string& name, std::string& err) {
    forceDirs(dir);
    return writeMessageFile(m, joinPath(dir, name), "", err);
}

}  // namespace

bool buildDemoSite(TDateTime now, std::string& err) {
    registerMessageModel();
    registerTrobClasses();
    ensureJournals();
    for (const std::string& d : {objectsDir(), selfDir(), sentDir(), msgsDir(), flopDir(), errDir(),
                                 kwitDir(), eventsDir(), inpErrDir(), cmdDir(), statDir()})
        forceDirs(d);
    // The chain stops at the first failure and leaves that call's reason in err. The own object
    // has neither IP nor phone, North has only an IP, South only a phone, and East neither.
    if (!addObject(kDemoOwn, "Центр", "", "", err) || !writeSelfID(kDemoOwn, err) ||
        !addObject(kDemoNorth, "Север", "10.0.0.3", "", err) ||
        !addObject(kDemoSouth, "Юг", "", "84951234567", err) ||
        !addObject(kDemoEast, "Восток", "", "", err))
        return false;

    // Outgoing queues.
    struct Out { int to; const char* obj; const char* title; const char* name; };
    const Out out[] = {{kDemoNorth, "Север", "Сводка за неделю", "42отчет#1-1-250101000000-1.msh"},
                       {kDemoNorth, "Север", "План поставок", "41план#1-1-250101000000-2.hold"},
                       {kDemoSouth, "Юг", "Заявка на ремонт", "22заявка#1-1-250101000000-3.wait"},
                       {kDemoEast, "Восток", "Справка о наличии", "43справка#1-1-250101000000-4.msh"}};
    int minutes = 5;
    for (const Out& o : out) {
        // minutes grows before each use, so the four messages are sent 12, 19, 26 and 33 minutes
        // before now. The attachment sizes follow the same numbers: 15360*12 = 184320 bytes for
        // the first, up to 15360*33 = 506880 for the last.
        o_msh m = message(o.title, "Центр", o.obj, now - (minutes += 7) / 1440.0);
        m.attachedName = "приложение.doc";
        m.attachedSize = 15360 * minutes;
        if (!write(m, msgDir(o.to), o.name, err)) return false;
    }
    // writeWholeFile takes no error text, so a failure here returns false and leaves err as it
    // was.
    if (!writeWholeFile(joinPath(msgDir(kDemoSouth), "-hold"), " ")) return false;

    // Incoming.
    const char* inTitles[][2] = {{"Приказ № 17", "Север"}, {"Ответ на запрос", "Юг"},
                                 {"Расписание связи", "Север"}};
    int n = 0;
    for (auto& t : inTitles) {
        // n is raised before use, so the messages are 0.04, 0.08 and 0.12 days old (about 58, 115
        // and 173 minutes). Only the first is urgent. The files are named 41in1.msh, 42in2.msh and
        // 43in3.msh.
        o_msh m = message(t[0], t[1], "Центр", now - (++n) * 0.04);
        m.receiver = "Дежурный";
        m.urgency = n == 1 ? kUrgent : kNonUrgent;
        if (!write(m, msgDir(kDemoOwn), "4" + std::to_string(n) + "in" + std::to_string(n) + ".msh", err))
            return false;
    }

    // Sent control: every delivery state, and one past its deadline.
    struct Sent { int level; const char* title; const char* info; double deadline; };
    const Sent sent[] = {{0, "Донесение", "", 2},        {1, "Запрос данных", "объект назначения неизвестен: Запад", 2},
                         {2, "Отчет за месяц", "Север", 2}, {3, "Срочная сводка", "", 2},
                         {4, "Телеграмма", "", 2},         {5, "Уведомление", "", 2},
                         {6, "Протокол совещания", "", 2}, {0, "Просроченное письмо", "", -0.5}};
    n = 0;
    for (const Sent& s : sent) {
        // An even n goes to North and an odd n to South. The send time is now minus one day minus
        // n tenths, so the last message (n = 7) is 1.7 days old.
        o_msh m = message(s.title, "Центр", n % 2 ? "Юг" : "Север", now - 1 - (n * 0.1));
        m.kwitLevel = s.level;
        m.kwitInfo = s.info;
        // A deadline of 2 puts tmLast two days ahead. The last entry's -0.5 puts it half a day in
        // the past.
        m.tmLast = now + s.deadline;
        if (!write(m, sentDir(), "4" + std::to_string(n++) + "sent.msh", err)) return false;
    }
    // A file that could not be processed.
    if (!writeWholeFile(joinPath(errDir(), "поврежденный.dat"), "не сообщение")) return false;

    // The default channel list, so the first start has nothing to complain about.
    o_ioList channels;
    bool wasEmpty = false;
    // Only success matters here; neither the loaded list nor wasEmpty is used afterwards.
    if (!loadChannels(channelCfgFile(), channels, err, wasEmpty)) return false;

    o_trafficDay traffic;
    // Seven own-sent and four received counts. The result of the whole build is then whether
    // saveTraffic succeeds.
    for (int i = 0; i < 7; ++i) traffic.countTraffic(trafficCounter::ownSent);
    for (int i = 0; i < 4; ++i) traffic.countTraffic(trafficCounter::received);
    return traffic.saveTraffic(err);
}

std::vector<std::string> workJournal() {
    std::vector<TrecLog> records;
    std::string err;
    // The read error is dropped, so a missing journal gives an empty list. fields.at(1) throws
    // std::out_of_range for a record with fewer than two fields.
    journalRead(journalFile(journalKind::msgWork, nowDateTime()), "31113311112", records, err);
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.fields.at(1).text);
    return out;
}
