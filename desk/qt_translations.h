// Qt's own texts (standard buttons, file dialogs) in Russian, as the rest of the interface.
#pragma once

#include <QCoreApplication>
#include <QTranslator>

// Installs Qt's Russian translation on the application (which owns it); nullptr when the
// translation files are not installed (Qt's texts then stay English, which is logged).
QTranslator* installQtTranslations(QCoreApplication& app);
