#pragma once

// Qt's own texts (standard buttons, file and message dialogs) in the user's language.

#include <QLocale>

class QTranslator;

namespace platform {

// Installs into the application the translator of Qt's catalogue "qtbase" for locale, or of the
// complete catalogue "qt" for a language that has no "qtbase", from Qt's translations folder.
// Returns it (the application owns it); null when there is no catalogue for the locale, which
// leaves Qt's texts in English.
QTranslator* InstallQtTranslations(const QLocale& locale = QLocale::system());

}  // namespace platform
