/*
 * Keeps registry-style keys and values for each root in its own text store file, which is read
 * whole on every query and rewritten whole on every change. Parse() turns the file into a vector
 * of keys with their values, and Serialize() writes it back. Modify() wraps load, change and save
 * under a lock file so that writers in different processes do not interleave. A Registry object
 * only remembers which key is open and whether it is read-only; it holds no store between calls.
 * Key and value names match without regard to ASCII case.
 */
#include "platform/Registry.h"

#include "platform/Folders.h"

#include <QFile>
#include <QLockFile>

#include <algorithm>
#include <functional>
#include <vector>

// Store file format (UTF-8, one item per line, like a Windows .reg export):
//   ; comment
//   [Software\QSTOR\ZOR]            key path relative to the root; "[]" is the root itself
//   "Name"="text"                   \\, \", \n and \r escaped inside quotes
//   "Count"=dword:0000002a          32-bit value in hexadecimal
//   @="text"                        the unnamed (default) value
// A line that does not parse is skipped; so are values under a malformed section line.

namespace platform {
namespace {

// isInt picks whether text or dword holds the data; an empty name is the unnamed value, written as
// "@".
struct Value {
    QString name;
    bool isInt = false;
    QString text;
    quint32 dword = 0;
};

struct Key {
    QString path;  // backslash-separated, original spelling
    std::vector<Value> values;
};

using Store = std::vector<Key>;

// How long Modify() waits for another writer's lock file before giving up.
constexpr int kLockTimeoutMs = 10000;

// Lower-cases ASCII letters only: registry names compare without regard to ASCII case.
QString Fold(const QString& s) {
    // Letters outside A–Z, such as accented ones, keep their case and so must match exactly.
    QString out = s;
    for (QChar& c : out) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) {
            c = QChar(c.unicode() + ('a' - 'A'));
        }
    }
    return out;
}

bool SameName(const QString& a, const QString& b) {
    return Fold(a) == Fold(b);
}

