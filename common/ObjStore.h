#pragma once

// Object archives: a tree of named nodes holding keyed, typed values, saved in a binary or an
// XML form. Every storable class derives from CQmLoadStoreAble and writes one LoadStore routine
// that serves both saving and loading.

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QtEndian>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

class CQmObjAr;

struct CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
};

class CObject {
  public:
    virtual const CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
};

class CQmLoadStoreAble : public CObject {
  public:
    virtual void LoadStore(CQmObjAr& ar) = 0;
};

// Value type tags of the archive.
enum ObsValueType : std::int32_t { ovtText = 0, ovtInt = -1, ovtReal = -2 };

class CQmObjAr {
  public:
    virtual bool Open(const QString& fileName, bool isStore) = 0;
    virtual bool OpenResource(const QString& module, const QString& resourceName);
    virtual ~CQmObjAr() = default;
    virtual bool Close() = 0;
    virtual bool IsStore() const = 0;
    virtual void BeginObject(const QString& name) = 0;
    virtual void EndObject() = 0;
    virtual std::int32_t ReadInt(const QString& key, std::int32_t def);
    virtual double ReadDouble(const QString& key, double def);
    virtual QString ReadString(const QString& key, const QString& def) = 0;
    virtual std::int32_t ReadReserved(const QString& key);
    virtual QDateTime ReadDateTime(const QString& key, const QDateTime& def);
    virtual void WriteInt(const QString& key, std::int32_t value);
    virtual void WriteDouble(const QString& key, double value);
    virtual void WriteString(const QString& key, const QString& value) = 0;
    virtual void WriteDateTime(const QString& key, const QDateTime& value);
    virtual void WriteReserved(const QString& key);
    virtual bool HasObject(const QString& name);

    // The first consistency fault met while opening or reading (a file that does not fit, a node
    // the loading code expected that is missing); empty when none. A loader that finds a fault
    // after LoadStore rejects the whole load.
    const QString& Fault() const { return fault_; }
    bool HasFault() const { return !fault_.isEmpty(); }
    // Records a fault; the first one is kept.
    void SetFault(const QString& text);

  protected:
    // A programming error in the use of the archive (unbalanced nesting, reading while writing):
    // reported with the unit name and the broken condition.
    static void ConsistencyFailure(const char* condition);

  private:
    QString fault_;
};

// Loads or stores `object` as the child node `name`; when reading and the child is absent, the
// object keeps its constructed defaults.
void LoadStoreChild(CQmObjAr& ar, const QString& name, CQmLoadStoreAble& object);

// Formats: 0 = tell binary from XML by the first bytes (load) / the default, binary (store);
// 1 = XML (load: falls back to the ".XBIN" sibling); 2 = binary.
enum ArchiveFormat { afDefault = 0, afXml = 1, afBinary = 2 };

// Opens an archive for reading; none when the file is missing or not a valid archive. `why`, when
// given, receives the reason.
std::unique_ptr<CQmObjAr> OpenArchiveForLoad(const QString& fileName, int format, QString* why = nullptr);
// Opens an archive for writing; the caller runs LoadStore, then Close.
std::unique_ptr<CQmObjAr> OpenArchiveForStore(const QString& fileName, int format);

// Base conversions shared by the archives that store values as text.
namespace ObjStoreText {
QString FromDouble(double value);
bool ToDouble(const QString& text, double& value);
QString FromDateTime(const QDateTime& value);
}  // namespace ObjStoreText

// Whether two names or keys are the same code units; inline, as the readers compare one per lookup.
inline bool ObsSameText(QStringView a, QStringView b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size()) * 2) == 0;
}

