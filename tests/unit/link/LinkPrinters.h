#pragma once

// States and error indices in test messages by their texts.

#include "link/LinkStates.h"

#include <ostream>

inline std::ostream& operator<<(std::ostream& os, TNetState state) {
    return os << NetStateText(state).toStdString();
}
inline std::ostream& operator<<(std::ostream& os, TIOState state) {
    return os << IOStateText(state).toStdString();
}
inline std::ostream& operator<<(std::ostream& os, TNetErrorIndex index) {
    return os << NetErrorText(index).toStdString();
}
