// The about box: its lines in Chinese, and a link only to documents that exist.

#include "manager/ui/uAboutDlg.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrl>

namespace {

TEST(ManagerAboutDlg, ChineseLinesAndLinksOnlyToWhatExists) {
    // Where the package installs the documents, relative to the program; a build tree has none.
    const QString share = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share");
    const QString documents = share + "/doc/vekopc-manager";
    // The share folder must not exist beforehand, because the guard below deletes it recursively
    // when the test ends.
    ASSERT_FALSE(QFileInfo::exists(share)) << share.toStdString();
    // Removes what the installed pass creates, also when an ASSERT returns early.
    const auto removeShare = qScopeGuard([&] { QDir(share).removeRecursively(); });
    const QRegularExpression han(QStringLiteral("\\p{Han}"));
    const QRegularExpression href(QStringLiteral("href=\"([^\"]*)\""));

    // The same dialog is built twice: first with no documents, then after the documents folder has
    // been created.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "installed" : "build tree");
        if (installed) {
            ASSERT_TRUE(QDir().mkpath(documents));
        }
        TfrmAboutDlg about;
        EXPECT_EQ(about.windowTitle(), "关于 VEK OPC 管理器");
        QStringList lines;
        QStringList links;
        for (const QLabel* label : about.findChildren<QLabel*>()) {
            if (label->isHidden() || label->text().isEmpty()) {
                continue;
            }
            // Links are collected from every visible label, Label4 included, and turned into local
            // paths.
            for (const QRegularExpressionMatch& m : href.globalMatch(label->text())) {
                links << QUrl(m.captured(1)).toLocalFile();
            }
            // Label4 is left out of the three Chinese lines; its visibility follows the installed
            // state (checked at the end of the loop).
            if (label != about.Label4) {
                lines << label->text();
                EXPECT_TRUE(label->text().contains(han)) << label->text().toStdString();
            }
        }
        EXPECT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines.contains("VEK OPC 管理器 (版本2.6.0)"));
        // Build tree: no link at all. Installed: exactly one link, to the documents folder.
        EXPECT_EQ(links, installed ? QStringList{documents} : QStringList());
        for (const QString& link : links) {
            EXPECT_TRUE(QFileInfo(link).isDir()) << link.toStdString();
        }
        EXPECT_EQ(about.Label4->isHidden(), !installed);
    }
}

}  // namespace
