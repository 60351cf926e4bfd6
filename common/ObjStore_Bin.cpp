// Binary archive: a 16-byte header, a node directory and one 8-byte-aligned record per node,
// read in place from the loaded image.

#include "common/ObjStore.h"

#include "platform/Folders.h"

#include <QFile>
#include <QtEndian>

#include <cstring>

namespace {

// Name given to the root node when writing; reading never checks it.
const QString kRootName = QStringLiteral("BIN_OBJ_STORE");
// Six words at the start of each record: length, parent number, own number, child count, value
// count, name length in code units.
constexpr std::uint32_t kRecordHeader = 24;
// Nodes with more children than this get a name index on first lookup.
constexpr std::uint32_t kIndexedChildren = 8;

void PutU32(QByteArray& out, std::uint32_t value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// Overwrites four bytes in place; `out` must already reach offset + 4.
void PutU32At(QByteArray& out, qsizetype offset, std::uint32_t value) {
    qToLittleEndian(value, out.data() + offset);
}

// Appends UTF-16LE code units and a zero terminator, so "ab" takes 6 bytes.
void PutText(QByteArray& out, const QString& text) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    out.append(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
#else
    for (QChar c : text) {
        char bytes[2];
        qToLittleEndian(c.unicode(), bytes);
        out.append(bytes, 2);
    }
#endif
    out.append(2, '\0');
}

// Int and real data have fixed sizes; any other tag is sized as terminated text, matching how
// AppendRecord writes it.
std::uint32_t DatumSize(const TObsValue& v) {
    switch (v.m_type) {
        case ovtInt:
            return 4;
        case ovtReal:
            return 8;
        default:
            return 2 * (static_cast<std::uint32_t>(v.m_text.size()) + 1);
    }
}

// Header, 4 bytes per child number, 12 per value-table entry, the terminated name, then each
// terminated key and datum, rounded up to a multiple of 8. Name "ab" with one int value keyed "x":
// 24 + 12 + 6 + 4 + 4 = 50, padded to 56.
std::uint32_t RecordLength(const TObsBinNode& node) {
    std::uint64_t len = kRecordHeader + 4 * node.m_children.size() + 12 * node.m_values.size() +
                        2 * (static_cast<std::uint64_t>(node.m_name.size()) + 1);
    for (const TObsValue& v : node.m_values) {
        len += 2 * (static_cast<std::uint64_t>(v.m_key.size()) + 1) + DatumSize(v);
    }
    return static_cast<std::uint32_t>((len + 7) & ~std::uint64_t{7});
}

}  // namespace

CQmObjArBin::CQmObjArBin() = default;
CQmObjArBin::~CQmObjArBin() = default;

// --- writing ------------------------------------------------------------------------------------

bool CQmObjArBin::Open(const QString& fileName, bool isStore) {
    // Writing starts a fresh tree: the root is number 1 and BeginObject numbers later nodes from 2
    // in creation order.
    m_fileName = fileName;
    if (isStore) {
        m_isStore = true;
        m_isOpen = true;
        m_root = TObsBinNode{};
        m_root.m_name = kRootName;
        m_root.m_number = 1;
        m_nodeCounter = 1;
        m_allNodes.clear();
        m_curNode = &m_root;
        return true;
    }
    // Reading loads the whole file into memory and leaves every check to OpenBytes.
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        SetFault(QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
        return false;
    }
    QByteArray bytes(file.size(), Qt::Uninitialized);
    if (file.read(bytes.data(), bytes.size()) != bytes.size()) {
        SetFault(QStringLiteral("cannot read %1: %2").arg(fileName, file.errorString()));
        return false;
    }
    return OpenBytes(bytes);
}

void CQmObjArBin::BeginObject(const QString& name) {
    if (m_isStore) {
        auto node = std::make_unique<TObsBinNode>();
        node->m_name = name;
        node->m_parent = m_curNode;
        // Numbers follow creation order, which is also the order of m_allNodes; BuildFile writes
        // the directory from that.
        node->m_number = ++m_nodeCounter;
        // The parent holds a plain pointer; m_allNodes owns the node until Close or the next Open.
        m_curNode->m_children.push_back(node.get());
        m_curNode = node.get();
        m_allNodes.push_back(std::move(node));
        return;
    }
    // The current view is pushed even when nothing is loaded or the child is missing, so every
    // EndObject pops a matching entry.
    m_viewStack.push_back(m_curView);
    if (m_views.empty()) {
        return;
    }
    const int child = FirstChildNamed(m_curView, name);
    if (child >= 0) {
        m_curView = child;
        return;
    }
    // On a missing child the current view stays on the parent until the matching EndObject.
    SetFault(QStringLiteral("node \"%1\" has no child \"%2\"").arg(NodeName(m_curView), name));
}

void CQmObjArBin::EndObject() {
    if (m_isStore) {
        // Only the root has no parent, so an EndObject without a matching BeginObject is reported
        // and ignored.
        if (m_curNode->m_parent == nullptr) {
            ConsistencyFailure("m_curNode->m_parent");
            return;
        }
        m_curNode = m_curNode->m_parent;
        return;
    }
    if (m_viewStack.empty()) {
        ConsistencyFailure("!m_viewStack.empty()");
        return;
    }
    m_curView = m_viewStack.back();
    m_viewStack.pop_back();
}

// Values keep writing order and duplicate keys are kept; reading finds the first of a key.
TObsValue& CQmObjArBin::AppendValue(const QString& key, std::int32_t type) {
    TObsValue& v = m_curNode->m_values.emplace_back();
    v.m_key = key;
    v.m_type = type;
    return v;
}

// A write on an archive opened for reading is reported and dropped.
void CQmObjArBin::WriteInt(const QString& key, std::int32_t value) {
    if (!m_isStore) {
        ConsistencyFailure("m_isStore");
        return;
    }
    AppendValue(key, ovtInt).m_int = value;
}

void CQmObjArBin::WriteDouble(const QString& key, double value) {
    if (!m_isStore) {
        ConsistencyFailure("m_isStore");
        return;
    }
    AppendValue(key, ovtReal).m_real = value;
}

void CQmObjArBin::WriteString(const QString& key, const QString& value) {
    if (!m_isStore) {
        ConsistencyFailure("m_isStore");
        return;
    }
    AppendValue(key, ovtText).m_text = value;
}

// Writes header, child numbers, a 12-byte entry per value (key offset, datum offset, type; offsets
// from the record start), the name, then each key and datum, then zero padding up to `length`.
void CQmObjArBin::AppendRecord(const TObsBinNode& node, QByteArray& image) const {
    const std::uint32_t length = RecordLength(node);
    const qsizetype start = image.size();
    image.reserve(start + length);
    PutU32(image, length);
    PutU32(image, node.m_parent != nullptr ? static_cast<std::uint32_t>(node.m_parent->m_number) : 0);
    PutU32(image, static_cast<std::uint32_t>(node.m_number));
    PutU32(image, static_cast<std::uint32_t>(node.m_children.size()));
    PutU32(image, static_cast<std::uint32_t>(node.m_values.size()));
    PutU32(image, static_cast<std::uint32_t>(node.m_name.size()));
    for (const TObsBinNode* child : node.m_children) {
        PutU32(image, static_cast<std::uint32_t>(child->m_number));
    }
    const qsizetype table = image.size();
    // The table is zero-filled first and patched as each key and datum is placed, because their
    // offsets are only known then.
    image.append(12 * static_cast<qsizetype>(node.m_values.size()), '\0');
    PutText(image, node.m_name);
    qsizetype entry = table;
    for (const TObsValue& v : node.m_values) {
        PutU32At(image, entry, static_cast<std::uint32_t>(image.size() - start));
        PutText(image, v.m_key);
        PutU32At(image, entry + 4, static_cast<std::uint32_t>(image.size() - start));
        switch (v.m_type) {
            case ovtInt:
                PutU32(image, static_cast<std::uint32_t>(v.m_int));
                break;
            case ovtReal: {
                char bytes[8];
                qToLittleEndian(v.m_real, bytes);
                image.append(bytes, 8);
                break;
            }
            default:
                PutText(image, v.m_text);
                break;
        }
        PutU32At(image, entry + 8, static_cast<std::uint32_t>(v.m_type));
        entry += 12;
    }
    // `length` comes from RecordLength over the same fields, so the padding count is between 0 and
    // 7.
    image.append(start + length - image.size(), '\0');
}

// The file is a 16-byte header (magic, total size, then zeros) followed by the image: a node
// count, one record offset per node number, then the records; directory offsets count from the
// image start.
QByteArray CQmObjArBin::BuildFile() const {
    const std::uint32_t count = static_cast<std::uint32_t>(m_nodeCounter);
    QByteArray file;
    // Directory entry n sits at header + 4n, entry 0 holding the count; with 3 nodes the first
    // record starts at image offset 16.
    file.append(kHeaderSize + 4 * (static_cast<qsizetype>(count) + 1), '\0');
    PutU32At(file, kHeaderSize, count);
    auto place = [&](const TObsBinNode& node) {
        PutU32At(file, kHeaderSize + 4 * node.m_number,
                 static_cast<std::uint32_t>(file.size() - kHeaderSize));
        AppendRecord(node, file);
    };
    // Records follow in node-number order because m_allNodes is in creation order.
    place(m_root);
    for (const auto& node : m_allNodes) {
        place(*node);
    }
    // Magic and size go in last, once the final length is known.
    PutU32At(file, 0, kMagic);
    PutU32At(file, 4, static_cast<std::uint32_t>(file.size()));
    return file;
}

bool CQmObjArBin::Close() {
    bool ok = true;
    if (m_isStore && m_isOpen) {
        // The configuration holds passwords: owner-only.
        QString error;
        // Only an archive opened for writing saves; closing a read archive just drops its state.
        ok = platform::SavePrivateFile(m_fileName, BuildFile(), &error);
        if (!ok) {
            SetFault(QStringLiteral("cannot write %1: %2").arg(m_fileName, error));
        }
        // The written tree is discarded whether or not saving succeeded; the fault keeps the
        // reason.
        m_allNodes.clear();
        m_root = TObsBinNode{};
        m_curNode = nullptr;
    }
    m_isOpen = false;
    m_file.clear();
    m_imageSize = 0;
    m_views.clear();
    m_childIndex.clear();
    m_viewStack.clear();
    return ok;
}

// --- reading ------------------------------------------------------------------------------------

bool CQmObjArBin::OpenBytes(const QByteArray& file) {
    m_isStore = false;
    m_isOpen = true;
    // The file must hold at least one byte after the header.
    if (file.size() <= kHeaderSize) {
        SetFault(QStringLiteral("binary archive too short (%1 bytes)").arg(file.size()));
        return false;
    }
    const auto magic = qFromLittleEndian<std::uint32_t>(file.constData());
    const auto size = qFromLittleEndian<std::uint32_t>(file.constData() + 4);
    if (magic != kMagic) {
        SetFault(QStringLiteral("not a binary archive (wrong magic)"));
        return false;
    }
    // A file whose size field differs from its real length, such as a truncated one, is rejected.
    if (size != static_cast<std::uint64_t>(file.size())) {
        SetFault(QStringLiteral("binary archive size field %1 differs from the file size %2")
                     .arg(size)
                     .arg(file.size()));
        return false;
    }
    m_file = file;  // shared, not copied; the image is read in place after the header
    m_imageSize = static_cast<std::uint64_t>(file.size()) - kHeaderSize;
    // On failure the image and views are cleared, so later reads find no views and return their
    // defaults.
    if (!ValidateImage()) {
        m_file.clear();
        m_imageSize = 0;
        m_views.clear();
        return false;
    }
    m_curView = 0;
    m_lastHit = -1;
    return true;
}

bool CQmObjArBin::ValidateImage() {
    const std::uint64_t imageSize = m_imageSize;
    if (imageSize < 4) {
        SetFault(QStringLiteral("binary archive has no node directory"));
        return false;
    }
    const std::uint32_t count = U32At(0);
    // The count must be at least 1 and the directory of count + 1 words must fit; 2 nodes need 12
    // bytes.
    if (count == 0 || 4 * (static_cast<std::uint64_t>(count) + 1) > imageSize) {
        SetFault(QStringLiteral("node directory of %1 entries does not fit the image").arg(count));
        return false;
    }
    // Views are sized before the records are checked, since ValidateRecord tests node numbers
    // against this count.
    m_views.assign(count, TObsBinNodeRead{});
    for (std::uint32_t k = 1; k <= count; ++k) {
        if (!ValidateRecord(k, U32At(4 * k))) {
            return false;
        }
    }
    // The nodes form a tree: every listed child names its lister as parent and is listed once.
    std::vector<bool> listed(count, false);
    for (std::uint32_t k = 1; k <= count; ++k) {
        for (int child : NodeChildren(static_cast<int>(k - 1))) {
            const std::uint32_t parent = U32At(m_views[static_cast<std::size_t>(child)].m_record + 4);
            // A listed child whose own parent field names another node, or that a second node also
            // lists, fails the load.
            if (parent != k || listed[static_cast<std::size_t>(child)]) {
                SetFault(QStringLiteral("node %1 is not a child of node %2").arg(child + 1).arg(k));
                return false;
            }
            listed[static_cast<std::size_t>(child)] = true;
        }
    }
    return true;
}

bool CQmObjArBin::ValidateRecord(std::uint32_t number, std::uint32_t offset) {
    const std::uint64_t imageSize = m_imageSize;
    auto reject = [&](const QString& what) {
        SetFault(QStringLiteral("node record %1 at offset %2: %3").arg(number).arg(offset).arg(what));
        return false;
    };
    // The record header must fit before any of its words are read.
    if (offset + std::uint64_t{kRecordHeader} > imageSize) {
        return reject(QStringLiteral("outside the image"));
    }
    const std::uint32_t length = U32At(offset);
    // Sums run in 64 bits so an offset near the top of the 32-bit range cannot wrap past the
    // check.
    const std::uint64_t end = std::uint64_t{offset} + length;
    if (length < kRecordHeader || end > imageSize) {
        return reject(QStringLiteral("length %1 does not fit").arg(length));
    }
    const std::uint32_t parent = U32At(offset + 4);
    const std::uint32_t self = U32At(offset + 8);
    const std::uint64_t childCount = U32At(offset + 12);
    const std::uint64_t valueCount = U32At(offset + 16);
    const std::uint64_t nameLength = U32At(offset + 20);
    const std::uint32_t count = static_cast<std::uint32_t>(m_views.size());
    // The record must carry the number of its directory slot, a parent in range other than itself,
    // and parent 0 exactly when it is node 1.
    if (self != number || parent > count || parent == number || (number == 1) != (parent == 0)) {
        return reject(QStringLiteral("wrong node or parent number"));
    }
    const std::uint64_t tableStart = kRecordHeader + 4 * childCount;
    const std::uint64_t textStart = tableStart + 12 * valueCount;
    // Counts are widened to 64 bits, so huge child or value counts fail here instead of wrapping.
    if (textStart + 2 * (nameLength + 1) > length) {
        return reject(QStringLiteral("%1 children and %2 values do not fit").arg(childCount).arg(valueCount));
    }
    for (std::uint64_t i = 0; i < childCount; ++i) {
        const std::uint32_t child = U32At(offset + kRecordHeader + static_cast<std::uint32_t>(4 * i));
        // Child numbers run from 2 to count; the root can never be listed as a child.
        if (child < 2 || child > count) {
            return reject(QStringLiteral("child number %1 out of range").arg(child));
        }
    }
    const char* rec = Image() + offset;
    auto unitAt = [&](std::uint64_t pos) { return qFromLittleEndian<std::uint16_t>(rec + pos); };
    // The name's terminator must sit exactly at nameLength, so NameAt's view of nameLength units
    // is the whole name.
    if (unitAt(textStart + 2 * nameLength) != 0) {
        return reject(QStringLiteral("node name not terminated"));
    }
    // A text at pos must end with a zero code unit inside the record.
    auto terminated = [&](std::uint64_t pos) {
        // Scans whole code units from `pos` up to `length`; a start at or past `length` finds
        // nothing and fails.
        for (; pos + 2 <= length; pos += 2) {
            if (unitAt(pos) == 0) {
                return true;
            }
        }
        return false;
    };
    for (std::uint64_t i = 0; i < valueCount; ++i) {
        const std::uint64_t entry = tableStart + 12 * i;
        const std::uint32_t keyOffset = U32At(offset + static_cast<std::uint32_t>(entry));
        const std::uint32_t datumOffset = U32At(offset + static_cast<std::uint32_t>(entry) + 4);
        const auto type = static_cast<std::int32_t>(U32At(offset + static_cast<std::uint32_t>(entry) + 8));
        if (!terminated(keyOffset)) {
            return reject(QStringLiteral("key %1 outside the record or not terminated").arg(i));
        }
        bool datumOk = true;
        switch (type) {
            case ovtText:
                datumOk = terminated(datumOffset);
                break;
            case ovtInt:
                // Fixed-size data only need to fit inside the record.
                datumOk = std::uint64_t{datumOffset} + 4 <= length;
                break;
            case ovtReal:
                datumOk = std::uint64_t{datumOffset} + 8 <= length;
                break;
            default:  // unknown tags are never read
                break;
        }
        if (!datumOk) {
            return reject(QStringLiteral("datum of value %1 outside the record").arg(i));
        }
    }
    // Stored offsets are from the image start, so later reads need no record-relative arithmetic.
    m_views[number - 1] = TObsBinNodeRead{offset, offset + static_cast<std::uint32_t>(tableStart),
                                          offset + static_cast<std::uint32_t>(textStart)};
    return true;
}

// Relies on ValidateRecord having found a terminator inside the record for every text it points
// to.
QString CQmObjArBin::TextAt(std::uint32_t offset) const {
    const char* start = Image() + offset;
    qsizetype units = 0;
    while (qFromLittleEndian<std::uint16_t>(start + 2 * units) != 0) {
        ++units;
    }
    QString text(units, Qt::Uninitialized);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    std::memcpy(text.data(), start, static_cast<size_t>(units) * 2);
#else
    for (qsizetype i = 0; i < units; ++i) {
        text[i] = QChar(qFromLittleEndian<std::uint16_t>(start + 2 * i));
    }
#endif
    return text;
}

QString CQmObjArBin::NodeName(int index) const {
    return TextAt(m_views[index].m_text);
}

QStringView CQmObjArBin::NameAt(int index) const {
    // Compiled only on little-endian hosts, since the image's UTF-16LE is viewed in place as
    // char16_t.
    static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN);
    const TObsBinNodeRead& view = m_views[static_cast<std::size_t>(index)];
    // The view points into m_file and stays valid only while the image is loaded.
    return QStringView(reinterpret_cast<const char16_t*>(Image() + view.m_text),
                       static_cast<qsizetype>(U32At(view.m_record + 20)));
}