QString NormalizeKey(const QString& key) {
    // Empty parts drop out: "\Software\\QSTOR\" becomes "Software\QSTOR", and "" or "\" becomes
    // the root, "".
    return key.split(QLatin1Char('\\'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
}

QString RootName(RegRoot root) {
    switch (root) {
        case RegRoot::LocalMachine:
            return QStringLiteral("HKEY_LOCAL_MACHINE");
        case RegRoot::CurrentUser:
            return QStringLiteral("HKEY_CURRENT_USER");
        case RegRoot::ClassesRoot:
            return QStringLiteral("HKEY_CLASSES_ROOT");
    }
    return QStringLiteral("HKEY_LOCAL_MACHINE");
}

Key* FindKey(Store& store, const QString& path) {
    // Linear scan; the first key whose folded path matches wins.
    const QString folded = Fold(path);
    for (Key& key : store) {
        if (Fold(key.path) == folded) {
            return &key;
        }
    }
    return nullptr;
}

// Finds the key, creating it and every missing parent.
Key& FindOrAddKey(Store& store, const QString& path) {
    // For "A\B\C" this adds "A" and "A\B" when missing, then "A\B\C", so every stored key has its
    // parents stored too. push_back may move the vector, so pointers into the store taken before
    // this call must not be used after it.
    const QStringList parts = path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (qsizetype n = 1; n < parts.size(); ++n) {
        const QString parent = parts.first(n).join(QLatin1Char('\\'));
        if (FindKey(store, parent) == nullptr) {
            store.push_back(Key{parent, {}});
        }
    }
    if (Key* key = FindKey(store, path)) {
        return *key;
    }
    store.push_back(Key{path, {}});
    return store.back();
}

Value* FindValue(Key& key, const QString& name) {
    for (Value& value : key.values) {
        if (SameName(value.name, name)) {
            return &value;
        }
    }
    return nullptr;
}

void SetValue(Key& key, Value value) {
    if (Value* existing = FindValue(key, value.name)) {
        value.name = existing->name;  // the first spelling stays
        *existing = std::move(value);
    } else {
        key.values.push_back(std::move(value));
    }
}

// Reads a quoted text starting at line[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(const QString& line, qsizetype& pos, QString& out) {
    // Fails on an unknown escape, a backslash at the end of the line, or a missing closing quote;
    // out is cleared first.
    if (pos >= line.size() || line[pos] != QLatin1Char('"')) {
        return false;
    }
    out.clear();
    for (++pos; pos < line.size(); ++pos) {
        const QChar c = line[pos];
        if (c == QLatin1Char('"')) {
            ++pos;
            return true;
        }
        if (c != QLatin1Char('\\')) {
            out += c;
            continue;
        }
        if (++pos >= line.size()) {
            return false;
        }
        switch (line[pos].unicode()) {
            case '\\':
                out += QLatin1Char('\\');
                break;
            case '"':
                out += QLatin1Char('"');
                break;
            case 'n':
                out += QLatin1Char('\n');
                break;
            case 'r':
                out += QLatin1Char('\r');
                break;
            default:
                return false;
        }
    }
    return false;
}

QString Quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        // Escapes exactly the four characters that ParseQuoted() decodes, so a text comes back
        // unchanged after a write and a read.
        switch (c.unicode()) {
            case '\\':
                out += QStringLiteral("\\\\");
                break;
            case '"':
                out += QStringLiteral("\\\"");
                break;
            case '\n':
                out += QStringLiteral("\\n");
                break;
            case '\r':
                out += QStringLiteral("\\r");
                break;
            default:
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

bool ParseValueLine(const QString& line, Value& value) {
    qsizetype pos = 0;
    // "@" carries no quotes and names the unnamed value.
    if (line.startsWith(QLatin1Char('@'))) {
        value.name.clear();
        pos = 1;
    } else if (!ParseQuoted(line, pos, value.name)) {
        return false;
    }
    if (pos >= line.size() || line[pos] != QLatin1Char('=')) {
        return false;
    }
    ++pos;
    if (pos < line.size() && line[pos] == QLatin1Char('"')) {
        value.isInt = false;
        // Nothing may follow the closing quote of a text value.
        return ParseQuoted(line, pos, value.text) && pos == line.size();
    }
    const QString dwordTag = QStringLiteral("dword:");
    if (line.mid(pos, dwordTag.size()).compare(dwordTag, Qt::CaseInsensitive) != 0) {
        return false;
    }
    const QString hex = line.mid(pos + dwordTag.size());
    // At most eight hex digits keep the value within 32 bits; "dword:0000002a" gives 42.
    if (hex.isEmpty() || hex.size() > 8) {
        return false;
    }
    bool ok = false;
    value.dword = hex.toUInt(&ok, 16);
    value.isInt = true;
    // toUInt accepts a leading sign, which the format does not allow, so a sign is refused here.
    return ok && !hex.startsWith(QLatin1Char('+')) && !hex.startsWith(QLatin1Char('-'));
}

Store Parse(const QByteArray& bytes) {
    Store store;
    Key* current = nullptr;
    // Lines are trimmed, so indentation and a "\r" before the newline do not matter.
    for (const QByteArray& raw : bytes.split('\n')) {
        QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            // A section line that does not end in "]" leaves no current key, so its values are
            // skipped until the next good section line.
            current = nullptr;
            if (line.endsWith(QLatin1Char(']'))) {
                // A section seen twice merges into one key; a value seen twice keeps its last data
                // under its first spelling.
                current = &FindOrAddKey(store, NormalizeKey(line.mid(1, line.size() - 2)));
            }
            continue;
        }
        Value value;
        if (current != nullptr && ParseValueLine(line, value)) {
            SetValue(*current, std::move(value));
        }
    }
    return store;
}

QByteArray Serialize(const Store& store, RegRoot root) {
    QString out = QStringLiteral("; VekOpc registry store: %1\n").arg(RootName(root));
    for (const Key& key : store) {
        // The root key has an empty path and prints as "[]".
        out += QStringLiteral("\n[%1]\n").arg(key.path);
        for (const Value& value : key.values) {
            out += value.name.isEmpty() ? QStringLiteral("@") : Quoted(value.name);
            out += QLatin1Char('=');
            // Integers are padded to eight hex digits, so 42 is written as "0000002a", which
            // ParseValueLine() reads back.
            out += value.isInt ? QStringLiteral("dword:%1").arg(value.dword, 8, 16, QLatin1Char('0'))
                               : Quoted(value.text);
            out += QLatin1Char('\n');
        }
    }
    return out.toUtf8();
}

Store Load(RegRoot root) {
    QFile file(Registry::StorePath(root));
    // A missing or unreadable store reads as empty, with no keys.
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return Parse(file.readAll());
}

// Reads, changes and rewrites the store under its lock file. change returns false to leave the
// store untouched; that is also the result.
bool Modify(RegRoot root, const std::function<bool(Store&)>& change) {
    const QString path = Registry::StorePath(root);
    // The folder must exist before the lock file can be placed beside the store.
    if (!MakePrivatePath(RegistryDir())) {
        return false;
    }
    QLockFile lock(path + QStringLiteral(".lock"));
    // Waits up to ten seconds; if the lock is still held then, the change fails and the store is
    // not touched.
    if (!lock.tryLock(kLockTimeoutMs)) {
        return false;
    }
    Store store = Load(root);
    if (!change(store)) {
        return false;
    }
    // Saved passwords live in the stores: the owner's alone.
    return SavePrivateFile(path, Serialize(store, root));
}

bool IsBelow(const QString& path, const QString& ancestor) {
    // Every non-empty path lies below the root, "". For other ancestors the added backslash keeps
    // "AB" from counting as below "A".
    return ancestor.isEmpty() ? !path.isEmpty() : Fold(path).startsWith(Fold(ancestor) + QLatin1Char('\\'));
}

}  // namespace

