/*
 * Looks up a property's declared default under the class information key "default " plus its name,
 * then compares a read value with it: an enumeration by its key's value, anything else by its
 * text.
 */
#include "platform/PublishedDefault.h"

#include <QMetaClassInfo>
#include <QMetaEnum>

std::optional<QByteArray> PublishedDefault(const QMetaObject &Meta, const char *Name) {
    const int index = Meta.indexOfClassInfo(QByteArray("default ") + Name);
    if (index < 0)
        return std::nullopt;
    return QByteArray(Meta.classInfo(index).value());
}

bool HoldsPublishedDefault(const QMetaObject &Meta, const QMetaProperty &Prop, const QVariant &Value) {
    const std::optional<QByteArray> declared = PublishedDefault(Meta, Prop.name());
    if (!declared)
        return false;
    if (Prop.isEnumType()) {
        bool ok = false;
        // A key the enumeration lacks leaves ok false, so no value counts as the default.
        const int value = Prop.enumerator().keyToValue(declared->constData(), &ok);
        return ok && Value.toInt() == value;
    }
    return Value.toString() == QString::fromUtf8(*declared);
}