int CQmObjArBin::FirstChildNamed(int index, const QString& name) {
    // The first child of a name wins. Few children are searched in order; more are indexed by
    // name on the first lookup.
    const std::uint32_t list = m_views[static_cast<std::size_t>(index)].m_record + kRecordHeader;
    const std::uint32_t childCount = U32At(m_views[static_cast<std::size_t>(index)].m_record + 12);
    auto childAt = [&](std::size_t i) {
        // Child numbers start at 1, views at 0, hence the minus one.
        return static_cast<int>(U32At(list + 4 * static_cast<std::uint32_t>(i))) - 1;
    };
    auto nameAt = [&](std::size_t i) { return NameAt(childAt(i)); };
    if (childCount <= kIndexedChildren) {
        for (std::uint32_t i = 0; i < childCount; ++i) {
            if (ObsSameText(nameAt(i), name)) {
                return childAt(i);
            }
        }
        return -1;
    }
    // The index table is sized lazily and rebuilt when the node count no longer matches, as after
    // a new load.
    if (m_childIndex.size() != m_views.size()) {
        m_childIndex.clear();
        m_childIndex.resize(m_views.size());
    }
    std::unique_ptr<ObsNameIndex>& children = m_childIndex[static_cast<std::size_t>(index)];
    if (!children) {
        children = std::make_unique<ObsNameIndex>();
        // Built once per node from names read in place; later lookups on this node reuse it.
        children->Build(childCount, nameAt);
    }
    const int found = children->Find(name, nameAt);
    return found < 0 ? -1 : childAt(static_cast<std::size_t>(found));
}

