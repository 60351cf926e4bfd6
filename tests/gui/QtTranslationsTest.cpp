// Qt's own texts in the user's language: the translator the programs install at start-up.

#include "platform/Translations.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QScopeGuard>
#include <QTranslator>

namespace {

// The test skips instead of failing when Qt's Chinese catalogue is absent from Qt's translations
// folder, since the Chinese case cannot pass without it.
TEST(QtTranslations, QtsButtonsAndFileDialogSpeakTheLocalesLanguage) {
    if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_zh_CN.qm")) {
        GTEST_SKIP() << "Qt's translations (qt6-translations-l10n) are not installed";
    }
    // Each case pairs a locale with whether a translator should be installed and the texts Qt's
    // own widgets must then show; for the C locale no catalogue exists, so the install yields null
    // and Qt's English texts stay.
    const struct {
        QLocale locale;
        bool translated;
        QString ok;
        QString cancel;
        QString save;
        QString lookIn;
    } cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), true, "确定", "取消", "保存", "查找范围："},
        {QLocale::c(), false, "OK", "Cancel", "Save", "Look in:"},  // no catalogue: English stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        QTranslator* translator = platform::InstallQtTranslations(c.locale);
        // Removing and deleting the translator at the end of each pass keeps the Chinese texts
        // from carrying into the next case; deleting a null pointer does nothing.
        const auto remove = qScopeGuard([translator] {
            QCoreApplication::removeTranslator(translator);
            delete translator;
        });
        EXPECT_EQ(translator != nullptr, c.translated);

        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Save);
        EXPECT_EQ(buttons.button(QDialogButtonBox::Ok)->text(), c.ok);
        EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), c.cancel);
        EXPECT_EQ(buttons.button(QDialogButtonBox::Save)->text(), c.save);
        QFileDialog files;
        // Only the non-native dialog builds Qt's own widgets, among them the label named
        // lookInLabel whose text is compared.
        files.setOption(QFileDialog::DontUseNativeDialog);
        const auto* lookIn = files.findChild<QLabel*>(QStringLiteral("lookInLabel"));
        ASSERT_NE(lookIn, nullptr);
        EXPECT_EQ(lookIn->text(), c.lookIn);
    }
}

}  // namespace
