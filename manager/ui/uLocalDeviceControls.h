#pragma once

// Controls the serial and LAN device editors share: the display name and the optimisation level.

#include <cstdint>

class QComboBox;
class QLineEdit;
class QVBoxLayout;
class QWidget;

// The display name's label and edit (at most 15 characters), appended to layout.
QLineEdit* AddDisplayName(QWidget* parent, QVBoxLayout* layout);
// The optimisation level list, appended to layout and hidden.
QComboBox* AddOptLevel(QWidget* parent, QVBoxLayout* layout);
// Selects the level's item (none when the level has no item).
void LoadOptLevel(QComboBox* list, std::int32_t level);
// Stores the selected item's level; a list without a selection leaves the level as it is.
void StoreOptLevel(const QComboBox* list, std::int32_t& level);