// Compares the key against the image in place, without building a QString; the first code unit is
// tested first to reject most entries cheaply.
int CQmObjArBin::FindValue(const QString& key) {
    const TObsBinNodeRead& view = m_views[m_curView];
    const int valueCount = static_cast<int>(U32At(view.m_record + 16));
    auto keyMatches = [&](int i) {
        const char* text = Image() + view.m_record + U32At(view.m_valueTable + 12 * i);
        const char16_t* k = reinterpret_cast<const char16_t*>(key.constData());
        if (qFromLittleEndian<std::uint16_t>(text) != (key.isEmpty() ? 0 : k[0])) {
            return false;
        }
        for (qsizetype u = 0; u < key.size(); ++u) {
            if (qFromLittleEndian<std::uint16_t>(text + 2 * u) != k[u]) {
                return false;
            }
        }
        return qFromLittleEndian<std::uint16_t>(text + 2 * key.size()) == 0;
    };
    // Reads in writing order hit the entry after the last one found.
    ++m_lastHit;
    // Reading a, b, c in order: a is found at 0 by the scan, then b is guessed at 1 and matches
    // without a scan. A wrong guess only costs one comparison before the scan.
    if (m_lastHit > 0 && m_lastHit < valueCount && keyMatches(m_lastHit)) {
        return m_lastHit;
    }
    for (int i = 0; i < valueCount; ++i) {
        if (keyMatches(i)) {
            m_lastHit = i;
            return i;
        }
    }
    // After a miss the next guess is 1, whose guard fails, so the lookup after a miss always
    // scans.
    m_lastHit = -1;
    return -1;
}

