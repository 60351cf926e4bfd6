// The address space of a server object: the "$$Count" leaf at the root, and per project a branch
// named by its display name with the link's system leaves and one leaf per visible variable of its
// first IO server. Every hook takes the core lock and calls nothing outside the run-time core.

#include "platform/Assert.h"
#include "server/core/MyServer.h"
#include "server/core/UnitOpcServerMain.h"
#include "server/core/UnitOpcServerMain_Prj.h"
#include "server/opc/opc_utils.h"

#include <mutex>

namespace {

QString Lines(const QStringList& lines) {
    QString text;
    for (const QString& line : lines) {
        text += line + QStringLiteral("\r\n");
    }
    return text;
}

VARIANT Text(const QString& text) {
    return MakeVariantBstr(text.toStdU16String());
}

VARTYPE TypeOf(std::int16_t dataType) {
    switch (dataType) {
        case 1:
            return VT_BOOL;
        case 2:
            return VT_I4;
        case 4:
            return VT_BSTR;
        default:
            return VT_R4;  // 3, and types the dictionary should not produce
    }
}

// A variable's value in its leaf's canonical type: a switch as VT_BOOL (-1 or 0), an integer as
// VT_I4, a float as VT_R4, the number of a text variable as VT_BSTR.
VARIANT CanonicalValue(const TVekVarItem& var, double value) {
    switch (var.DataType) {
        case 1:
            return MakeVariantBool(value != 0.0);
        case 2:
            return MakeVariantI4(static_cast<LONG>(static_cast<std::int32_t>(VarValueToRaw(var, value))));
        case 4: {
            const VARIANT number = MakeVariantR8(value);
            VARIANT text;
            if (SUCCEEDED(ConvertVariant(number, VT_BSTR, &text))) {
                return text;
            }
            return number;
        }
        default:
            return MakeVariantR4(static_cast<float>(value));
    }
}

// The leaf of a run-time variable: read straight from the variable under the core lock, in the
// requested type without a detour through the canonical one when they are the same; empty, with
// the quality "waiting for initial data", before the device delivered a value.
class TVarLeaf final : public TValueProxy {
  public:
    TVarLeaf(TCoreLock& lock, TVekVarItem& var) : TValueProxy(var.Name), lock_(lock), var_(var) {
        SetVType(TypeOf(var.DataType));
    }

    VARIANT value() override {
        VARIANT canonical;
        WORD quality = 0;
        readForCallback(VT_EMPTY, canonical, quality);
        return canonical;
    }

    void readForCallback(VARTYPE requested, VARIANT& value, WORD& quality) override {
        Read(&lock_, &var_, requested, value, quality);
        _qty.store(quality, std::memory_order_relaxed);
    }

    // The cycle reads the variable without the leaf; the leaf's quality is kept by the other reads.
    TProxyReader reader() override { return TProxyReader{&Read, &lock_, &var_}; }

  private:
    static void Read(void* lock, void* variable, VARTYPE requested, VARIANT& value, WORD& quality) {
        const TVekVarItem& var = *static_cast<const TVekVarItem*>(variable);
        VARIANT canonical;
        VariantInit(&canonical);
        {
            const std::lock_guard core(*static_cast<TCoreLock*>(lock));
            quality = static_cast<WORD>(Quality(var));
            if (var.HasValue) {
                canonical = CanonicalValue(var, var.Owner->GetValue(var));
            }
        }
        // Before the device delivered a value there is none (VT_EMPTY), in no type.
        if (canonical.vt == VT_EMPTY || requested == VT_EMPTY || requested == canonical.vt ||
            FAILED(ConvertVariant(canonical, requested, &value))) {
            value = canonical;
            return;
        }
        VariantClear(&canonical);
    }

    TCoreLock& lock_;
    TVekVarItem& var_;
};

// A failed conversion of a written value as the item's error.
HRESULT ConversionError(HRESULT converted) {
    return converted == DISP_E_OVERFLOW ? OPC_E_RANGE : OPC_E_BADTYPE;
}

// A written value in the type the variable holds, by the standard conversion (integers rounded half
// to even, out of range an overflow): a switch as VT_BOOL, a float as VT_R4, the others (a text
// variable's number included) as a 32-bit integer. S_OK with the number, or the item's error.
HRESULT WrittenNumber(std::int16_t dataType, const VARIANT& value, double& number) {
    const VARTYPE type = dataType == 1 ? VT_BOOL : dataType == 3 ? VT_R4 : VT_I4;
    VARIANT converted;
    VariantInit(&converted);
    const HRESULT hr = VariantChangeType(&converted, &value, 0, type);
    if (hr != S_OK) {
        VariantClear(&converted);
        return ConversionError(hr);
    }
    number = type == VT_BOOL ? (converted.boolVal != 0 ? 1.0 : 0.0)
             : type == VT_R4 ? static_cast<double>(converted.fltVal)
                             : static_cast<double>(converted.lVal);
    return S_OK;
}

// A read-only system leaf of the given type whose value `read` computes under the core lock.
template <class Read>
std::unique_ptr<TValueProxy> SystemLeaf(const char* name, VARTYPE type, TCoreLock& lock, Read read) {
    auto leaf = std::make_unique<TValueProxy>(QString::fromLatin1(name));
    leaf->SetVType(type);
    leaf->isReadOnly = true;
    leaf->pRead = [&lock, read](TValueProxy&) {
        const std::lock_guard core(lock);
        return read();
    };
    return leaf;
}

}  // namespace

