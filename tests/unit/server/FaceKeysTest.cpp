// The names by which the faces reach devices and variables.

#include "server/core/FaceKeys.h"

#include <gtest/gtest.h>

namespace {

std::vector<QString> Texts(std::initializer_list<const char*> texts) {
    std::vector<QString> out;
    for (const char* text : texts) {
        out.push_back(QString::fromUtf8(text));
    }
    return out;
}

TEST(FaceKeys, DevicesByUniqueNameElseByPosition) {
    const struct {
        std::vector<QString> names;
        std::vector<QString> keys;
    } cases[] = {
        {Texts({"泵站", "Boiler"}), Texts({"泵站", "Boiler"})},
        // Every device of a shared name is positioned, the first too: no key moves when a second
        // device of the name appears elsewhere in the list.
        {Texts({"Pump", "Tank", "Pump"}), Texts({"Pump~1", "Tank", "Pump~3"})},
        {Texts({"", "Tank"}), Texts({"~1", "Tank"})},
        // A name that reads like another device's positioned key gives way as well.
        {Texts({"A", "A", "A~2"}), Texts({"A~1", "A~2", "A~2~3"})},
        {Texts({"A~2", "A", "A"}), Texts({"A~2~1", "A~2", "A~3"})},
    };
    for (const auto& c : cases) {
        const std::vector<QString> keys = DeviceKeys(c.names);
        EXPECT_EQ(keys, c.keys) << QStringList(c.names.begin(), c.names.end()).join('|').toStdString();
    }
}

TEST(FaceKeys, ALaterVariableOfAUsedNameIsPositionedAndReported) {
    QStringList duplicated;
    const std::vector<QString> keys =
        VariableKeys(Texts({"Temp", "Level", "Temp", "", "Temp", "Level"}), &duplicated);
    EXPECT_EQ(keys, Texts({"Temp", "Level", "Temp~3", "~4", "Temp~5", "Level~6"}));
    EXPECT_EQ(duplicated, (QStringList{"Temp", "Level"})) << "each name once";
}

}  // namespace