// Writing mode is reported; with nothing loaded the caller just falls back to its default.
bool CQmObjArBin::CheckReading(const char*) {
    if (m_isStore) {
        ConsistencyFailure("!m_isStore");
        return false;
    }
    return !m_views.empty();
}

std::int32_t CQmObjArBin::ReadInt(const QString& key, std::int32_t def) {
    if (!CheckReading("ReadInt")) {
        return def;
    }
    const int i = FindValue(key);
    if (i < 0) {
        return def;
    }
    const TObsBinNodeRead& view = m_views[m_curView];
    const auto type = static_cast<std::int32_t>(U32At(view.m_valueTable + 12 * i + 8));
    const std::uint32_t datum = view.m_record + U32At(view.m_valueTable + 12 * i + 4);
    if (type == ovtInt) {
        // Stored ints come back directly and text is parsed base 10 after trimming; a stored real
        // yields `def`.
        return static_cast<std::int32_t>(U32At(datum));
    }
    if (type == ovtText) {
        bool ok = false;
        const int value = TextAt(datum).trimmed().toInt(&ok, 10);
        return ok ? value : def;
    }
    return def;
}

double CQmObjArBin::ReadDouble(const QString& key, double def) {
    if (!CheckReading("ReadDouble")) {
        return def;
    }
    const int i = FindValue(key);
    if (i < 0) {
        return def;
    }
    const TObsBinNodeRead& view = m_views[m_curView];
    const auto type = static_cast<std::int32_t>(U32At(view.m_valueTable + 12 * i + 8));
    const std::uint32_t datum = view.m_record + U32At(view.m_valueTable + 12 * i + 4);
    switch (type) {
        case ovtReal:
            // Reals come back directly, ints widen, and text goes through the locale parser;
            // unknown tags yield `def`.
            return qFromLittleEndian<double>(Image() + datum);
        case ovtInt:
            return static_cast<std::int32_t>(U32At(datum));
        case ovtText: {
            double value = def;
            return ObjStoreText::ToDouble(TextAt(datum), value) ? value : def;
        }
        default:
            return def;
    }
}

