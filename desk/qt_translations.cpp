// Loading Qt's Russian translation from Qt's own translations folder.
#include "qt_translations.h"

#include <QLibraryInfo>

#include "diag_log.h"

QTranslator* installQtTranslations(QCoreApplication& app) {
    // The interface is Russian whatever the desktop's locale, so Qt's part of it must be too.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* qt = new QTranslator(&app);
    if (!qt->load(QStringLiteral("qtbase_ru"), folder)) {
        delete qt;
        logLine("", "перевод Qt (qtbase_ru) не найден в " + folder.toStdString(), 2);
        return nullptr;
    }
    app.installTranslator(qt);
    return qt;
}
