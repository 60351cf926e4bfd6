/*
 * Shows the server status in a dialog: a grid with one row per status row, a read-only memo of
 * network lines, and buttons. Refresh rebuilds both from BuildServerStatus and is called once when
 * ShowModal opens the dialog, then by the timer (except in diagnostic mode) and by the button. A
 * right-click or a double-click on a row offers password actions for that row's project, each
 * gated by PasswordRulesOf. Arrange lays the widgets out by hand on every resize.
 */
#include "server/ui/uDlgShowInfo.h"

#include "common/QmCommonFun.h"
#include "link/LinkConstants.h"
#include "server/core/ServerStatusModel.h"

#include <QAction>
#include <QGuiApplication>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableWidget>
#include <QTimer>

namespace {

// One width per status column, applied in order by BuildForm; the last column is given 1 pixel.
constexpr int kColumnWidths[kStatusColumns] = {40, 117, 118, 125, 170, 130, 1};
constexpr int kRowHeight = 24;
constexpr int kMinWidth = 400;
constexpr int kMinHeight = 300;
constexpr int kMemoCap = 160;
constexpr int kButtonWidth = 90;
constexpr int kButtonHeight = 26;
// Gap from the window's right edge to the Close button, and between the two buttons.
constexpr int kMargin = 8;
// The colour values 0x008000 and 0x0000FF of the grid are blue-green-red: green and red.
const QColor kGood(0x00, 0x80, 0x00);
const QColor kBad(0xFF, 0x00, 0x00);

}  // namespace