// Finds entries of a fixed list by name in constant time: an open-addressed table of positions.
// The first entry of a name wins, as a front-to-back search would find it. The list is not held:
// `nameAt(i)` gives the name of entry i, for building and for every lookup.
class ObsNameIndex {
  public:
    template <typename NameAt>
    void Build(std::size_t count, NameAt nameAt) {
        std::size_t capacity = 8;
        while (capacity < 2 * count) {
            capacity *= 2;
        }
        m_slots.assign(capacity, kEmpty);
        m_mask = capacity - 1;
        for (std::size_t i = 0; i < count; ++i) {
            const QStringView name = nameAt(i);
            std::size_t slot = Hash(name) & m_mask;
            while (m_slots[slot] != kEmpty &&
                   !ObsSameText(nameAt(static_cast<std::size_t>(m_slots[slot])), name)) {
                slot = (slot + 1) & m_mask;
            }
            if (m_slots[slot] == kEmpty) {
                m_slots[slot] = static_cast<std::int32_t>(i);
            }
        }
    }

    // The position of the first entry named `name`; -1 when there is none.
    template <typename NameAt>
    int Find(QStringView name, NameAt nameAt) const {
        for (std::size_t slot = Hash(name) & m_mask; m_slots[slot] != kEmpty; slot = (slot + 1) & m_mask) {
            if (ObsSameText(nameAt(static_cast<std::size_t>(m_slots[slot])), name)) {
                return m_slots[slot];
            }
        }
        return -1;
    }

  private:
    static constexpr std::int32_t kEmpty = -1;

    // FNV-1a over the UTF-16 code units.
    static std::size_t Hash(QStringView name) {
        std::uint32_t hash = 2166136261u;
        for (const QChar c : name) {
            hash = (hash ^ c.unicode()) * 16777619u;
        }
        return hash;
    }

    std::vector<std::int32_t> m_slots;
    std::size_t m_mask = 0;
};

// ---------------------------------------------------------------------------------------------
// Binary archive.

class TObsValue {
  public:
    QString m_text;
    std::int32_t m_int = 0;
    double m_real = 0.0;
    QString m_key;
    std::int32_t m_type = ovtText;
};

class TObsBinNode;
using TObsBinNodeList = std::vector<TObsBinNode*>;

class TObsBinNode {
  public:
    TObsBinNode* m_parent = nullptr;
    QString m_name;
    std::vector<TObsValue> m_values;
    TObsBinNodeList m_children;
    std::int32_t m_number = 0;
};

// Read view of one node record inside the loaded image.
struct TObsBinNodeRead {
    std::uint32_t m_record = 0;      // offset of the record in the image
    std::uint32_t m_valueTable = 0;  // offset of the value table in the image
    std::uint32_t m_text = 0;        // offset of the text area (node name first) in the image
};
using TObsBinNodeReadList = std::vector<TObsBinNodeRead>;

class CQmObjArBin : public CQmObjAr {
  public:
    static constexpr std::uint32_t kMagic = 0xF0FFCCFFu;
    static constexpr int kHeaderSize = 16;

    CQmObjArBin();
    ~CQmObjArBin() override;

    bool Open(const QString& fileName, bool isStore) override;
    bool Close() override;
    bool IsStore() const override { return m_isStore; }
    void BeginObject(const QString& name) override;
    void EndObject() override;
    std::int32_t ReadInt(const QString& key, std::int32_t def) override;
    double ReadDouble(const QString& key, double def) override;
    QString ReadString(const QString& key, const QString& def) override;
    void WriteInt(const QString& key, std::int32_t value) override;
    void WriteDouble(const QString& key, double value) override;
    void WriteString(const QString& key, const QString& value) override;
    bool HasObject(const QString& name) override;

    // Reads a whole file image (header included) from memory; the same checks as Open.
    bool OpenBytes(const QByteArray& file);
    // The complete file that Close would write; valid while opened for writing.
    QByteArray BuildFile() const;

    // Read access for tools that walk an archive without knowing its classes.
    struct NodeView {
        QString name;
        int index = 0;  // node number - 1
    };
    struct ValueView {
        QString key;
        std::int32_t type = ovtText;
        QString text;
        std::int32_t intValue = 0;
        double realValue = 0.0;
    };
    int NodeCount() const { return static_cast<int>(m_views.size()); }
    QString NodeName(int index) const;
    std::vector<int> NodeChildren(int index) const;
    std::vector<ValueView> NodeValues(int index) const;

