/*
 * Provides the manager's open and save dialogs through one replaceable service. FileDialogs()
 * returns the service installed by SetFileDialogs when there is one. Otherwise it returns either a
 * Qt dialog or a logging implementation that cancels, picked by the platform's headless flag on
 * each call. Callers pass Choose a TFileDialogSpec built by one of the three factory functions at
 * the end.
 */
#include "manager/ui/uFileDialogs.h"

#include "manager/model/UnitOpcCfgMgr.h"
#include "platform/DialogService.h"
#include "platform/ServiceManager.h"

#include <QFileDialog>

namespace {

class GuiFileDialogs final : public TFileDialogs {
  public:
    QString Choose(QWidget* owner, const TFileDialogSpec& spec, const QString& folder) override {
        QFileDialog dialog(owner, spec.Title, folder, spec.Filter);
        dialog.setAcceptMode(spec.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        // Save dialogs, and open dialogs without MustExist, accept any name. For example,
        // ConfigOpenDialog gets AnyFile while DeveloperOpenDialog gets ExistingFile.
        dialog.setFileMode(spec.Save || !spec.MustExist ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(spec.DefaultSuffix);
        dialog.setWindowModality(Qt::ApplicationModal);
        // A cancel and an accept with no selection both return the empty string that callers treat
        // as cancelled.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return QString();
        }
        return dialog.selectedFiles().front();
    }
};

class HeadlessFileDialogs final : public TFileDialogs {
  public:
    QString Choose(QWidget* /*owner*/, const TFileDialogSpec& spec, const QString& folder) override {
        platform::ServiceLog(platform::LogPriority::Notice,
                             spec.Title + QStringLiteral(": ") + spec.Filter + QStringLiteral(" in ") +
                                 folder + QStringLiteral(": no display, the dialog is cancelled"));
        return QString();
    }
};

// The slot is a function-local static, so it exists on first use whatever the order of static
// initialisation.
std::unique_ptr<TFileDialogs>& Installed() {
    static std::unique_ptr<TFileDialogs> installed;
    return installed;
}

}  // namespace

TFileDialogs& FileDialogs() {
    if (Installed()) {
        return *Installed();
    }
    // Both defaults are built on the first call that finds nothing installed, and the choice
    // between them is made again on every call.
    static GuiFileDialogs gui;
    static HeadlessFileDialogs headless;
    if (platform::IsHeadless()) {
        return headless;
    }
    return gui;
}

void SetFileDialogs(std::unique_ptr<TFileDialogs> dialogs) {
    Installed() = std::move(dialogs);
}

TFileDialogSpec ConfigOpenDialog() {
    // The fields in order are title, filter, default suffix, Save and MustExist; this open dialog
    // also accepts a name that does not exist.
    return {QStringLiteral("导入工程配置文件"), QStringLiteral("OPC配置文件(*.opccfg)"), kConfigExportSuffix,
            false, false};
}

TFileDialogSpec ConfigSaveDialog() {
    return {QStringLiteral("导出工程配置文件"), QStringLiteral("OPC配置文件(*.opccfg)"), kConfigExportSuffix,
            true, false};
}

TFileDialogSpec DeveloperOpenDialog() {
    return {QStringLiteral("从VEK Developer导入变量"), QStringLiteral("VEK工程(*.VEKPRJ)"),
            QStringLiteral("VEKPRJ"), false, true};
}