Registry::Registry(RegRoot root) : root_(root) {}

QString Registry::StorePath(RegRoot root) {
    return RegistryDir() + QLatin1Char('/') + RootName(root) + QStringLiteral(".reg");
}

bool Registry::OpenKey(const QString& key, bool canCreate) {
    const QString path = NormalizeKey(key);
    // The existence check and the creation are separate loads. FindOrAddKey() inside Modify()
    // finds a key that another process created in between, so no key is duplicated.
    if (!KeyExists(path)) {
        if (!canCreate || !Modify(root_, [&](Store& store) {
                FindOrAddKey(store, path);
                return true;
            })) {
            return false;
        }
    }
    key_ = path;
    open_ = true;
    // Opening for writing clears a read-only mode left by an earlier OpenKeyReadOnly().
    readOnly_ = false;
    return true;
}

bool Registry::OpenKeyReadOnly(const QString& key) {
    const QString path = NormalizeKey(key);
    if (!KeyExists(path)) {
        return false;
    }
    key_ = path;
    open_ = true;
    readOnly_ = true;
    return true;
}

void Registry::CloseKey() {
    key_.clear();
    open_ = false;
    readOnly_ = false;
}

bool Registry::KeyExists(const QString& key) const {
    const QString path = NormalizeKey(key);
    Store store = Load(root_);
    // The root, an empty path, always exists, even in an empty store.
    return path.isEmpty() || FindKey(store, path) != nullptr;
}

bool Registry::DeleteKey(const QString& key) {
    const QString path = NormalizeKey(key);
    // The root itself cannot be deleted.
    if (path.isEmpty()) {
        return false;
    }
    return Modify(root_, [&](Store& store) {
        const auto first = std::remove_if(store.begin(), store.end(), [&](const Key& k) {
            // The key and its whole subtree are removed; when nothing matches, the result is false
            // and the file is not rewritten.
            return SameName(k.path, path) || IsBelow(k.path, path);
        });
        const bool found = first != store.end();
        store.erase(first, store.end());
        return found;
    });
}

