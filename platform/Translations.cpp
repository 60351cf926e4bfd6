#include "platform/Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include <memory>

namespace platform {

// Tries the catalogue qtbase, then qt, using the locale's languages; the first that both loads and
// installs is kept.
QTranslator* InstallQtTranslations(const QLocale& locale) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    for (const QString& catalogue : {QStringLiteral("qtbase"), QStringLiteral("qt")}) {
        if (translator->load(locale, catalogue, QStringLiteral("_"), folder) &&
            QCoreApplication::installTranslator(translator.get())) {
            // The translator is a child of the application, so releasing it hands ownership there;
            // on failure the unique_ptr deletes it.
            return translator.release();
        }
    }
    return nullptr;
}

}  // namespace platform