QString CQmObjArBin::ReadString(const QString& key, const QString& def) {
    if (!CheckReading("ReadString")) {
        return def;
    }
    const int i = FindValue(key);
    if (i < 0) {
        return def;
    }
    const TObsBinNodeRead& view = m_views[m_curView];
    // Only text values are returned; a stored int or real yields `def` rather than being
    // formatted.
    if (static_cast<std::int32_t>(U32At(view.m_valueTable + 12 * i + 8)) != ovtText) {
        return def;
    }
    return TextAt(view.m_record + U32At(view.m_valueTable + 12 * i + 4));
}

bool CQmObjArBin::HasObject(const QString& name) {
    if (m_isStore) {
        // While writing, only children already begun under the current node are seen.
        for (const TObsBinNode* child : m_curNode->m_children) {
            if (child->m_name == name) {
                return true;
            }
        }
        return false;
    }
    if (m_views.empty()) {
        return false;
    }
    // Uses the same first-of-a-name lookup as BeginObject, so a true result means BeginObject will
    // find the child.
    return FirstChildNamed(m_curView, name) >= 0;
}

std::vector<int> CQmObjArBin::NodeChildren(int index) const {
    const std::uint32_t rec = m_views[index].m_record;
    const std::uint32_t childCount = U32At(rec + 12);
    std::vector<int> children;
    children.reserve(childCount);
    for (std::uint32_t i = 0; i < childCount; ++i) {
        // Child numbers become view indices by subtracting one, matching NodeView::index.
        children.push_back(static_cast<int>(U32At(rec + kRecordHeader + 4 * i)) - 1);
    }
    return children;
}

std::vector<CQmObjArBin::ValueView> CQmObjArBin::NodeValues(int index) const {
    const TObsBinNodeRead& view = m_views[index];
    const std::uint32_t valueCount = U32At(view.m_record + 16);
    std::vector<ValueView> values;
    values.reserve(valueCount);
    for (std::uint32_t i = 0; i < valueCount; ++i) {
        ValueView v;
        v.key = TextAt(view.m_record + U32At(view.m_valueTable + 12 * i));
        v.type = static_cast<std::int32_t>(U32At(view.m_valueTable + 12 * i + 8));
        const std::uint32_t datum = view.m_record + U32At(view.m_valueTable + 12 * i + 4);
        // Entries with an unknown tag carry only their key and type.
        if (v.type == ovtText) {
            v.text = TextAt(datum);
        } else if (v.type == ovtInt) {
            v.intValue = static_cast<std::int32_t>(U32At(datum));
        } else if (v.type == ovtReal) {
            v.realValue = qFromLittleEndian<double>(Image() + datum);
        }
        values.push_back(std::move(v));
    }
    return values;
}
