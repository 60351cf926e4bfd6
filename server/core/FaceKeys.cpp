/*
 * Turns a list of device or variable names into keys that are unique within that list. A name
 * stays plain where it may; otherwise it gets '~' and its 1-based position. DeviceKeys and
 * VariableKeys decide which names may stay plain, and Resolve then repeats until no plain key
 * equals any other key.
 */
#include "server/core/FaceKeys.h"

#include <QHash>
#include <QSet>

namespace {

QString Positioned(const QString& name, std::size_t index) {
    // Index 0 of "Temp" gives "Temp~1"; an empty name gives "~1".
    return name + QLatin1Char('~') + QString::number(index + 1);
}

// The names as keys where `plain` allows, positioned otherwise; a plain key that equals another
// key becomes positioned too. Positioned keys differ from each other: what follows their last '~'
// is the position.
std::vector<QString> Resolve(const std::vector<QString>& names, std::vector<bool> plain) {
    std::vector<QString> keys(names.size());
    // A plain key can equal another name's positioned form, so passes repeat. E.g. device names
    // "A~2", "A", "A" give "A~2" twice in the first pass; the plain one becomes "A~2~1". Each
    // repeat demotes at least one key.
    for (bool changed = true; changed;) {
        changed = false;
        QHash<QString, int> uses;
        for (std::size_t i = 0; i < names.size(); ++i) {
            keys[i] = plain[i] ? names[i] : Positioned(names[i], i);
            ++uses[keys[i]];
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Only plain keys are demoted, because positioned keys already differ in their
            // position.
            if (plain[i] && uses.value(keys[i]) > 1) {
                plain[i] = false;
                changed = true;
            }
        }
    }
    return keys;
}

}  // namespace

std::vector<QString> DeviceKeys(const std::vector<QString>& names) {
    QHash<QString, int> uses;
    for (const QString& name : names) {
        ++uses[name];
    }
    std::vector<bool> plain(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Every device whose name repeats is positioned, the first one included.
        plain[i] = !names[i].isEmpty() && uses.value(names[i]) == 1;
    }
    return Resolve(names, std::move(plain));
}

std::vector<QString> VariableKeys(const std::vector<QString>& names, QStringList* duplicated) {
    QSet<QString> seen;
    QSet<QString> reported;
    std::vector<bool> plain(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const QString& name = names[i];
        // The first variable of a name keeps it plain; only later ones are positioned.
        plain[i] = !name.isEmpty() && !seen.contains(name);
        if (!name.isEmpty() && seen.contains(name) && !reported.contains(name)) {
            reported.insert(name);
            if (duplicated != nullptr) {
                duplicated->append(name);
            }
        }
        seen.insert(name);
    }
    return Resolve(names, std::move(plain));
}
