/*
 * Builds the display-name edit and the optimisation-level list shared by the device editors, and
 * moves a level between that list and a project's integer field.
 */
#include "manager/ui/uLocalDeviceControls.h"

#include "manager/ui/uDlgControls.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

QLineEdit* AddDisplayName(QWidget* parent, QVBoxLayout* layout) {
    auto* label = new QLabel(QStringLiteral("设备显示名(也是OPC的变量组名,整个工程中不可重复)"), parent);
    QLineEdit* edit = NewEdit(parent, QStringLiteral("edtDispName"), 15);
    label->setBuddy(edit);
    layout->addWidget(label);
    layout->addWidget(edit);
    return edit;
}

QComboBox* AddOptLevel(QWidget* parent, QVBoxLayout* layout) {
    auto* list = new QComboBox(parent);
    list->setObjectName(QStringLiteral("OptLevel"));
    list->addItems({QStringLiteral("0:不优化"), QStringLiteral("1:合并相同的写操作"),
                    QStringLiteral("2:忽略不变的写操作")});
    layout->addWidget(list);
    list->hide();
    return list;
}

void LoadOptLevel(QComboBox* list, std::int32_t level) {
    // With three items, level 2 selects the third item, while 3 or -1 clears the selection.
    // StoreOptLevel treats a cleared selection as no change, so an out-of-range level survives a
    // load and store unchanged.
    list->setCurrentIndex(level >= 0 && level < list->count() ? level : -1);
}

void StoreOptLevel(const QComboBox* list, std::int32_t& level) {
    if (list->currentIndex() >= 0) {
        level = list->currentIndex();
    }
}