TfrmServerInfo::TfrmServerInfo(TVekMain& main, const QString& title, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      main_(main) {
    setObjectName(QStringLiteral("frmServerInfo"));
    // The caption ends with the status configuration file in parentheses, after two spaces.
    setWindowTitle(title + QStringLiteral("  (") + StatusConfigFile() + QLatin1Char(')'));
    BuildForm();
}

void TfrmServerInfo::BuildForm() {
    setMinimumSize(kMinWidth, kMinHeight);

    sg1 = new QTableWidget(0, kStatusColumns, this);
    sg1->setObjectName(QStringLiteral("sg1"));
    const TStatusCells headers = StatusHeaders();
    sg1->setHorizontalHeaderLabels(QStringList(headers.begin(), headers.end()));
    // Without a minimum of 1, the header would not let the 1-pixel last column be that narrow.
    sg1->horizontalHeader()->setMinimumSectionSize(1);
    for (int c = 0; c < kStatusColumns; ++c) {
        sg1->setColumnWidth(c, kColumnWidths[c]);
    }
    sg1->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    sg1->verticalHeader()->setVisible(false);
    sg1->verticalHeader()->setDefaultSectionSize(kRowHeight);
    sg1->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg1->setSelectionMode(QAbstractItemView::ExtendedSelection);
    sg1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sg1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sg1, &QWidget::customContextMenuRequested, this, &TfrmServerInfo::OnContextMenu);
    // The column is ignored: a double-click anywhere in a row acts on that row.
    connect(sg1, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { OnDoubleClick(row); });

    mmNetInfo = new QPlainTextEdit(this);
    mmNetInfo->setObjectName(QStringLiteral("mmNetInfo"));
    mmNetInfo->setReadOnly(true);
    mmNetInfo->setLineWrapMode(QPlainTextEdit::NoWrap);
    mmNetInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmNetInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    btnRefresh = new QPushButton(QStringLiteral("刷新状态"), this);
    btnRefresh->setObjectName(QStringLiteral("btnRefresh"));
    connect(btnRefresh, &QPushButton::clicked, this, &TfrmServerInfo::Refresh);
    btnClose = new QPushButton(QStringLiteral("关闭"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    connect(btnClose, &QPushButton::clicked, this, &QDialog::accept);

    tmRefresh = new QTimer(this);
    tmRefresh->setObjectName(QStringLiteral("tmRefresh"));
    tmRefresh->setInterval(kRefreshMs);
    connect(tmRefresh, &QTimer::timeout, this, &TfrmServerInfo::OnRefreshTimer);

    pop1 = new QMenu(this);
    pop1->setObjectName(QStringLiteral("pop1"));
    muInpPass = pop1->addAction(QStringLiteral("输入密码"));
    muInpPass->setObjectName(QStringLiteral("muInpPass"));
    connect(muInpPass, &QAction::triggered, this, &TfrmServerInfo::OnEnterPassword);
    muDelPass = pop1->addAction(QStringLiteral("删除保存的密码"));
    muDelPass->setObjectName(QStringLiteral("muDelPass"));
    connect(muDelPass, &QAction::triggered, this, &TfrmServerInfo::OnDeletePassword);

    // Arrange runs once here because resize does not deliver a resize event before the dialog is
    // shown.
    resize(kClientWidth, kClientHeight);
    Arrange();
}

void TfrmServerInfo::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Arrange();
}

// The grid fills the content area above the memo; the memo takes two fifths of the content area's
// height, at most 160; the buttons sit below the content area.
void TfrmServerInfo::Arrange() {
    // With a dialog shorter than the button bar, the content area becomes 0 so no height goes
    // negative.
    const int contentHeight = std::max(height() - kButtonBarHeight, 0);
    // Example: at the start height 543 the content is 503, above 400, so the memo is 160 and the
    // grid 343; at height 300 the content is 260, so the memo is 104 and the grid 156. At exactly
    // 400 both branches give 160.
    const int memoHeight = contentHeight <= 400 ? contentHeight * 2 / 5 : kMemoCap;
    sg1->setGeometry(0, 0, width(), contentHeight - memoHeight);
    mmNetInfo->setGeometry(0, contentHeight - memoHeight, width(), memoHeight);
    // With the 40-pixel bar and 26-pixel buttons, the buttons sit 7 pixels below the content area.
    const int buttonTop = contentHeight + (kButtonBarHeight - kButtonHeight) / 2;
    btnClose->setGeometry(width() - kMargin - kButtonWidth, buttonTop, kButtonWidth, kButtonHeight);
    // At width 780, Close starts at x 682 and Refresh at x 584, one button width plus margin to
    // its left.
    btnRefresh->setGeometry(width() - 2 * (kMargin + kButtonWidth), buttonTop, kButtonWidth, kButtonHeight);
}

void TfrmServerInfo::ShowModal() {
    // Ctrl is read only at opening, so the mode stays fixed until the dialog opens again.
    diagnostic_ = (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0;
    Refresh();
    tmRefresh->start();
    exec();
    // exec blocks until the dialog closes, so the timer runs only while it is shown.
    tmRefresh->stop();
}

void TfrmServerInfo::CloseByProgram() {
    if (isVisible()) {
        reject();
    }
}

void TfrmServerInfo::OnRefreshTimer() {
    if (!diagnostic_) {
        Refresh();
    }
}

void TfrmServerInfo::Refresh() {
    const TServerStatus status = BuildServerStatus(main_, diagnostic_);
    // Painting is held off while every row and the memo are filled, so the dialog is repainted
    // once and not cell by cell.
    sg1->setUpdatesEnabled(false);
    mmNetInfo->setUpdatesEnabled(false);
    // Growing or shrinking the row count first lets each remaining row be filled in place.
    sg1->setRowCount(static_cast<int>(status.Rows.size()));
    for (std::size_t i = 0; i < status.Rows.size(); ++i) {
        ShowRow(static_cast<int>(i), status.Rows[i]);
    }
    mmNetInfo->setPlainText(NetInfoLines(status).join(QLatin1Char('\n')));
    mmNetInfo->setUpdatesEnabled(true);
    sg1->setUpdatesEnabled(true);
}

void TfrmServerInfo::ShowRow(int r, const TServerStatusRow& row) {
    const TStatusCells cells = StatusCells(row, diagnostic_);
    for (int c = 0; c < kStatusColumns; ++c) {
        SetCell(r, c, cells[static_cast<std::size_t>(c)]);
    }
    // The items of columns 3 and 5 exist here because SetCell has just filled every column of the
    // row.
    sg1->item(r, 3)->setForeground(IsGoodError(row.Error) ? kGood : kBad);
    // A row with no IO server shows its IO server column in green.
    sg1->item(r, 5)->setForeground(!row.IOServer || IsGoodError(row.IOServer->Error) ? kGood : kBad);
}

void TfrmServerInfo::SetCell(int r, int column, const QString& text) {
    // Items are reused from the previous refresh, so a timed refresh does not allocate new items.
    if (QTableWidgetItem* item = sg1->item(r, column)) {
        item->setText(text);
        return;
    }
    sg1->setItem(r, column, new QTableWidgetItem(text));
}

std::optional<std::size_t> TfrmServerInfo::SelectedProject() const {
    const int row = sg1->currentRow();
    // The grid row number is used directly as the project index given to the password rules.
    return row < 0 ? std::nullopt : std::optional<std::size_t>(static_cast<std::size_t>(row));
}

void TfrmServerInfo::OnContextMenu(const QPoint& pos) {
    const QModelIndex at = sg1->indexAt(pos);
    // A right-click on a cell first makes its row current, so the menu acts on the clicked row; a
    // click on empty space keeps the current row.
    if (at.isValid()) {
        sg1->setCurrentCell(at.row(), at.column());
    }
    UpdatePopup();
    // No menu appears when neither action is offered for the row.
    if (muInpPass->isVisible() || muDelPass->isVisible()) {
        pop1->popup(sg1->viewport()->mapToGlobal(pos));
    }
}

void TfrmServerInfo::UpdatePopup() {
    // Both actions start hidden, so without a selected row nothing is offered.
    muInpPass->setVisible(false);
    muDelPass->setVisible(false);
    const std::optional<std::size_t> index = SelectedProject();
    if (!index) {
        return;
    }
    const TPasswordRules rules = PasswordRulesOf(main_, *index);
    muDelPass->setVisible(rules.OffersDelete);
    muInpPass->setVisible(rules.OffersEnter);
}

void TfrmServerInfo::OnEnterPassword() {
    if (const std::optional<std::size_t> index = SelectedProject()) {
        EnterPassword(*index);
    }
}

void TfrmServerInfo::EnterPassword(std::size_t index) {
    // The rule is checked again because both the menu and the double-click lead here.
    if (!PasswordRulesOf(main_, index).AsksOnEnter) {
        return;
    }
    QString password;
    // The confirmation appears only when the query was confirmed and saving succeeded.
    if (QueryPassword(password) && SaveProjectPassword(main_, index, password)) {
        ShowInfo(kPasswordSaved, this);
    }
}

bool TfrmServerInfo::QueryPassword(QString& password) {
    QInputDialog query(this);
    query.setObjectName(QStringLiteral("PasswordQuery"));
    query.setWindowModality(Qt::ApplicationModal);
    // Application-modal and on top, so the query stays above the modal status dialog.
    query.setWindowFlags(query.windowFlags() | Qt::WindowStaysOnTopHint);
    query.setWindowTitle(g_CaptionAsk);
    query.setInputMode(QInputDialog::TextInput);
    query.setTextEchoMode(QLineEdit::Password);
    query.setLabelText(kPasswordPrompt);
    // QInputDialog offers no length setting of its own, so the limit goes on its inner line edit
    // when one is found.
    if (auto* field = query.findChild<QLineEdit*>()) {
        field->setMaxLength(LinkConstants::kMaxPasswordChars);
    }
    if (query.exec() != QDialog::Accepted) {
        return false;
    }
    password = query.textValue();
    return true;
}

void TfrmServerInfo::OnDeletePassword() {
    const std::optional<std::size_t> index = SelectedProject();
    // The rule is checked again because the project's state may have changed since the menu was
    // built.
    if (!index || !PasswordRulesOf(main_, *index).OffersDelete) {
        return;
    }
    if (AskOkCancel(kAskClearPassword, this)) {
        ForgetProjectPassword(main_, *index);
    }
}

void TfrmServerInfo::OnDoubleClick(int row) {
    // A negative row, from a double-click outside any row, does nothing.
    if (row >= 0 && PasswordRulesOf(main_, static_cast<std::size_t>(row)).AsksOnDoubleClick) {
        EnterPassword(static_cast<std::size_t>(row));
    }
}