bool Registry::ValueExists(const QString& name) const {
    if (!open_) {
        return false;
    }
    // Each read loads the file anew, so it sees what other processes have written since the last
    // read.
    Store store = Load(root_);
    Key* key = FindKey(store, key_);
    return key != nullptr && FindValue(*key, name) != nullptr;
}

std::optional<QString> Registry::ReadString(const QString& name) const {
    if (!open_) {
        return std::nullopt;
    }
    Store store = Load(root_);
    Key* key = FindKey(store, key_);
    Value* value = key != nullptr ? FindValue(*key, name) : nullptr;
    if (value == nullptr || value->isInt) {
        return std::nullopt;
    }
    return value->text;
}

std::optional<int> Registry::ReadInteger(const QString& name) const {
    if (!open_) {
        return std::nullopt;
    }
    Store store = Load(root_);
    Key* key = FindKey(store, key_);
    Value* value = key != nullptr ? FindValue(*key, name) : nullptr;
    if (value == nullptr || !value->isInt) {
        return std::nullopt;
    }
    // The stored 32 bits come back as a signed int, so dword:ffffffff reads as -1.
    return static_cast<int>(value->dword);
}

bool Registry::WriteString(const QString& name, const QString& value) {
    if (!open_ || readOnly_) {
        return false;
    }
    return Modify(root_, [&](Store& store) {
        Key* key = FindKey(store, key_);
        // If another writer deleted the key after OpenKey(), the write fails rather than
        // recreating it; only the root, with its empty path, is added when absent.
        if (key == nullptr && !key_.isEmpty()) {
            return false;  // deleted since it was opened
        }
        SetValue(key != nullptr ? *key : FindOrAddKey(store, key_), Value{name, false, value, 0});
        return true;
    });
}

bool Registry::WriteInteger(const QString& name, int value) {
    if (!open_ || readOnly_) {
        return false;
    }
    return Modify(root_, [&](Store& store) {
        Key* key = FindKey(store, key_);
        if (key == nullptr && !key_.isEmpty()) {
            return false;
        }
        SetValue(key != nullptr ? *key : FindOrAddKey(store, key_),
                 Value{name, true, QString(), static_cast<quint32>(value)});
        return true;
    });
}

bool Registry::DeleteValue(const QString& name) {
    if (!open_ || readOnly_) {
        return false;
    }
    // A missing key or value makes the change return false, so the file is not rewritten.
    return Modify(root_, [&](Store& store) {
        Key* key = FindKey(store, key_);
        if (key == nullptr) {
            return false;
        }
        const auto it = std::find_if(key->values.begin(), key->values.end(),
                                     [&](const Value& v) { return SameName(v.name, name); });
        if (it == key->values.end()) {
            return false;
        }
        key->values.erase(it);
        return true;
    });
}

QStringList Registry::ValueNames() const {
    QStringList names;
    if (!open_) {
        return names;
    }
    Store store = Load(root_);
    if (Key* key = FindKey(store, key_)) {
        for (const Value& value : key->values) {
            // The unnamed value appears as an empty string.
            names << value.name;
        }
    }
    return names;
}

QStringList Registry::SubKeyNames() const {
    QStringList names;
    if (!open_) {
        return names;
    }
    // Skips the open key's path and its backslash, for example 2 characters for key "A".
    const qsizetype prefix = key_.isEmpty() ? 0 : key_.size() + 1;
    for (const Key& key : Load(root_)) {
        // Only direct children count: for key "A", "A\B" yields "B", but "A\B\C" has another
        // backslash after the prefix and is skipped.
        if (IsBelow(key.path, key_) && key.path.indexOf(QLatin1Char('\\'), prefix) < 0) {
            names << key.path.mid(prefix);
        }
    }
    return names;
}

// A one-shot read that returns fallback when the key is missing, the value is missing, or the
// value holds an integer.
QString RegReadString(RegRoot root, const QString& key, const QString& name, const QString& fallback) {
    Registry reg(root);
    if (!reg.OpenKeyReadOnly(key)) {
        return fallback;
    }
    return reg.ReadString(name).value_or(fallback);
}

}  // namespace platform
