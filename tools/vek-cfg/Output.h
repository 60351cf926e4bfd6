#pragma once

// Text of vek-cfg to standard output and standard error, as UTF-8.

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace vekcfg {

inline void Out(const QByteArray& bytes) {
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
}

inline void Out(const QString& text) {
    Out(text.toUtf8());
}

inline void Err(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
}

}  // namespace vekcfg