void TVekMain::CreateNameSpace(TQmBaseOPCServer& server) {
    QM_CHECK(gp_Main != nullptr, "UnitOpcServerMain", "false");
    if (OpcIsLog()) {
        OpcLogStr(QStringLiteral("CreateNameSpace"));
    }
    TCoreLock& lock = coreLock_;
    const std::lock_guard building(lock);  // data types may still be refreshed by the main thread
    server.Root().AddItem(SystemLeaf("$$Count", VT_I4, lock, [this] {
        LONG connected = 0;
        for (const auto& prj : Projects) {
            connected += static_cast<const TVekPrjGroup&>(*prj).NetState > nsError ? 1 : 0;
        }
        return MakeVariantI4(connected);
    }));
    for (const auto& base : Projects) {
        TVekPrjGroup* prj = static_cast<TVekPrjGroup*>(base.get());
        auto branch = std::make_unique<TOpcVarGroup>(prj->DispName);
        branch->AddItem(SystemLeaf("$$RegState", VT_I4, lock,
                                   [prj] { return MakeVariantI4(static_cast<LONG>(prj->NetError)); }));
        branch->AddItem(SystemLeaf("$$RegInfo", VT_BSTR, lock, [prj] {
            QStringList lines;
            prj->StatusText(lines);
            return Text(Lines(lines));
        }));
        branch->AddItem(SystemLeaf("$$RegCommInfo", VT_BSTR, lock, [prj] {
            QStringList lines;
            prj->StatsText(lines);
            return Text(Lines(lines));
        }));
        TOpcVarGroup* group = branch.get();
        server.AddVarGroup(std::move(branch));
        if (prj->IOServers.empty()) {
            continue;
        }
        TVekIOServer* io = &prj->IO(0);
        group->AddItem(SystemLeaf("$$IOServerState", VT_I4, lock, [prj, io] {
            return MakeVariantI4(prj->NetError != neNone ? 1 : static_cast<LONG>(io->IOError));
        }));
        group->AddItem(SystemLeaf("$$IOServerInfo", VT_BSTR, lock, [io] {
            QStringList lines;
            io->StatusText(lines);
            return Text(Lines(lines));
        }));
        group->AddItem(SystemLeaf("$$IOServerCommInfo", VT_BSTR, lock, [io] {
            QStringList lines;
            io->StatsText(lines);
            return Text(Lines(lines));
        }));
        auto refresh =
            SystemLeaf("$$ForceRefresh", VT_I4, lock, [io] { return MakeVariantI4(io->ForceRefresh); });
        refresh->isReadOnly = false;
        refresh->pWrite = [&lock, io](TValueProxy&, const VARIANT& value) {
            VARIANT number;
            VariantInit(&number);
            const HRESULT converted = VariantChangeType(&number, &value, 0, VT_I4);
            if (converted != S_OK) {
                VariantClear(&number);
                return ConversionError(converted);
            }
            const std::lock_guard core(lock);
            io->ForceRefresh = number.lVal == 1 ? 1 : 0;
            return S_OK;
        };
        group->AddItem(std::move(refresh));
        for (const auto& item : io->VarItems) {
            TVekVarItem* var = item.get();
            if (var->Hidden) {
                continue;
            }
            auto leaf = std::make_unique<TVarLeaf>(lock, *var);
            // Read-only variables are refused at the door (OPC_E_BADRIGHTS), never by the device.
            leaf->isReadOnly = var->ReadOnly;
            leaf->pWrite = [this, &lock, var](TValueProxy&, const VARIANT& value) {
                const std::lock_guard core(lock);  // the data type may be refreshed meanwhile
                if (IsStopping()) {
                    return E_FAIL;  // the unsent writes are being flushed and counted: none is taken now
                }
                double number = 0;
                const HRESULT converted = WrittenNumber(var->DataType, value, number);
                if (converted != S_OK) {
                    return converted;
                }
                return var->Owner->WriteVar(*var, number) == TWriteCheck::Ok ? S_OK : OPC_E_RANGE;
            };
            group->AddItem(std::move(leaf));
        }
    }
    server.CompleteInit();
}