  private:
    void AppendRecord(const TObsBinNode& node, QByteArray& image) const;
    bool ValidateImage();
    bool ValidateRecord(std::uint32_t number, std::uint32_t offset);
    int FindValue(const QString& key);
    QString TextAt(std::uint32_t offset) const;
    // Reads a little-endian word of the image; inline, as every read of the archive goes through it.
    std::uint32_t U32At(std::uint32_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, Image() + offset, sizeof value);
        return qFromLittleEndian(value);
    }
    const char* Image() const { return m_file.constData() + kHeaderSize; }
    // The name of node `index`, in place in the image (UTF-16LE is the layout of QString here).
    QStringView NameAt(int index) const;
    int FirstChildNamed(int index, const QString& name);
    TObsValue& AppendValue(const QString& key, std::int32_t type);
    bool CheckReading(const char* op);

    // writing
    TObsBinNode* m_curNode = nullptr;
    TObsBinNode m_root;
    bool m_isStore = false;
    bool m_isOpen = false;
    QString m_fileName;
    std::int32_t m_nodeCounter = 0;
    std::vector<std::unique_ptr<TObsBinNode>> m_allNodes;
    // reading
    QByteArray m_file;  // the whole file; the image follows the header
    std::uint64_t m_imageSize = 0;
    std::vector<std::unique_ptr<ObsNameIndex>> m_childIndex;  // per node, built on first lookup
    TObsBinNodeReadList m_views;
    int m_curView = 0;
    std::vector<int> m_viewStack;
    int m_lastHit = -1;
};

// ---------------------------------------------------------------------------------------------
// XML archive (declared here, implemented in ObjStore_Xml.cpp).

// A document read by the XML archive: its nodes, their values and one text they point into.
struct ObsXmlDocument;

class CQmObjArXML : public CQmObjAr {
  public:
    // One value as stored: key and text.
    using Value = std::pair<QString, QString>;

    CQmObjArXML();
    ~CQmObjArXML() override;

    bool Open(const QString& fileName, bool isStore) override;
    bool OpenResource(const QString& module, const QString& resourceName) override;
    bool Close() override;
    bool IsStore() const override { return m_isStore; }
    void BeginObject(const QString& name) override;
    void EndObject() override;
    std::int32_t ReadInt(const QString& key, std::int32_t def) override;
    QString ReadString(const QString& key, const QString& def) override;
    void WriteString(const QString& key, const QString& value) override;
    bool HasObject(const QString& name) override;

    // Parses a document from memory for reading; false (with a fault) when it is not well-formed
    // or not an archive.
    bool OpenBytes(const QByteArray& bytes);
    // The text Close would write, as bytes: UTF-16LE with BOM and CR LF line breaks.
    QByteArray BuildFile() const;

    // Read access for tools that walk an archive opened for reading without knowing its classes;
    // node 0 is the root.
    int NodeCount() const;
    QString NodeName(int index) const;
    const std::vector<int>& NodeChildren(int index) const;
    // Values in document order, as stored (without the line-break rule of ReadString).
    std::vector<Value> NodeValues(int index) const;

  private:
    // A node being written. Values keep their writing order, so the same configuration always
    // gives the same file.
    struct Node {
        QString name;
        std::vector<Value> values;
        std::vector<int> children;
        int parent = -1;
    };

    int AddNode(const QString& name, int parent);
    bool ParseWithStreamReader(const QByteArray& bytes);
    int FirstChildNamed(int index, QStringView name);
    // The text of the first value named `key` of the node being read; none when no node is being
    // read or it has no such value.
    std::optional<QStringView> FindText(QStringView key) const;

    std::vector<Node> m_nodes;              // writing
    std::unique_ptr<ObsXmlDocument> m_doc;  // reading
    int m_current = -1;                     // writing: the current node
    std::vector<int> m_readStack;           // reading: current node last; -1 after a child was not found
    bool m_isStore = false;
    std::int32_t m_depth = 0;
    QString m_fileName;
};
